#include "support/test_sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_sockets_native.h"

namespace xfr::test {

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string lastError() { return std::strerror(errno); }

WaitResult waitFor(int fd, short events, Deadline deadline, int stopFd) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        int n = ::poll(fds, stopFd >= 0 ? 2 : 1, msLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (stopFd >= 0 && (fds[1].revents & POLLIN)) return WaitResult::Stopped;
        if (n > 0) return WaitResult::Ready;  // includes POLLHUP / POLLERR
        if (n < 0 || msLeft(deadline) == 0) return WaitResult::TimedOut;
    }
}

namespace {

bool toAddress(const std::string& address, uint16_t port, sockaddr_in& out) {
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return ::inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

}  // namespace

namespace native {

const short kReadable = POLLIN;

bool isDottedAddress(const std::string& address) {
    sockaddr_in sa;
    return toAddress(address, 0, sa);
}

Fd newSocket(std::string& error) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) error = "socket: " + lastError();
    return fd;
}

bool bindAndListen(int fd, const std::string& address, uint16_t port) {
    sockaddr_in sa;
    toAddress(address, port, sa);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 8) == 0;
}

void noDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

AcceptResult acceptPending(int listener, Fd& connection) {
    connection.reset(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (connection) return AcceptResult::Accepted;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        return AcceptResult::Failed;
    }
    return AcceptResult::NotYet;
}

}  // namespace native


Fd connectTo(const std::string& address, uint16_t port, Deadline deadline, int stopFd,
             std::string& error, const std::string& sourceAddress) {
    sockaddr_in sa;
    if (!toAddress(address, port, sa)) {
        error = "bad address " + address;
        return Fd();
    }
    Fd fd = native::newSocket(error);
    if (!fd) return fd;
    if (!sourceAddress.empty()) {
        sockaddr_in source;
        if (!toAddress(sourceAddress, 0, source) ||
            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            error = "bind to " + sourceAddress + ": " + lastError();
            return Fd();
        }
    }
    std::string target = address + ":" + std::to_string(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) {
            error = "connect to " + target + ": " + lastError();
            return Fd();
        }
        WaitResult r = waitFor(fd.get(), POLLOUT, deadline, stopFd);
        if (r != WaitResult::Ready) {
            error = "connect to " + target + ": " + native::waitText(r);
            return Fd();
        }
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0) {
            error = "connect to " + target + ": " + std::strerror(soError);
            return Fd();
        }
    }
    native::noDelay(fd.get());
    return fd;
}

uint16_t localPort(int fd) {
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

std::string peerAddress(int fd) {
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
}

bool sendAll(int fd, std::string_view bytes, Deadline deadline, int stopFd,
             std::string& error) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error = "send: " + lastError();
            return false;
        }
        WaitResult r = waitFor(fd, POLLOUT, deadline, stopFd);
        if (r != WaitResult::Ready) {
            error = "send: " + native::waitText(r);
            return false;
        }
    }
    return true;
}

ReadResult receiveSome(int fd, std::string& out, Deadline deadline, int stopFd,
                       std::string& error) {
    char buffer[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            return ReadResult::Data;
        }
        if (n == 0) return ReadResult::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = "receive: " + lastError();
            return ReadResult::Failed;
        }
        WaitResult r = waitFor(fd, POLLIN, deadline, stopFd);
        if (r == WaitResult::TimedOut) return ReadResult::TimedOut;
        if (r == WaitResult::Stopped) return ReadResult::Stopped;
    }
}

}  // namespace xfr::test
