// The socket calls of support/test_sockets.h on Windows Sockets, for the
// Windows tests' side of their fixtures (the sessions with the fixture host, a
// listener that holds a port, a stranger's connection). A descriptor is the
// SOCKET's value: socket handles fit an int on 32-bit Windows.
#include "support/test_sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <mutex>

#include "support/test_sockets_native.h"

namespace xfr::test {

namespace {

// Going through unsigned fills the upper half with zeros where SOCKET is 64 bits wide; a direct
// cast would extend the sign of a negative int.
SOCKET handle(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

// Started once and never cleaned up: the library's WSAStartup and WSACleanup
// around each xfrAttach and xfrRelease only count up and down from here.
void startWinsock() {
    static std::once_flag once;
    // newSocket comes here before socket(), which fails until Winsock is started. A second thread
    // waits in call_once until the first has finished the start.
    std::call_once(once, [] {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

std::string errorText(int code) {
    char text[256] = "";
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    // The length is 0 when the system has no text for the code, which leads to the fallback below.
    // System messages usually end in a full stop and a line break, trimmed so that the code can
    // follow on the same line.
    std::string out(text, length);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
    if (out.empty()) out = "Windows Sockets error";
    return out + " (" + std::to_string(code) + ")";
}

// A non-blocking connect that is under way reports WSAEWOULDBLOCK on Windows, where POSIX reports
// EINPROGRESS.
bool wouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }

// A numeric address of either family and a port, as bind and connect take them.
struct SocketAddress {
    sockaddr_storage storage{};
    int length = 0;
    int family() const { return storage.ss_family; }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

bool toAddress(const std::string& address, uint16_t port, SocketAddress& out) {
    out = SocketAddress{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (InetPtonA(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        out.length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (InetPtonA(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        out.length = sizeof *v6;
        return true;
    }
    return false;
}

// With non-blocking sockets the calls below return at once, and all waiting happens in waitFor,
// where the deadline and the stop descriptor are observed.
void nonBlocking(SOCKET s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

}  // namespace

namespace native {

const short kReadable = POLLIN;

bool numericFamily(const std::string& address, Family& family) {
    startWinsock();  // InetPtonA is a Windows Sockets call
    SocketAddress sa;
    if (!toAddress(address, 0, sa)) return false;
    family = sa.family() == AF_INET6 ? Family::V6 : Family::V4;
    return true;
}

Fd newSocket(Family family, std::string& error) {
    startWinsock();
    const SOCKET s = socket(family == Family::V6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        error = "socket: " + lastError();
        return Fd();
    }
    nonBlocking(s);
    return Fd(static_cast<int>(s));
}

bool bindAndListen(int fd, const std::string& address, uint16_t port) {
    SocketAddress sa;
    if (!toAddress(address, port, sa)) {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    // Windows' SO_REUSEADDR would let another socket take a port in use; a
    // test's listener holds its port alone.
    BOOL on = TRUE;
    setsockopt(handle(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    return bind(handle(fd), sa.get(), sa.length) == 0 && listen(handle(fd), 8) == 0;
}

void noDelay(int fd) {
    BOOL on = TRUE;
    setsockopt(handle(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

AcceptResult acceptPending(int listener, Fd& connection) {
    const SOCKET s = accept(handle(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
        nonBlocking(s);  // inherited from the listener on Windows; set to be plain
        connection.reset(static_cast<int>(s));
        return AcceptResult::Accepted;
    }
    const int code = WSAGetLastError();
    return wouldBlock(code) || code == WSAECONNRESET || code == WSAEINTR ? AcceptResult::NotYet : AcceptResult::Failed;
}

}  // namespace native

// A negative value means no socket. The old socket is closed before the new value is stored, so
// the descriptor already held must not be passed in.
void Fd::reset(int fd) {
    if (fd_ >= 0) closesocket(handle(fd_));
    fd_ = fd;
}

// Callers build their error text before the Fd goes out of scope, because closesocket can replace
// the thread's last error.
std::string lastError() { return errorText(WSAGetLastError()); }

// select, not WSAPoll: WSAPoll does not report a refused connect on every
// Windows version. Readable, writable and failed all count as ready, as a
// POSIX poll reports POLLERR and POLLHUP with any event.
WaitResult waitFor(int fd, short events, Deadline deadline, int stopFd) {
    for (;;) {
        // select overwrites the sets with its results, so they are filled anew on each pass.
        fd_set readable, writable, failed;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        if (events & POLLIN) FD_SET(handle(fd), &readable);
        if (events & POLLOUT) FD_SET(handle(fd), &writable);
        // Windows reports a refused connect in this set and not as writable; without it connectTo
        // would wait out its whole deadline.
        FD_SET(handle(fd), &failed);
        if (stopFd >= 0) FD_SET(handle(stopFd), &readable);
        // At most a second per select: the deadline is checked between them.
        const int ms = msLeft(deadline) < 1000 ? msLeft(deadline) : 1000;
        // The second field is in microseconds: 1000 ms becomes {1, 0} and 250 ms becomes {0,
        // 250000}. With no time left, select still runs once with a zero timeout, so a descriptor
        // that is already ready is reported as Ready.
        timeval timeout{ms / 1000, (ms % 1000) * 1000};
        const int n = select(0, &readable, &writable, &failed, &timeout);
        // Tested first, so a stop wins when fd became ready in the same pass.
        if (stopFd >= 0 && FD_ISSET(handle(stopFd), &readable)) return WaitResult::Stopped;
        if (n > 0) return WaitResult::Ready;
        if (n < 0 || msLeft(deadline) == 0) return WaitResult::TimedOut;
    }
}

Fd connectTo(const std::string& address, uint16_t port, Deadline deadline, int stopFd, std::string& error,
             const std::string& sourceAddress) {
    startWinsock();
    SocketAddress sa;
    if (!toAddress(address, port, sa)) {
        error = "bad address " + address;
        return Fd();
    }
    Fd fd = native::newSocket(sa.family() == AF_INET6 ? native::Family::V6 : native::Family::V4, error);
    if (!fd) return fd;
    const SOCKET s = handle(fd.get());
    if (!sourceAddress.empty()) {
        SocketAddress source;
        if (!toAddress(sourceAddress, 0, source) || source.family() != sa.family() ||
            bind(s, source.get(), source.length) != 0) {
            error = "bind to " + sourceAddress + ": " + lastError();
            return Fd();
        }
    }
    const std::string target =
        (sa.family() == AF_INET6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
    if (connect(s, sa.get(), sa.length) != 0) {
        const int code = WSAGetLastError();
        if (!wouldBlock(code)) {
            error = "connect to " + target + ": " + errorText(code);
            return Fd();
        }
        WaitResult r = waitFor(fd.get(), POLLOUT, deadline, stopFd);
        if (r != WaitResult::Ready) {
            error = "connect to " + target + ": " + native::waitText(r);
            return Fd();
        }
        int soError = 0;
        int length = sizeof soError;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length);
        if (soError != 0) {
            error = "connect to " + target + ": " + errorText(soError);
            return Fd();
        }
    }
    native::noDelay(fd.get());
    return fd;
}

uint16_t localPort(int fd) {
    SocketAddress sa;
    sa.length = sizeof sa.storage;
    if (getsockname(handle(fd), sa.get(), &sa.length) != 0) return 0;
    // sin_port and sin6_port lie at the same place.
    return ntohs(reinterpret_cast<const sockaddr_in*>(&sa.storage)->sin_port);
}

std::string peerAddress(int fd) {
    SocketAddress sa;
    sa.length = sizeof sa.storage;
    if (getpeername(handle(fd), sa.get(), &sa.length) != 0) return "?";
    char text[INET6_ADDRSTRLEN] = "";
    if (sa.family() == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa.storage);
        InetNtopA(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sa.storage);
    InetNtopA(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

bool sendAll(int fd, std::string_view bytes, Deadline deadline, int stopFd, std::string& error) {
    while (!bytes.empty()) {
        const int chunk = bytes.size() < 65536 ? static_cast<int>(bytes.size()) : 65536;
        const int n = send(handle(fd), bytes.data(), chunk, 0);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        const int code = WSAGetLastError();
        if (n < 0 && !wouldBlock(code)) {
            error = "send: " + errorText(code);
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

// Appends what one recv delivers, at most 16384 bytes, and leaves earlier content of out in place,
// so a caller that wants only new bytes clears it first. The error text is set for Failed alone;
// the other results are left for the caller to word.
ReadResult receiveSome(int fd, std::string& out, Deadline deadline, int stopFd, std::string& error) {
    char buffer[16384];
    for (;;) {
        // Reading comes before waiting, so bytes that have already arrived are returned even when
        // the deadline has passed or a stop is signalled.
        const int n = recv(handle(fd), buffer, sizeof buffer, 0);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            return ReadResult::Data;
        }
        if (n == 0) return ReadResult::Closed;
        const int code = WSAGetLastError();
        if (!wouldBlock(code)) {
            error = "receive: " + errorText(code);
            return ReadResult::Failed;
        }
        WaitResult r = waitFor(fd, POLLIN, deadline, stopFd);
        if (r == WaitResult::TimedOut) return ReadResult::TimedOut;
        if (r == WaitResult::Stopped) return ReadResult::Stopped;
    }
}

}  // namespace xfr::test
