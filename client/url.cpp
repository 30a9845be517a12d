/*
 * Turns what the user typed as a server address into checked parts, and turns those parts back
 * into text for messages. parseFtpUrl cuts a URL into user part, host part and path, and decodes
 * user, password and path only after cutting, so that an escaped separator stays data. The host
 * part goes to splitHostPort, which leans on the IPv6 parser to tell an address from a name with a
 * port. Failures come back as false, and the two splitting functions add a sentence in `why`, with
 * the URL passed through urlForMessages and escapeServerText before it is quoted. No state is kept
 * between calls.
 */
#include "url.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <vector>

#include "terminal.h"

namespace xfrclient {
namespace {

// The -1 for anything but a hexadecimal digit is what percentDecode and parseIpv6Address test for
// before they use the value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The library cuts every name at CR or LF, and the client splits its name
// pairs at 0x1F: a decoded name holding one would name another file.
bool holdsControl(const std::string& text) {
    for (const char c : text) {
        // Without the cast, a platform with signed char would see bytes of 0x80 and above as
        // negative, hence below 0x20, and names in UTF-8 would be refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// A host name goes to the resolver and into messages as it is: a control
// character or a blank in it is a typing error or an attempt to smuggle a
// second line, never part of a name.
bool holdsControlOrBlank(const std::string& text) {
    return holdsControl(text) || text.find(' ') != std::string::npos;
}

bool parsePort(const std::string& text, long& port) {
    // Five digits at most keep the value at 99999 or less, so the sum below cannot overflow. An
    // empty text, as left by "host:", is refused here and not read as "no port".
    if (text.empty() || text.size() > 5) return false;
    long value = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    // Written only on success: after a refusal the caller's port keeps its former value. Leading
    // zeros pass, so "00021" gives 21.
    port = value;
    return true;
}

}  // namespace

namespace {

// The length of the scheme and its "://" when text begins with it, in any case; else 0.
size_t schemeLength(const std::string& text, const char* scheme) {
    const size_t length = std::char_traits<char>::length(scheme);
    if (text.size() < length) return 0;
    for (size_t i = 0; i < length; ++i) {
        // Only the text is folded to lower case, so the scheme passed in must be in lower case
        // already.
        if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return 0;
    }
    return length;
}

}  // namespace

bool looksLikeUrl(const std::string& text) {
    return schemeLength(text, "ftp://") != 0 || schemeLength(text, "ftps://") != 0;
}

std::string urlForMessages(const std::string& text) {
    const size_t scheme = text.find("://");
    if (scheme == std::string::npos) return text;
    const size_t authority = scheme + 3;
    const size_t slash = text.find('/', authority);
    // Searches backwards from the first '/' after the authority begins, or from the end when there
    // is none, so an '@' in the path of an ordinary URL is not taken for the end of a user part.
    size_t at = text.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at == std::string::npos || at < authority) {
        // No '@' before the first '/': still a password if "user:..." there
        // is no host:port and an '@' follows, a password with an unescaped
        // '/' ("ftp://bob:pa/ss@host/").
        const std::string first = text.substr(authority, slash == std::string::npos ? std::string::npos : slash - authority);
        const size_t colon = first.find(':');
        const bool portAfterColon = colon != std::string::npos && colon + 1 < first.size() &&
                                    first.find_first_not_of("0123456789", colon + 1) == std::string::npos;
        if (slash == std::string::npos || colon == std::string::npos || portAfterColon || first[0] == '[') return text;
        at = text.rfind('@');
        if (at == std::string::npos || at < slash) return text;
    }
    const size_t colon = text.find(':', authority);
    if (colon == std::string::npos || colon > at) return text;
    return text.substr(0, colon + 1) + "***" + text.substr(at);
}

bool percentDecode(const std::string& text, std::string& decoded) {
    // `decoded` must not be the same string as `text`, which this would empty. After a failure it
    // holds what was decoded before the bad escape.
    decoded.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must exist before they are read: in "%4" the index i + 2 equals the size and
        // the escape is refused, in "%41" it is the last character.
        if (i + 2 >= text.size()) return false;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        decoded += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own step skips the '%'.
        i += 2;
    }
    return true;
}

// Collects the groups from left to right, notes where "::" stood, and spreads them over eight
// places at the end. `address` is written only on success.
bool parseIpv6Address(const std::string& text, unsigned char address[16]) {
    constexpr int kGroups = 8;
    // The shortest form is "::". The longest is six groups of four digits with their colons (30
    // characters) and an IPv4 tail of 15.
    if (text.size() < 2 || text.size() > 45) return false;
    unsigned groups[kGroups] = {};
    int count = 0;
    int gap = -1;  // the group before which "::" stands
    size_t position = 0;
    // A leading "::" is taken here because the loop expects a group at each start. A single
    // leading ':' is refused, and for "::" alone the loop never runs, which leaves sixteen zero
    // bytes.
    if (text[0] == ':') {
        if (text[1] != ':') return false;
        gap = 0;
        position = 2;
    }
    while (position < text.size()) {
        size_t end = position;
        while (end < text.size() && text[end] != ':' && text[end] != '.') ++end;
        if (end < text.size() && text[end] == '.') {
            // An IPv4 tail stands for the last two groups and ends the text.
            const std::string tail = text.substr(position);
            // The tail needs two free groups. isIpv4Address must come first: it guarantees digits
            // and exactly three dots, which keeps `part` within parts[4] below.
            if (count > kGroups - 2 || !isIpv4Address(tail)) return false;
            unsigned parts[4] = {};
            int part = 0;
            for (const char c : tail) {
                if (c == '.') {
                    ++part;
                } else {
                    parts[part] = parts[part] * 10 + static_cast<unsigned>(c - '0');
                }
            }
            // Two decimal numbers make one 16-bit group: 192.168 gives 0xC0A8.
            groups[count++] = parts[0] << 8 | parts[1];
            groups[count++] = parts[2] << 8 | parts[3];
            position = text.size();
            break;
        }
        const size_t digits = end - position;
        // The count is checked before the store below, so a ninth group cannot be written past the
        // array. Four digits at most keep a group within 16 bits.
        if (digits == 0 || digits > 4 || count == kGroups) return false;
        unsigned value = 0;
        for (size_t i = position; i < end; ++i) {
            const int digit = hexValue(text[i]);
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        groups[count++] = value;
        position = end;
        if (position == text.size()) break;
        ++position;  // the ':'
        if (position < text.size() && text[position] == ':') {
            if (gap >= 0) return false;  // a second "::"
            // May be the end of the text too: "1::" stops the loop here with one group and the gap
            // behind it.
            gap = count;
            ++position;
        } else if (position == text.size()) {
            return false;  // a lone ':' at the end
        }
    }
    // "::" stands for one group at least.
    if (gap < 0 ? count != kGroups : count > kGroups - 1) return false;
    unsigned full[kGroups] = {};
    const int before = gap < 0 ? count : gap;
    for (int i = 0; i < before; ++i) full[i] = groups[i];
    // Groups behind the gap are aligned to the end. For "1::2:3", count is 3 and gap is 1: group 1
    // goes to place 0, groups 2 and 3 to places 6 and 7, and the rest stay zero. Without a gap
    // this loop has nothing to do.
    for (int i = before; i < count; ++i) full[kGroups - count + i] = groups[i];
    for (int i = 0; i < kGroups; ++i) {
        // High byte first, the network order of an address, whatever the byte order of the
        // machine.
        address[2 * i] = static_cast<unsigned char>(full[i] >> 8);
        address[2 * i + 1] = static_cast<unsigned char>(full[i] & 0xff);
    }
    return true;
}

bool isIpv6Address(const std::string& text) {
    unsigned char address[16];
    return parseIpv6Address(text, address);
}

bool isIpv4Address(const std::string& text) {
    int parts = 0;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Three digits at most keep the value below 1000. The empty part refuses "1..2.3" and a
        // dot at the end; "0" alone passes, "01" does not.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

std::string hostForMessages(const std::string& host) {
    return isIpv6Address(host) ? "[" + host + "]" : host;
}

std::string hostAndPort(const std::string& host, long port) {
    return hostForMessages(host) + ":" + std::to_string(port);
}

std::string withoutBrackets(const std::string& text) {
    // Brackets around anything but an IPv6 address stay, so sameHost does not take "[name]" for
    // "name".
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']' &&
        isIpv6Address(text.substr(1, text.size() - 2))) {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

bool splitHostPort(const std::string& text, std::string& host, long& port, std::string& why, HostSyntax syntax) {
    port = 0;
    // `host` must not be the same string as `text`, which this would empty. Since `host` is filled
    // before the port is checked, it may be set although the result is false.
    host.clear();
    const std::string shown = "'" + escapeServerText(text) + "'";
    size_t portAt = std::string::npos;  // the ':' before the port
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        const std::string inside = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close == std::string::npos || !isIpv6Address(inside)) {
            why = "brackets hold an IPv6 address, as in [::1]: " + shown;
            return false;
        }
        if (close + 1 < text.size() && text[close + 1] != ':') {
            why = "only :PORT may follow the brackets of an IPv6 address: " + shown;
            return false;
        }
        host = inside;
        // In "[::1]:21" the colon at index 5 is the one before the port; the colons inside the
        // brackets are never considered.
        if (close + 1 < text.size()) portAt = close + 1;
    } else {
        const size_t colon = text.find(':');
        const bool severalColons = colon != std::string::npos && text.find(':', colon + 1) != std::string::npos;
        // Without any colon the substr takes the whole text, and portAt below stays npos, so the
        // port remains 0.
        host = severalColons ? text : text.substr(0, colon);
        if (host.empty()) {
            why = "no host name in " + shown;
            return false;
        }
        if (holdsControlOrBlank(host)) {
            why = "the host name '" + escapeServerText(host) + "' holds a control character or a blank";
            return false;
        }
        if (host.find_first_of("[]") != std::string::npos) {
            why = "brackets hold an IPv6 address, as in [::1]: " + shown;
            return false;
        }
        if (severalColons) {
            // An IPv6 address is taken whole: "::1:2121" is one address.
            if (syntax == HostSyntax::Url) {
                why = "an IPv6 address in a URL stands in brackets, as in ftp://[::1]:2121/: " + shown;
                return false;
            }
            if (!isIpv6Address(host)) {
                why = "not an IPv6 address (one with a port is written [ADDRESS]:PORT): " + shown;
                return false;
            }
        } else {
            portAt = colon;
        }
    }
    if (portAt != std::string::npos && !parsePort(text.substr(portAt + 1), port)) {
        why = "the port must be a number from 1 to 65535: " + shown;
        return false;
    }
    return true;
}

bool parseFtpUrl(const std::string& text, FtpUrl& url, std::string& why) {
    // Clears what an earlier parse left. After a failure `url` may be partly filled, so callers
    // must go by the result.
    url = FtpUrl{};
    // Escaped, so that a line end typed into the URL cannot break the message.
    const std::string shown = escapeServerText(urlForMessages(text));
    if (!looksLikeUrl(text)) {
        why = "not an ftp:// URL: '" + shown + "'";
        return false;
    }
    const size_t implicit = schemeLength(text, "ftps://");
    url.implicitTls = implicit != 0;
    const std::string rest = text.substr(implicit != 0 ? implicit : schemeLength(text, "ftp://"));
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);

    // The last '@' ends the user part, so that an unescaped '@' in a
    // password still works.
    const size_t at = authority.rfind('@');
    std::string hostPort = authority;
    if (at != std::string::npos) {
        const std::string userInfo = authority.substr(0, at);
        hostPort = authority.substr(at + 1);
        // The first ':' ends the user name, so "bob:a:b" has the password "a:b". Splitting comes
        // before decoding, which lets a user name hold a colon written as %3A.
        const size_t colon = userInfo.find(':');
        if (!percentDecode(userInfo.substr(0, colon), url.user) ||
            (colon != std::string::npos && !percentDecode(userInfo.substr(colon + 1), url.password))) {
            why = "bad %-escape in the user part of '" + shown + "'";
            return false;
        }
        url.hasUser = !url.user.empty();
        // Set by the colon, not by the text behind it: "bob:@host" gives an empty password,
        // "bob@host" gives none.
        url.hasPassword = colon != std::string::npos;
        // Tested after decoding, since "%0D" turns into a control character only then.
        if (holdsControl(url.user) || holdsControl(url.password)) {
            why = "a control character in the user part of '" + shown + "'";
            return false;
        }
    }
    // An '@' behind the first '/' with a ':' before it: most likely a
    // password with an unescaped '/', whose part before the '/' must not be
    // shown as a host or port.
    if (at == std::string::npos && path.find('@') != std::string::npos && hostPort.find(':') != std::string::npos &&
        hostPort.find('[') == std::string::npos) {
        std::string host;
        long port = 0;
        std::string unused;
        if (!splitHostPort(hostPort, host, port, unused, HostSyntax::Url)) {
            why = "no host or port in '" + shown + "' (a '/' in a user name or password is written %2F)";
            return false;
        }
    }
    if (!splitHostPort(hostPort, url.host, url.port, why, HostSyntax::Url)) {
        why += " (in '" + shown + "')";
        return false;
    }

    // Each segment is decoded on its own, so that %2F is a '/' inside a
    // name; joined, they name the file relative to the login directory.
    std::string segment;
    std::vector<std::string> segments;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        // For the last segment `end` is npos; the length is then still far beyond the rest of the
        // path, and substr stops at its end.
        if (!percentDecode(path.substr(start, end - start), segment)) {
            why = "bad %-escape in the path of '" + shown + "'";
            return false;
        }
        // Empty segments are kept. The one behind a final '/' makes the joined path end with '/',
        // which marks it as a directory below: "pub/" gives "pub" and "".
        segments.push_back(segment);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (size_t i = 0; i < segments.size(); ++i) {
        url.path += (i == 0 ? "" : "/") + segments[i];
    }
    if (holdsControl(url.path)) {
        why = "a control character in the path of '" + shown + "'";
        return false;
    }
    url.directory = url.path.empty() || url.path.back() == '/';
    return true;
}

bool sameHost(const std::string& a, const std::string& b) {
    unsigned char first[16];
    unsigned char second[16];
    const bool firstIpv6 = parseIpv6Address(withoutBrackets(a), first);
    const bool secondIpv6 = parseIpv6Address(withoutBrackets(b), second);
    if (firstIpv6 || secondIpv6) {
        // An IPv6 address never equals a name. Both flags are tested before the bytes, as an array
        // is filled only when its parse succeeded.
        return firstIpv6 && secondIpv6 && std::equal(std::begin(first), std::end(first), std::begin(second));
    }
    // Equal sizes are needed before the loop, which indexes both strings with one counter.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (name.empty()) return directory;
    // A directory that ends with '/' gets no second one: "/" and "a" give "/a", "pub" and "a" give
    // "pub/a".
    return directory + (directory.back() == '/' ? "" : "/") + name;
}

}  // namespace xfrclient
