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

// "host" or "host:port"; port 0 when there is none. False, with `why`,
// for an empty host, a host with a control character (CR, LF, a zero byte
// among them) or a blank, or a port outside 1 to 65535.
bool splitHostPort(const std::string& text, std::string& host, long& port, std::string& why);

// Host names compared as DNS compares them, without regard to case.
bool sameHost(const std::string& a, const std::string& b);

// A server path: `name` inside `directory` ("" for either leaves the other).
std::string joinPath(const std::string& directory, const std::string& name);

}  // namespace xfrclient
