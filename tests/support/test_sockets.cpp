/*
 * Wraps Linux TCP sockets in non-blocking calls that a test can bound by a deadline and cut short
 * through a stop descriptor. Address text goes through toAddress, which settles the family for
 * bind and connect alike. connectTo, sendAll and receiveSome try the system call first and turn to
 * waitFor when the kernel reports that it would block. Since a Deadline is a point in time, the
 * retries in these loops share one time limit. The functions in native are the platform-specific
 * steps: creating, binding and accepting.
 */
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

// Closes the descriptor held before taking the new one, so passing the one already held would
// leave a closed number in fd_. The default of -1 just empties the object.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// Reads errno as it stands, so call it right after the failure, before another call can overwrite
// it.
std::string lastError() { return std::strerror(errno); }

WaitResult waitFor(int fd, short events, Deadline deadline, int stopFd) {
    for (;;) {
        // revents starts at 0 in both entries, so the stop test below reads a defined value even
        // when poll fails.
        pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        int n = ::poll(fds, stopFd >= 0 ? 2 : 1, msLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        // Tested before readiness, so a stop wins when both descriptors are ready in the same
        // round.
        if (stopFd >= 0 && (fds[1].revents & POLLIN)) return WaitResult::Stopped;
        if (n > 0) return WaitResult::Ready;  // includes POLLHUP / POLLERR
        // A poll that returns 0 while msLeft still reports time goes round again. An error other
        // than EINTR ends the wait as TimedOut too.
        if (n < 0 || msLeft(deadline) == 0) return WaitResult::TimedOut;
    }
}

namespace {

// A numeric address of either family and a port, as bind and connect take them.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// Tries IPv4, then IPv6, and looks up no names: "::1" fails the first parse and is filled in by
// the second, while "localhost" fails both. The length is that of the matching structure, not of
// the whole storage.
bool toAddress(const std::string& address, uint16_t port, SocketAddress& out) {
    out = SocketAddress{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        out.length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        out.length = sizeof *v6;
        return true;
    }
    return false;
}

Fd socketOf(int family, std::string& error) {
    Fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) error = "socket: " + lastError();
    return fd;
}

}  // namespace

namespace native {

const short kReadable = POLLIN;

bool numericFamily(const std::string& address, Family& family) {
    SocketAddress sa;
    if (!toAddress(address, 0, sa)) return false;
    family = sa.family() == AF_INET6 ? Family::V6 : Family::V4;
    return true;
}

Fd newSocket(Family family, std::string& error) {
    return socketOf(family == Family::V6 ? AF_INET6 : AF_INET, error);
}

bool bindAndListen(int fd, const std::string& address, uint16_t port) {
    SocketAddress sa;
    if (!toAddress(address, port, sa)) {
        // inet_pton sets no errno for malformed text, so one is set here for callers that report
        // lastError().
        errno = EINVAL;
        return false;
    }
    // SO_REUSEADDR lets a fixed port be bound again while old connections on it linger in
    // TIME_WAIT. With port 0 the system picks one, which localPort can then read.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return ::bind(fd, sa.get(), sa.length) == 0 && ::listen(fd, 8) == 0;
}

// Turns off Nagle's algorithm, so small writes are not held back until earlier data is
// acknowledged.
void noDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

AcceptResult acceptPending(int listener, Fd& connection) {
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so accept4
    // sets it. Pass an empty connection: otherwise reset also closes the old descriptor, which may
    // change the errno tested below.
    connection.reset(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (connection) return AcceptResult::Accepted;
    // These codes mean no connection is available this time, including a client that gave up while
    // queued (ECONNABORTED); the listener itself still works.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        return AcceptResult::Failed;
    }
    return AcceptResult::NotYet;
}

}  // namespace native


Fd connectTo(const std::string& address, uint16_t port, Deadline deadline, int stopFd,
             std::string& error, const std::string& sourceAddress) {
    SocketAddress sa;
    if (!toAddress(address, port, sa)) {
        error = "bad address " + address;
        return Fd();
    }
    Fd fd = socketOf(sa.family(), error);
    if (!fd) return fd;
    if (!sourceAddress.empty()) {
        SocketAddress source;
        // Source port 0 leaves the choice of port to the system. The families must match, since a
        // socket of one family cannot bind an address of the other.
        if (!toAddress(sourceAddress, 0, source) || source.family() != sa.family() ||
            ::bind(fd.get(), source.get(), source.length) != 0) {
            error = "bind to " + sourceAddress + ": " + lastError();
            return Fd();
        }
    }
    std::string target = sa.family() == AF_INET6 ? "[" + address + "]:" + std::to_string(port)
                                                 : address + ":" + std::to_string(port);
    if (::connect(fd.get(), sa.get(), sa.length) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; other codes are final.
        if (errno != EINPROGRESS) {
            error = "connect to " + target + ": " + lastError();
            return Fd();
        }
        WaitResult r = waitFor(fd.get(), POLLOUT, deadline, stopFd);
        if (r != WaitResult::Ready) {
            error = "connect to " + target + ": " + native::waitText(r);
            return Fd();
        }
        // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
        // otherwise the error, such as ECONNREFUSED, which is not in errno.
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
    SocketAddress sa;
    // The length goes in as the room available and comes back as the size of the address, so it
    // must be set before the call.
    sa.length = sizeof sa.storage;
    if (::getsockname(fd, sa.get(), &sa.length) != 0) return 0;
    // sin_port and sin6_port lie at the same place.
    return ntohs(reinterpret_cast<const sockaddr_in*>(&sa.storage)->sin_port);
}

std::string peerAddress(int fd) {
    SocketAddress sa;
    sa.length = sizeof sa.storage;
    if (::getpeername(fd, sa.get(), &sa.length) != 0) return "?";
    char text[INET6_ADDRSTRLEN] = "";
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    if (sa.family() == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&sa.storage);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&sa.storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

bool sendAll(int fd, std::string_view bytes, Deadline deadline, int stopFd,
             std::string& error) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // send may take only part: if it accepts 4 of 10 bytes, the loop goes on with the
            // other 6.
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error = "send: " + lastError();
            return false;
        }
        // Deadline and stop count only here, when the socket buffer is full; bytes the kernel
        // accepts at once go out even after the deadline.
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
        // Reading before waiting returns data that has already arrived even if the deadline is
        // past.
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
        // Time-out and stop leave error untouched, so callers must go by the result; only Failed
        // sets the text.
        if (r == WaitResult::TimedOut) return ReadResult::TimedOut;
        if (r == WaitResult::Stopped) return ReadResult::Stopped;
    }
}

}  // namespace xfr::test
