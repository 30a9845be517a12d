/*
 * Reads the FTP server's settings from environment variables, holds Windows Sockets open while a
 * session object lives, and turns slashes into backslashes.
 */
#include "support/win32_test_support.h"

#include <winsock2.h>

#include <algorithm>
#include <cstdlib>

namespace xfrtest::win32 {

namespace {
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}
}  // namespace

FtpServer ftpServerFromEnvironment() {
    FtpServer server;
    const std::string port = environment("XFR_WIN32_FTP_PORT");
    // Text without leading digits parses as 0, so "abc" and "70000" both leave the server
    // unavailable.
    const long number = port.empty() ? 0 : std::strtol(port.c_str(), nullptr, 10);
    if (number <= 0 || number > 65535) return server;
    server.available = true;
    server.port = static_cast<uint16_t>(number);
    server.user = environment("XFR_WIN32_FTP_USER");
    server.password = environment("XFR_WIN32_FTP_PASSWORD");
    return server;
}

WinsockSession::WinsockSession() {
    WSADATA data{};
    error_ = WSAStartup(0x0101, &data);
}

WinsockSession::~WinsockSession() {
    // WSACleanup balances only a WSAStartup that succeeded.
    if (error_ == 0) WSACleanup();
}

std::string backslashed(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

}  // namespace xfrtest::win32
