// Helpers of the Windows tests: the FTP server that .ci/windows.sh starts on
// the Linux side, and Windows Sockets started for tests that use the
// platform layer without xfrAttach.
#pragma once

#include <cstdint>
#include <string>

namespace xfrtest::win32 {

// The server named by XFR_WIN32_FTP_PORT, XFR_WIN32_FTP_USER and
// XFR_WIN32_FTP_PASSWORD (host 127.0.0.1); available is false when the port
// is not set.
struct FtpServer {
    bool available = false;
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string user;
    std::string password;
};
FtpServer ftpServerFromEnvironment();

// WSAStartup(1.1) for the life of the object.
class WinsockSession {
public:
    WinsockSession();
    ~WinsockSession();
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
    int error() const { return error_; }

private:
    int error_;
};

// A directory name with every '/' turned into '\'.
std::string backslashed(std::string path);

}  // namespace xfrtest::win32
