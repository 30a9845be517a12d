// Server addresses as the user writes them: ftp:// URLs and host:port.
#pragma once

#include <string>

namespace xfrclient {

// ftp://[user[:password]@]host[:port]/path, decoded; ftps:// the same with implicit TLS.
struct FtpUrl {
    std::string user;
    std::string password;
    bool hasUser = false;
    bool hasPassword = false;
    std::string host;
    long port = 0;  // 0: none given
    // The path relative to the login directory ("" for the login directory
    // itself); it begins with '/' when the URL's first segment did (%2F).
    std::string path;
    bool directory = false;  // the path is empty or ends with '/'
    bool implicitTls = false;  // ftps://: TLS from the first byte, port 990
};

// True for text that begins with "ftp://" or "ftps://" in any case.
bool looksLikeUrl(const std::string& text);

// False, with the reason in `why`, for text that is no usable ftp:// URL:
// a control character in any decoded part, a host as splitHostPort refuses
// it. `why` shows the password as "***" and control characters escaped.
bool parseFtpUrl(const std::string& text, FtpUrl& url, std::string& why);

// The URL as messages show it: a password in it is "***".
std::string urlForMessages(const std::string& text);

// %XX escapes to bytes; false for a malformed escape.
bool percentDecode(const std::string& text, std::string& decoded);

// Where a host text comes from: -H takes an IPv6 address bare or in
// brackets, a URL only in brackets (a bare one cannot be told from a port).
enum class HostSyntax { Option, Url };

// "host", "host:port", "[IPv6]" or "[IPv6]:port"; with HostSyntax::Option
// also a bare IPv6 address, taken whole ("::1:2121" is an address, not ::1
// and a port). The host comes without brackets; port 0 when there is none.
// False, with `why`, for an empty host, a host with a control character
// (CR, LF, a zero byte among them) or a blank, brackets around anything but
// an IPv6 address, text with several ':' that is no IPv6 address (or a bare
// IPv6 address in a URL), or a port outside 1 to 65535.
bool splitHostPort(const std::string& text, std::string& host, long& port, std::string& why,
                   HostSyntax syntax = HostSyntax::Option);

// An IPv6 address text (hexadecimal groups, one "::" at most, an IPv4 tail
// without leading zeros; no brackets, no zone): its 16 bytes.
bool parseIpv6Address(const std::string& text, unsigned char address[16]);
bool isIpv6Address(const std::string& text);
// Four decimal numbers of 0 to 255 without leading zeros, joined by '.'.
bool isIpv4Address(const std::string& text);
// An IPv6 address in brackets, for messages; any other host as it is.
std::string hostForMessages(const std::string& host);
// "host:port", "[IPv6]:port".
std::string hostAndPort(const std::string& host, long port);
// "[IPv6]" without its brackets; any other text as it is.
std::string withoutBrackets(const std::string& text);

// Host names compared as DNS compares them, without regard to case; IPv6
// addresses by their bytes ("::1" is "0:0::1" and "[::1]").
bool sameHost(const std::string& a, const std::string& b);

// A server path: `name` inside `directory` ("" for either leaves the other).
std::string joinPath(const std::string& directory, const std::string& name);

}  // namespace xfrclient
