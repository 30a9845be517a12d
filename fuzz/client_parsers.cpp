// The xfr client's readers (client/): ftp:// URLs, ~/.netrc, LIST
// lines and scripts, each fed both raw text and text written from known
// parts, whose parse must give those parts back.
//
// Input: the first byte picks the reader (its value modulo 8, so the seeds
// begin with '0' to '7'); the rest is that reader's input.
//
//   0  URL text: the parts hold no control character (nor the host a
//      blank, nor a ':' unless it is an IPv6 address); written back and read
//      again they are the same; an error text never shows the password (the
//      URL's password is replaced by a marker and the error text searched
//      for it). The same text as an IPv6 address reads as the system's
//      inet_pton reads it, to the byte, and as a host of -H it is taken
//      with several ':' only when it is one.
//   1  URL from parts (user, password, host, port, path, each byte escaped
//      or not, '@' and ':' left bare where the grammar allows, %2F for '/';
//      the host now and then an IPv6 address written from 16 bytes, full or
//      with "::", with an IPv4 tail, in either case, in brackets or bare):
//      the same parts, or an error exactly when a part holds what no URL may
//      (a control character; in the host also a blank; an IPv6 address out
//      of brackets).
//   2  netrc text, with a host and a user: the entry found holds no CR, LF
//      or zero byte, and the host is found whatever its case.
//   3  netrc written from known entries (machine, default, login, password,
//      account, macdef bodies, comments, every token raw or quoted): the
//      entry the lookup rule picks from the known entries, with the very
//      values written.
//   4  LIST text: every entry's name is not empty and holds no CR, LF or
//      zero byte; its size is the value of a whole field of the line;
//      parseListing gives the entries of its lines (ending at LF, CR LF or
//      a CR alone, as the library's xfrExtract ends a line at every CR; a
//      zero byte ending its line) but "." and ".."; safeLocalName refuses
//      exactly the names with '/', '\', a control character, "." and "..".
//      The same text read as MLSD: names that are names, times to the
//      second or none, sizes the text holds, every entry a counted line.
//   5  LIST lines from fields (the Unix form with 1 to 4 fields before the
//      size, types, links, blanks in names; the DOS form with <DIR>, AM/PM
//      and 24-hour times): the name, type, size and time written, or the
//      line not read when its size is beyond 2^63 - 1 (the largest size of
//      a local file), whatever the name holds.
//   6  script text: commands are not empty, their lines rise and lie in the
//      text; quoted back word by word and read again they are the same.
//   7  script from known commands (words quoted raw, '...', "..." or with
//      backslashes, blanks, continued lines, comments, ';' and line ends):
//      the same words, the '-' of ignored errors and the line of each
//      command's first word.
//
// The netrc grammar is the one in netrc.h; the script grammar the one in
// script.h; the URL grammar ftp://[user[:password]@]host[:port]/path, with
// the last '@' of the part before the first '/' ending the user part and
// the first ':' before it ending the user; a host of [IPv6] or a name.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "listing_parser.h"
#include "netrc.h"
#include "script.h"
#include "url.h"

namespace {

using xfrfuzz::printable;
using namespace xfrclient;

// With XFR_FUZZ_SHOW set, a replayed input prints the text it was turned
// into, which is what the reader was given.
void show(const char* what, const std::string& text) {
    static const bool wanted = std::getenv("XFR_FUZZ_SHOW") != nullptr;
    if (wanted) std::fprintf(stderr, "%s: '%s'\n", what, printable(text, 4000).c_str());
}

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool holds(const std::string& text, const char* characters, size_t count) {
    return text.find_first_of(std::string(characters, count)) != std::string::npos;
}

// CR, LF or a zero byte: what a library text can never carry.
bool holdsLineEndOrZero(const std::string& text) { return holds(text, "\r\n\0", 3); }

bool holdsControl(const std::string& text) {
    for (const char c : text) {
        if (isControl(c)) return true;
    }
    return false;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameHostModel(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

// The choices of a writer: the 16 bytes after the first, taken a bit at a
// time from the low bit up; false once they are used up. Kept apart from the
// parts, so that a seed's parts stand at fixed places.
class Bits {
public:
    explicit Bits(xfrfuzz::Input& input) {
        for (uint8_t& byte : bytes_) byte = input.byte();
    }
    bool next() {
        if (at_ >= 8 * sizeof bytes_) return false;
        const bool bit = ((bytes_[at_ / 8] >> (at_ % 8)) & 1) != 0;
        ++at_;
        return bit;
    }

private:
    uint8_t bytes_[16] = {};
    size_t at_ = 0;
};

// ---------------------------------------------------------------- URLs

std::string describe(const FtpUrl& url) {
    return "user '" + printable(url.user) + "'" + (url.hasUser ? "" : " (none)") + " password '" +
           printable(url.password) + "'" + (url.hasPassword ? "" : " (none)") + " host '" + printable(url.host) +
           "' port " + std::to_string(url.port) + " path '" + printable(url.path) + "'" +
           (url.directory ? " (directory)" : "") + (url.implicitTls ? " ftps" : " ftp");
}

bool sameUrl(const FtpUrl& a, const FtpUrl& b) {
    return a.user == b.user && a.password == b.password && a.hasUser == b.hasUser &&
           a.hasPassword == b.hasPassword && a.host == b.host && a.port == b.port && a.path == b.path &&
           a.directory == b.directory && a.implicitTls == b.implicitTls;
}

std::string percent(unsigned char c, bool lowerCase) {
    const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
    return std::string{'%', digits[c >> 4], digits[c & 15]};
}

// The text of a user part or path: the bytes in `mustEscape`, '%' and the
// control characters escaped, any other byte escaped when `escapeAll`.
std::string escapeText(const std::string& text, const std::string& mustEscape, bool escapeAll, bool lowerCase) {
    std::string out;
    for (const char c : text) {
        const bool escape = escapeAll || c == '%' || isControl(c) || mustEscape.find(c) != std::string::npos;
        out += escape ? percent(static_cast<unsigned char>(c), lowerCase) : std::string(1, c);
    }
    return out;
}

// The URL written back from its parts.
std::string writeUrl(const FtpUrl& url) {
    std::string text = url.implicitTls ? "ftps://" : "ftp://";
    if (url.hasUser || url.hasPassword) {
        text += escapeText(url.user, "@:/", false, false);
        if (url.hasPassword) text += ":" + escapeText(url.password, "@:/", false, false);
        text += "@";
    }
    text += url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.port != 0) text += ":" + std::to_string(url.port);
    return text + "/" + escapeText(url.path, "", false, false);
}

// The system's reading of an IPv6 address text, the reference for the
// client's own; `address` may be null.
bool systemIpv6(const std::string& text, unsigned char* address) {
    if (text.find('\0') != std::string::npos) return false;  // inet_pton would stop there
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
    if (address != nullptr) std::copy(bytes, bytes + 16, address);
    return true;
}

// What every URL that reads holds.
void checkUrlParts(const FtpUrl& url, const std::string& text) {
    const std::string where = " in '" + printable(text) + "': " + describe(url);
    FUZZ_CHECK(!holdsControl(url.user) && !holdsControl(url.password) && !holdsControl(url.path),
               "a control character in the user, password or path" + where);
    FUZZ_CHECK(!holdsControl(url.host) && url.host.find(' ') == std::string::npos,
               "a control character or a blank in the host" + where);
    FUZZ_CHECK(!url.host.empty() && !holds(url.host, "@/[]", 4), "a host that is no host" + where);
    FUZZ_CHECK(url.host.find(':') == std::string::npos || systemIpv6(url.host, nullptr),
               "a host with ':' that is no IPv6 address" + where);
    FUZZ_CHECK(url.port >= 0 && url.port <= 65535, "a port out of range" + where);
    FUZZ_CHECK(url.hasUser == !url.user.empty(), "hasUser and the user differ" + where);
    FUZZ_CHECK(url.hasPassword || url.password.empty(), "a password without hasPassword" + where);
    FUZZ_CHECK(url.directory == (url.path.empty() || url.path.back() == '/'), "directory is wrong" + where);
}

// Where the password of a URL text lies, by the grammar: after the first
// ':' of the user part, which the last '@' before the first '/' ends.
bool passwordSpan(const std::string& text, size_t& start, size_t& length) {
    const size_t scheme = text.find("://");
    if (scheme == std::string::npos) return false;
    const size_t authority = scheme + 3;
    const size_t slash = text.find('/', authority);
    const std::string part = text.substr(authority, slash == std::string::npos ? std::string::npos : slash - authority);
    const size_t at = part.rfind('@');
    if (at == std::string::npos) return false;
    const size_t colon = part.find(':');
    if (colon == std::string::npos || colon > at) return false;
    start = authority + colon + 1;
    length = at - colon - 1;
    return true;
}

// The text as an address, and as the host of -H.
void checkAddressText(const std::string& text) {
    unsigned char ours[16] = {};
    unsigned char system[16] = {};
    const bool read = parseIpv6Address(text, ours);
    FUZZ_CHECK(read == systemIpv6(text, system), "'" + printable(text) + "' is " + (read ? "" : "not ") +
                                                     "an IPv6 address to the client, and the other way to the system");
    FUZZ_CHECK(!read || std::equal(ours, ours + 16, system), "'" + printable(text) + "' reads as other bytes");
    std::string host;
    long port = 0;
    std::string why;
    if (splitHostPort(text, host, port, why, HostSyntax::Option) &&
        std::count(host.begin(), host.end(), ':') >= 1) {
        FUZZ_CHECK(systemIpv6(host, nullptr), "-H '" + printable(text) + "' gives the host '" + printable(host) +
                                                  "', which is no IPv6 address");
        FUZZ_CHECK(text[0] == '[' || (text == host && port == 0),
                   "-H '" + printable(text) + "': a bare IPv6 address is not taken whole");
    }
}

void urlText(xfrfuzz::Input& input) {
    const std::string text = input.rest();
    checkAddressText(text);
    FtpUrl url;
    std::string why;
    if (parseFtpUrl(text, url, why)) {
        checkUrlParts(url, text);
        const std::string written = writeUrl(url);
        FtpUrl again;
        std::string whyAgain;
        FUZZ_CHECK(parseFtpUrl(written, again, whyAgain),
                   "'" + printable(text) + "' written back as '" + printable(written) + "' does not read: " + whyAgain);
        FUZZ_CHECK(sameUrl(url, again), "'" + printable(text) + "' written back as '" + printable(written) +
                                            "' reads as " + describe(again) + ", not " + describe(url));
    }

    // A marker of plain letters in the password's place leaves the reading
    // as it was but for the password itself; no error text may show it.
    static const std::string kMarker = "Qx7pw9Marker";
    size_t start = 0;
    size_t length = 0;
    if (!looksLikeUrl(text) || !passwordSpan(text, start, length) || text.find(kMarker) != std::string::npos) return;
    const std::string marked = text.substr(0, start) + kMarker + text.substr(start + length);
    if (!parseFtpUrl(marked, url, why)) {
        FUZZ_CHECK(why.find(kMarker) == std::string::npos,
                   "the error text of '" + printable(marked) + "' shows the password: " + printable(why));
    }
}

// An IPv6 address from 16 bytes in one of the ways people write it: eight
// groups (with leading zeros or not), the longest run of zero groups as
// "::", the last 32 bits as an IPv4 tail, in lower or upper case.
std::string writeIpv6(const uint8_t bytes[16], Bits& bits) {
    const bool compress = bits.next();
    const bool ipv4Tail = bits.next();
    const bool upperCase = bits.next();
    const bool leadingZeros = bits.next();
    const int groups = ipv4Tail ? 6 : 8;
    unsigned values[8];
    for (int i = 0; i < 8; ++i) values[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    int gapStart = -1;
    int gapLength = 0;
    for (int i = 0; compress && i < groups;) {
        int run = 0;
        while (i + run < groups && values[i + run] == 0) ++run;
        if (run > gapLength) {
            gapStart = i;
            gapLength = run;
        }
        i += run > 0 ? run : 1;
    }
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    for (int i = 0; i < groups; ++i) {
        if (i == gapStart) {
            text += "::";
            i += gapLength - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') text += ':';
        std::string group;
        for (int shift = 12; shift >= 0; shift -= 4) group += digits[(values[i] >> shift) & 15];
        if (!leadingZeros) group.erase(0, std::min(group.find_first_not_of('0'), group.size() - 1));
        text += group;
    }
    if (ipv4Tail) {
        if (!text.empty() && text.back() != ':') text += ':';
        text += std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." + std::to_string(bytes[14]) + "." +
                std::to_string(bytes[15]);
    }
    return text;
}

// Bytes up to the 0x1F separator, for one URL part.
std::string urlPart(xfrfuzz::Input& input) { return input.until('\x1f'); }

void urlFromParts(xfrfuzz::Input& input) {
    Bits bits(input);
    FtpUrl expected;
    expected.implicitTls = bits.next();
    const bool withUserPart = bits.next();
    const bool withPassword = withUserPart && bits.next();
    const bool escapeAll = bits.next();
    const bool lowerCase = bits.next();
    const bool bareAt = bits.next();     // '@' in the user part written as it is
    const bool bareColon = bits.next();  // ':' in the password written as it is
    const bool slashEscaped = bits.next();  // '/' in the path written %2F
    const bool ipv6Host = bits.next();
    const bool bracketed = !ipv6Host || !bits.next();
    const uint16_t portValue = static_cast<uint16_t>(input.int16());
    const int portZeros = input.byte() % 3;
    uint8_t address[16] = {};
    if (ipv6Host) {
        for (uint8_t& byte : address) byte = input.byte();
    }

    std::string user = urlPart(input);
    std::string password = urlPart(input);
    std::string host = urlPart(input);
    const std::string path = input.rest();
    // A name has none of these; the grammar has no escapes for it.
    std::string cleanHost;
    for (const char c : host) {
        if (c != '/' && c != '@' && c != ':' && c != '[' && c != ']') cleanHost += c;
    }
    host = ipv6Host ? writeIpv6(address, bits) : cleanHost;
    if (!withUserPart) user.clear();
    if (!withPassword) password.clear();

    std::string text = expected.implicitTls ? "ftps://" : "ftp://";
    if (withUserPart) {
        text += escapeText(user, bareAt ? ":/" : "@:/", escapeAll, lowerCase);
        if (withPassword) {
            text += ":" + escapeText(password, std::string(bareAt ? "" : "@") + (bareColon ? "" : ":") + "/",
                                     escapeAll, lowerCase);
        }
        text += "@";
    }
    text += ipv6Host && bracketed ? "[" + host + "]" : host;
    if (portValue != 0) {
        const std::string digits = std::to_string(portValue);
        text += ":" + std::string(std::min<size_t>(static_cast<size_t>(portZeros), 5 - digits.size()), '0') + digits;
    }
    text += "/" + escapeText(path, slashEscaped ? "/" : "", escapeAll, lowerCase);

    expected.user = user;
    expected.password = password;
    expected.hasUser = !user.empty();
    expected.hasPassword = withPassword;
    expected.host = host;
    expected.port = portValue;
    expected.path = path;
    expected.directory = path.empty() || path.back() == '/';

    const bool refused = holdsControl(user) || holdsControl(password) || holdsControl(path) || host.empty() ||
                         !bracketed || holdsControl(host) || host.find(' ') != std::string::npos;
    show("URL", text);
    FtpUrl url;
    std::string why;
    const bool read = parseFtpUrl(text, url, why);
    FUZZ_CHECK(read != refused, "'" + printable(text) + "' " + (read ? "reads as " + describe(url) : "fails: " + why) +
                                    (refused ? ", expected an error" : ", expected " + describe(expected)));
    if (!read) return;
    checkUrlParts(url, text);
    FUZZ_CHECK(sameUrl(url, expected),
               "'" + printable(text) + "' reads as " + describe(url) + ", expected " + describe(expected));
}

// ---------------------------------------------------------------- netrc

std::string describe(const std::optional<NetrcEntry>& entry) {
    if (!entry) return "no entry";
    return "login '" + printable(entry->login) + "'" + (entry->hasLogin ? "" : " (none)") + " password '" +
           printable(entry->password) + "'" + (entry->hasPassword ? "" : " (none)");
}

bool sameEntry(const std::optional<NetrcEntry>& a, const std::optional<NetrcEntry>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->login == b->login && a->password == b->password && a->hasLogin == b->hasLogin &&
           a->hasPassword == b->hasPassword;
}

std::string upperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

void netrcText(xfrfuzz::Input& input) {
    const std::string host = input.until('\n');
    const std::string user = input.until('\n');
    const std::string text = input.rest();
    const std::optional<NetrcEntry> entry = findNetrcEntry(text, host, user);
    const std::string where = " for host '" + printable(host) + "' user '" + printable(user) + "' in '" +
                              printable(text) + "': " + describe(entry);
    if (entry) {
        FUZZ_CHECK(!holdsLineEndOrZero(entry->login) && !holdsLineEndOrZero(entry->password),
                   "CR, LF or a zero byte in a value" + where);
        FUZZ_CHECK(entry->hasLogin || entry->login.empty(), "a login without hasLogin" + where);
        FUZZ_CHECK(entry->hasPassword || entry->password.empty(), "a password without hasPassword" + where);
        FUZZ_CHECK(user.empty() || !entry->hasLogin || entry->login == user, "an entry of another login" + where);
    }
    FUZZ_CHECK(sameEntry(entry, findNetrcEntry(text, upperAscii(host), user)),
               "the host in capitals finds another entry" + where);
}

struct ModelEntry {
    bool isDefault = false;
    std::string machine;
    NetrcEntry values;
};

bool isNetrcSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A token the grammar can carry: no line end or zero byte.
std::string netrcToken(xfrfuzz::Input& input) {
    std::string token;
    for (const char c : input.until('\x1f')) {
        if (c != '\r' && c != '\n' && c != '\0') token += c;
    }
    return token;
}

// The token written raw where it can be, else quoted: \" and \\ escaped,
// another backslash escaped or left bare.
std::string writeNetrcToken(const std::string& token, Bits& bits) {
    bool canBeRaw = !token.empty() && token[0] != '"';
    for (const char c : token) canBeRaw = canBeRaw && !isNetrcSpace(c);
    if (canBeRaw && !bits.next()) return token;
    std::string out = "\"";
    for (size_t i = 0; i < token.size(); ++i) {
        const char c = token[i];
        const bool nextIsSpecial = i + 1 < token.size() && (token[i + 1] == '"' || token[i + 1] == '\\');
        if (c == '"' || (c == '\\' && (i + 1 == token.size() || nextIsSpecial || bits.next()))) out += '\\';
        out += c;
    }
    return out + "\"";
}

// The blanks or line ends between two tokens, now and then with a comment
// (only where a keyword comes next).
std::string netrcSpace(Bits& bits, xfrfuzz::Input& input, bool keywordNext) {
    static const char* const kSpaces[] = {" ", "\t", "\n", "\r\n", " \t\n  "};
    int pick = bits.next() ? 1 : 0;
    pick += bits.next() ? 2 : 0;
    pick += bits.next() ? 1 : 0;
    std::string space = kSpaces[pick];
    if (keywordNext && bits.next()) {
        std::string comment;
        for (const char c : input.until('\x1f')) {
            if (c != '\n' && c != '\0') comment += c;
        }
        space += "#" + comment + "\n";
    }
    return space;
}

void netrcFromEntries(xfrfuzz::Input& input) {
    Bits bits(input);
    std::vector<ModelEntry> entries;
    std::string text;
    const int items = input.byte() % 12;
    for (int item = 0; item < items; ++item) {
        const uint8_t kind = input.byte();
        text += netrcSpace(bits, input, true);
        if (kind % 5 == 4) {
            // A macro: its body may look like entries; none of it counts.
            text += "macdef " + writeNetrcToken(netrcToken(input), bits);
            const bool crlf = bits.next();
            const int lines = input.byte() % 4;
            for (int line = 0; line < lines; ++line) {
                std::string body;
                for (const char c : input.until('\x1f')) {
                    if (c != '\n' && c != '\0') body += c;
                }
                if (body.empty() || body == "\r") body = "machine x";
                text += (crlf ? "\r\n" : "\n") + body;
            }
            text += crlf ? "\r\n\r\n" : "\n\n";
            continue;
        }
        ModelEntry entry;
        entry.isDefault = kind % 5 == 3;
        if (entry.isDefault) {
            text += "default";
        } else {
            entry.machine = netrcToken(input);
            text += "machine" + netrcSpace(bits, input, false);
            text += writeNetrcToken(entry.machine, bits);
        }
        const int values = input.byte() % 5;
        for (int v = 0; v < values; ++v) {
            const uint8_t which = input.byte() % 3;
            const std::string value = netrcToken(input);
            static const char* const kKeys[] = {"login", "password", "account"};
            text += netrcSpace(bits, input, true) + kKeys[which];
            text += netrcSpace(bits, input, false);
            text += writeNetrcToken(value, bits);
            if (which == 0) {
                entry.values.login = value;
                entry.values.hasLogin = true;
            } else if (which == 1) {
                entry.values.password = value;
                entry.values.hasPassword = true;
            }
        }
        entries.push_back(entry);
    }
    text += netrcSpace(bits, input, true);

    // The host: one of the machines in other capitals, or other bytes.
    std::string host;
    const uint8_t pick = input.byte();
    if (!entries.empty() && pick < 200) {
        host = entries[pick % entries.size()].machine;
        for (char& c : host) {
            if (bits.next()) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : lowerAscii(c);
        }
    } else {
        host = input.until('\x1f');
    }
    std::string user;
    const uint8_t userPick = input.byte();
    if (!entries.empty() && userPick % 3 == 1) {
        user = entries[userPick % entries.size()].values.login;
    } else if (userPick % 3 == 2) {
        user = input.until('\x1f');
    }

    auto fits = [&](const ModelEntry& entry) {
        return user.empty() || !entry.values.hasLogin || entry.values.login == user;
    };
    std::optional<NetrcEntry> expected;
    for (const ModelEntry& entry : entries) {
        if (!entry.isDefault && sameHostModel(entry.machine, host) && fits(entry)) {
            expected = entry.values;
            break;
        }
    }
    for (size_t i = 0; !expected && i < entries.size(); ++i) {
        if (entries[i].isDefault && fits(entries[i])) expected = entries[i].values;
    }
    show("netrc", text);
    show("host", host);
    show("user", user);
    const std::optional<NetrcEntry> found = findNetrcEntry(text, host, user);
    FUZZ_CHECK(sameEntry(found, expected), "host '" + printable(host) + "' user '" + printable(user) + "' in '" +
                                               printable(text, 600) + "': " + describe(found) + ", expected " +
                                               describe(expected));
}

// ---------------------------------------------------------------- listings

std::string describe(const ListingEntry& entry) {
    static const char* const kTypes[] = {"file", "directory", "link", "other"};
    return std::string(kTypes[static_cast<int>(entry.type)]) + " '" + printable(entry.name) + "' size " +
           std::to_string(entry.size) + " time " + std::to_string(entry.time) + "/" +
           std::to_string(entry.precision);
}

bool sameListingEntry(const ListingEntry& a, const ListingEntry& b) {
    return a.name == b.name && a.type == b.type && a.size == b.size && a.time == b.time &&
           a.precision == b.precision;
}

bool isListingBlank(char c) { return c == ' ' || c == '\t'; }

// The whole fields of the line as xfrExtract sees it: up to the first CR
// or zero byte, split at blanks and tabs.
std::vector<std::string> lineFields(const std::string& line) {
    const std::string seen = line.substr(0, line.find_first_of(std::string("\r\0", 2)));
    std::vector<std::string> fields;
    std::string field;
    for (const char c : seen + " ") {
        if (!isListingBlank(c)) {
            field += c;
        } else if (!field.empty()) {
            fields.push_back(field);
            field.clear();
        }
    }
    return fields;
}

// The value of a field of digits (leading zeros allowed); false for any
// other field and for a value beyond 64 bits.
bool digitsValue(const std::string& field, uint64_t& value) {
    if (field.empty()) return false;
    value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

bool fieldHoldsSize(const std::string& field, uint64_t size) {
    uint64_t value = 0;
    return digitsValue(field, value) && value == size;
}

bool safeLocalNameModel(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        if (c == '/' || c == '\\' || isControl(c)) return false;
    }
    return true;
}

// `now` is the client's clock: seconds of the years 1970 to 2106.
int64_t readNow(xfrfuzz::Input& input) { return static_cast<int64_t>(static_cast<uint32_t>(input.int32())); }

void listingText(xfrfuzz::Input& input) {
    const int64_t now = readNow(input);
    const std::string text = input.rest();
    std::vector<ListingEntry> expected;
    size_t start = 0;
    while (start < text.size()) {
        // Lines end at LF, at CR LF and at a CR alone, and a zero byte ends
        // its line.
        size_t end = start;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++start;
        line = line.substr(0, line.find('\0'));
        ListingEntry entry;
        if (!parseListingLine(line, now, entry)) continue;
        const std::string where = " from '" + printable(line) + "': " + describe(entry);
        FUZZ_CHECK(!entry.name.empty(), "an empty name" + where);
        FUZZ_CHECK(!holdsLineEndOrZero(entry.name), "CR, LF or a zero byte in the name" + where);
        FUZZ_CHECK(entry.precision == 60 || entry.precision == 86400, "a precision of neither form" + where);
        // A DOS directory's "<DIR>" stands for size 0.
        bool sizeFound = false;
        for (const std::string& field : lineFields(line)) {
            sizeFound = sizeFound || fieldHoldsSize(field, entry.size) || (field == "<DIR>" && entry.size == 0);
        }
        FUZZ_CHECK(sizeFound, "a size that no field of the line holds" + where);
        FUZZ_CHECK(safeLocalName(entry.name) == safeLocalNameModel(entry.name), "safeLocalName" + where);
        if (entry.name != "." && entry.name != "..") expected.push_back(entry);
    }
    const std::vector<ListingEntry> entries = parseListing(text, now);
    FUZZ_CHECK(entries.size() == expected.size(), "parseListing gives " + std::to_string(entries.size()) +
                                                      " entries, its lines " + std::to_string(expected.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        FUZZ_CHECK(sameListingEntry(entries[i], expected[i]),
                   "entry " + std::to_string(i) + ": " + describe(entries[i]) + ", its line " + describe(expected[i]));
    }
    FUZZ_CHECK(safeLocalName(text) == safeLocalNameModel(text), "safeLocalName('" + printable(text) + "')");

    // The same text as MLSD: entries with a name that holds no line end, a
    // size only where a size fact holds it, a time to the second or none;
    // every entry and unreadable line is one of the lines it counts.
    std::vector<std::string> unreadable;
    size_t readLines = 0;
    const std::vector<ListingEntry> machine = parseMachineListing(text, unreadable, readLines);
    for (const ListingEntry& entry : machine) {
        const std::string where = " in '" + printable(text, 400) + "': " + describe(entry);
        FUZZ_CHECK(!entry.name.empty() && !holdsLineEndOrZero(entry.name), "an MLSD name that is no name" + where);
        FUZZ_CHECK(entry.precision == 0 || entry.precision == 1, "an MLSD time of another precision" + where);
        FUZZ_CHECK(entry.precision == 1 || entry.time == 0, "an MLSD time without its fact" + where);
        FUZZ_CHECK(entry.size == 0 || text.find(std::to_string(entry.size)) != std::string::npos,
                   "an MLSD size the text does not hold" + where);
    }
    FUZZ_CHECK(readLines >= machine.size() + unreadable.size(),
               "MLSD lines counted: " + std::to_string(readLines) + " for " + std::to_string(machine.size()) +
                   " entries and " + std::to_string(unreadable.size()) + " unreadable in '" + printable(text, 400) +
                   "'");
}

// Calendar arithmetic of our own, to check the parser's timegm and gmtime.
int64_t daysFromCivil(int64_t year, int month, int day) {  // month 1 to 12
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

int64_t utcModel(int64_t year, int month, int day, int hour, int minute) {
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60;
}

int64_t yearOfModel(int64_t seconds) {
    int64_t year = 1970 + seconds / (366 * 86400);
    while (utcModel(year + 1, 1, 1, 0, 0) <= seconds) ++year;
    return year;
}

int daysInMonth(int64_t year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string twoDigits(int value) { return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)}; }

std::string listingBlanks(Bits& bits) {
    std::string blanks(1, bits.next() ? '\t' : ' ');
    while (bits.next() && blanks.size() < 4) blanks += bits.next() ? '\t' : ' ';
    return blanks;
}

// A name of the bytes a LIST line can carry, never empty.
std::string listingName(xfrfuzz::Input& input, bool leadingBlanks) {
    std::string name;
    for (const char c : input.until('\x1f')) {
        if (c == '\r' || c == '\n' || c == '\0') continue;
        if (!leadingBlanks && name.empty() && isListingBlank(c)) continue;
        name += c;
    }
    return name.empty() ? "x" : name;
}

// Size digits, maybe with leading zeros, now and then beyond the largest
// size of a local file (2^63 - 1), which no entry can have: false for those.
bool sizeDigits(xfrfuzz::Input& input, std::string& digits, uint64_t& size) {
    const uint64_t value = static_cast<uint64_t>(static_cast<uint32_t>(input.int32())) << (input.byte() % 33);
    const int zeros = input.byte() % 4 == 3 ? input.byte() % 24 : 0;
    const int extra = input.byte() % 8 == 7 ? input.byte() % 8 : 0;
    digits = std::string(static_cast<size_t>(zeros), '0') + std::to_string(value);
    for (int i = 0; i < extra; ++i) digits += static_cast<char>('0' + i);
    return digitsValue(digits, size) && size <= static_cast<uint64_t>(INT64_MAX);
}

// A field between the mode and the size: links, owner, group and the like,
// never a month name (none begins with these letters) nor blank.
std::string fillerField(xfrfuzz::Input& input, bool digitsOnly) {
    if (digitsOnly) return std::to_string(input.byte());
    std::string field = input.byte() % 2 == 0 ? "u" : "g";
    for (const char c : input.until('\x1f')) {
        if (!isListingBlank(c) && c != '\r' && c != '\n' && c != '\0') field += c;
    }
    return field;
}

void listingFromFields(xfrfuzz::Input& input) {
    Bits bits(input);
    const int64_t now = readNow(input);
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    ListingEntry expected;
    std::string line;
    std::string digits;
    bool reported = false;
    if (bits.next()) {
        // -rw-r--r--   1 owner  group   1234 Jan 02 12:30 name
        static const char kTypes[] = "-dlbcps";
        const char typeLetter = kTypes[input.byte() % 7];
        std::string mode(1, typeLetter);
        static const char kPermissions[] = "rwxsStTl-";
        for (int i = 0; i < 9; ++i) mode += kPermissions[input.byte() % 9];
        if (bits.next()) mode += '+';  // an ACL mark
        line = mode;
        const int fillers = 1 + input.byte() % 4;
        for (int i = 0; i < fillers; ++i) {
            line += listingBlanks(bits);
            const bool links = i == 0 && bits.next();
            line += fillerField(input, links);
        }
        reported = !sizeDigits(input, digits, expected.size);
        const int month = 1 + input.byte() % 12;
        line += listingBlanks(bits) + digits;
        line += listingBlanks(bits) + kMonths[month - 1];
        std::string name = listingName(input, true);
        const std::string beforeName = listingBlanks(bits);
        if (bits.next()) {
            const int hour = input.byte() % 24;
            const int minute = input.byte() % 60;
            const int day = 1 + input.byte() % (month == 2 ? 28 : daysInMonth(2001, month));
            const std::string dayText = day < 10 && bits.next() ? std::to_string(day) : twoDigits(day);
            line += listingBlanks(bits) + dayText;
            line += listingBlanks(bits) + twoDigits(hour) + ":" + twoDigits(minute);
            const int64_t year = yearOfModel(now);
            expected.time = utcModel(year, month, day, hour, minute);
            if (expected.time > now + 86400) expected.time = utcModel(year - 1, month, day, hour, minute);
            expected.precision = 60;
        } else {
            const int year = input.int16() & 0x1fff;
            const int yearShown = year % 10000;
            const int day = 1 + input.byte() % daysInMonth(yearShown, month);
            std::string yearText = std::to_string(yearShown);
            yearText = std::string(4 - yearText.size(), '0') + yearText;
            line += listingBlanks(bits) + twoDigits(day);
            line += listingBlanks(bits) + yearText;
            expected.time = utcModel(yearShown, month, day, 0, 0);
            expected.precision = 86400;
        }
        std::string shown = name;
        if (typeLetter == 'l' && bits.next()) shown += " -> " + listingName(input, true);
        line += beforeName + shown;
        expected.name = beforeName.substr(1) + shown;
        if (typeLetter == 'l') expected.name = expected.name.substr(0, expected.name.find(" -> "));
        expected.type = typeLetter == '-'   ? EntryType::File
                        : typeLetter == 'd' ? EntryType::Directory
                        : typeLetter == 'l' ? EntryType::Link
                                            : EntryType::Other;
        reported = reported || expected.name.empty();
    } else {
        // 01-02-24  10:30AM       <DIR>          name
        // 01-02-2024  22:30               1234 name
        const int month = 1 + input.byte() % 12;
        const bool longYear = bits.next();
        // Two digits are the years 1970 to 2069.
        const int written = 1970 + input.byte() % 130;
        const int year = longYear ? written : (written % 100 < 70 ? 2000 : 1900) + written % 100;
        const int day = 1 + input.byte() % daysInMonth(year, month);
        line = twoDigits(month) + "-" + twoDigits(day) + "-" +
               (longYear ? std::to_string(year) : twoDigits(year % 100));
        int hour = input.byte() % 24;
        const int minute = input.byte() % 60;
        if (bits.next()) {
            const int shownHour = hour % 12 == 0 ? 12 : hour % 12;
            const char* half = hour < 12 ? (bits.next() ? "AM" : "am") : (bits.next() ? "PM" : "pm");
            line += listingBlanks(bits) + twoDigits(shownHour) + ":" + twoDigits(minute) + half;
        } else {
            line += listingBlanks(bits) + twoDigits(hour) + ":" + twoDigits(minute);
        }
        if (bits.next()) {
            line += listingBlanks(bits) + "<DIR>";
            expected.type = EntryType::Directory;
            expected.size = 0;
        } else {
            reported = !sizeDigits(input, digits, expected.size);
            line += listingBlanks(bits) + digits;
            expected.type = EntryType::File;
        }
        expected.name = listingName(input, false);
        line += listingBlanks(bits) + expected.name;
        expected.time = utcModel(year, month, day, hour, minute);
        expected.precision = 60;
    }

    show("line", line);
    ListingEntry entry;
    const bool read = parseListingLine(line, now, entry);
    const std::string where = "'" + printable(line, 400) + "' (now " + std::to_string(now) + "): ";
    if (reported) {
        FUZZ_CHECK(!read, where + "a size beyond 2^63 - 1 or an empty name reads as " + describe(entry));
        return;
    }
    FUZZ_CHECK(read, where + "not read, expected " + describe(expected));
    FUZZ_CHECK(sameListingEntry(entry, expected), where + describe(entry) + ", expected " + describe(expected));
}

// ---------------------------------------------------------------- scripts

std::string describe(const std::vector<ScriptCommand>& commands) {
    std::string out;
    for (const ScriptCommand& command : commands) {
        out += "[line " + std::to_string(command.line) + (command.ignoreErrors ? " -" : "");
        for (const std::string& word : command.words) out += " '" + printable(word) + "'";
        out += "]";
    }
    return out;
}

// A word written so that the script reader gives it back: one style for
// the whole word, or a style chosen for each character.
std::string quoteWord(const std::string& word, Bits* bits) {
    auto style = [&] {
        if (bits == nullptr) return 1;
        const int low = bits->next() ? 1 : 0;
        return low + (bits->next() ? 2 : 0);
    };
    if (word.empty()) return style() % 2 == 0 ? "\"\"" : "''";
    std::string out;
    const int wordStyle = style();
    for (size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        const int s = wordStyle == 3 ? style() : wordStyle;
        if (s == 1 || s == 3) {
            out += c == '\'' ? std::string("\\'") : "'" + std::string(1, c) + "'";
        } else if (s == 2) {
            // A backslash before any other character than " or \ stays as it is.
            const bool bare = c == '\\' && i + 1 < word.size() && word[i + 1] != '"' && word[i + 1] != '\\' &&
                              bits != nullptr && bits->next();
            if (bare) {
                out += "\"\\" + std::string(1, word[++i]) + "\"";
            } else {
                out += "\"" + std::string(c == '"' || c == '\\' ? "\\" : "") + std::string(1, c) + "\"";
            }
        } else {
            // Unquoted: a backslash before anything the reader would take
            // otherwise; a line end only inside quotes (\ and a line end
            // continue the line).
            const bool special = c == ' ' || c == '\t' || c == '\r' || c == ';' || c == '\\' || c == '\'' ||
                                 c == '"' || (c == '#' && i == 0);
            if (c == '\n') {
                out += "'\n'";
            } else {
                out += std::string(special ? "\\" : "") + c;
            }
        }
    }
    return out;
}

// Joins adjacent quoted pieces ('a''b' to 'ab') so that most words come out
// as a person writes them; the reader gives the same word either way.
std::string tidyQuotes(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'' && !out.empty() && out.back() != '\\' &&
            i > 0) {
            ++i;  // "''" between two single-quoted pieces
            continue;
        }
        out += text[i];
    }
    return out;
}

std::string writeCommand(const ScriptCommand& command, Bits* bits) {
    std::string text;
    for (size_t w = 0; w < command.words.size(); ++w) {
        if (w > 0) text += " ";
        if (w == 0 && command.ignoreErrors) text += "-";
        text += quoteWord(command.words[w], bits);
    }
    return text;
}

void checkSameCommands(const std::vector<ScriptCommand>& got, const std::vector<ScriptCommand>& expected,
                       bool withLines, const std::string& text) {
    bool same = got.size() == expected.size();
    for (size_t i = 0; same && i < got.size(); ++i) {
        same = got[i].words == expected[i].words && got[i].ignoreErrors == expected[i].ignoreErrors &&
               (!withLines || got[i].line == expected[i].line);
    }
    FUZZ_CHECK(same, "'" + printable(text, 600) + "' reads as " + describe(got) + ", expected " + describe(expected));
}

int lineCount(const std::string& text) {
    int lines = 1;
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    return lines;
}

void scriptText(xfrfuzz::Input& input) {
    const std::string text = input.rest();
    std::vector<ScriptCommand> commands;
    std::string why;
    if (!parseScript(text, commands, why)) {
        FUZZ_CHECK(why.rfind("line ", 0) == 0, "an error without its line: " + printable(why));
        const int line = std::atoi(why.c_str() + 5);
        FUZZ_CHECK(line >= 1 && line <= lineCount(text), "an error on line " + std::to_string(line) + " of '" +
                                                             printable(text) + "'");
        return;
    }
    int previous = 1;
    for (const ScriptCommand& command : commands) {
        FUZZ_CHECK(!command.words.empty(), "an empty command in '" + printable(text) + "'");
        FUZZ_CHECK(command.line >= previous && command.line <= lineCount(text),
                   "a command on line " + std::to_string(command.line) + " of '" + printable(text) + "': " +
                       describe(commands));
        previous = command.line;
    }
    // Quoted back, one command a line, they read the same.
    std::string written;
    std::vector<ScriptCommand> expected = commands;
    int line = 1;
    for (ScriptCommand& command : expected) {
        command.line = line;
        const std::string one = writeCommand(command, nullptr);
        written += one + "\n";
        line = lineCount(written);
    }
    std::vector<ScriptCommand> again;
    FUZZ_CHECK(parseScript(written, again, why), "'" + printable(written) + "' written back does not read: " + why);
    checkSameCommands(again, expected, true, written);
}

void scriptFromCommands(xfrfuzz::Input& input) {
    Bits bits(input);
    std::vector<ScriptCommand> expected;
    std::string text;
    const int count = input.byte() % 8;
    for (int c = 0; c < count; ++c) {
        ScriptCommand command;
        command.ignoreErrors = bits.next();
        const int words = 1 + input.byte() % 4;
        for (int w = 0; w < words; ++w) command.words.push_back(input.until('\x1f'));
        // A leading '-' of the first word is the mark of ignored errors: a
        // command that is not so marked cannot begin with one, and a marked
        // one needs a name.
        std::string& first = command.words.front();
        if (!command.ignoreErrors && first.size() > 1 && first[0] == '-') first[0] = '_';
        if (command.ignoreErrors && first.empty()) first = "x";

        // Blanks, continued lines, empty commands before it.
        const uint8_t before = input.byte();
        if (before & 1) text += " \t";
        if (before & 2) text += "\\\n ";
        if (before & 4) text += ";";
        if (before & 8) text += "\r\n";
        command.line = lineCount(text);
        for (size_t w = 0; w < command.words.size(); ++w) {
            if (w > 0) text += bits.next() ? (bits.next() ? " \\\n\t" : "\t") : " ";
            if (w == 0 && command.ignoreErrors) text += "-";
            text += tidyQuotes(quoteWord(command.words[w], &bits));
        }
        const uint8_t after = input.byte() % 5;
        text += after == 0 ? ";" : after == 1 ? "\n" : after == 2 ? " # a comment; ls\n" : after == 3 ? "\r\n" : " ;\n";
        expected.push_back(command);
    }
    show("script", text);
    std::vector<ScriptCommand> commands;
    std::string why;
    FUZZ_CHECK(parseScript(text, commands, why), "'" + printable(text, 600) + "' does not read: " + why);
    checkSameCommands(commands, expected, true, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xfrfuzz::Input input(data, size);
    switch (input.byte() % 8) {
    case 0: urlText(input); break;
    case 1: urlFromParts(input); break;
    case 2: netrcText(input); break;
    case 3: netrcFromEntries(input); break;
    case 4: listingText(input); break;
    case 5: listingFromFields(input); break;
    case 6: scriptText(input); break;
    default: scriptFromCommands(input); break;
    }
    return 0;
}
