#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>  // SIOCOUTQ
#endif

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/native.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/socket_errors.h"
#include "platform/socket_address_system.h"

namespace xfr::platform::native {

namespace {

constexpr int32_t kNotSocket = NetError::kNotSocket;
constexpr int32_t kInvalidArgument = -10022;
constexpr int32_t kFamilyNotSupported = -10047;

// The socket numbers the library may hold: 0 is "none", and a descriptor is
// a non-negative int.
bool usable(SocketHandle socket) { return socket != 0 && socket <= static_cast<SocketHandle>(INT_MAX); }

// A blocking connect cut short by a signal goes on in the background: wait
// for it to finish and report how it ended.
int32_t finishInterruptedConnect(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return posix::lastSocketError();
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return posix::lastSocketError();
    return error == 0 ? 0 : posix::socketError(error);
}

}  // namespace

int32_t netStartup(char* description, size_t size) {
    static const char kDescription[] = "POSIX sockets";
    if (description != nullptr && size > 0) {
        const size_t length = sizeof(kDescription) - 1 < size - 1 ? sizeof(kDescription) - 1 : size - 1;
        memcpy(description, kDescription, length);
        description[length] = '\0';
    }
    return 0;
}

void netCleanup() {}

bool blockingCallInProgress() { return false; }

int32_t socketCreate(uint16_t family) {
    const int systemFamilyNumber = systemFamily(family);
    if (systemFamilyNumber < 0) return kFamilyNotSupported;
    const int fd = socket(systemFamilyNumber, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return posix::lastSocketError();
    if (systemFamilyNumber == AF_INET6) {
        // An IPv6 socket speaks IPv6 alone, as on Windows: an IPv4 peer is
        // never seen as a mapped address.
        const int only = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    const int kept = posix::keepOffZero(fd);
    if (kept < 0) return posix::lastSocketError();
    return kept;
}

// poll() instead of select(): no descriptor is ever out of an fd_set's range.
// The answers follow what select gives on Windows Sockets:
//   readable  (1): POLLIN (data, a pending connection, or the peer's FIN,
//                  after which recv gives 0), POLLHUP and POLLERR (a reset
//                  connection: recv fails and tells why);
//   writable  (2): POLLOUT, and POLLERR / POLLHUP, so that a wait for
//                  writability ends on a dead connection and the send that
//                  follows reports the error;
//   exception (3): POLLPRI (urgent data). Not POLLERR: on Windows Sockets a
//                  reset connection is readable (recv fails), not
//                  exceptional, and the reply reader relies on reading the
//                  failure. A failed non-blocking connect shows as readable
//                  with a pending error, which the zero-byte peek reports.
// POLLNVAL, a failing poll() and a number that cannot be a descriptor answer
// yes in every mode: the caller then treats the socket as dead.
// Unlike Windows Sockets, the system hands a reset's error to the first call
// that asks (recv, the zero-byte peek); later receives give 0, as after a FIN.
bool socketPoll(SocketHandle socket, int mode) {
    short wanted;
    switch (mode) {
        case 1: wanted = POLLIN | POLLHUP | POLLERR; break;
        case 2: wanted = POLLOUT | POLLERR | POLLHUP; break;
        case 3: wanted = POLLPRI; break;
        default: return false;
    }
    if (!usable(socket)) return true;
    pollfd entry{static_cast<int>(socket), static_cast<short>(POLLIN | POLLOUT | POLLPRI), 0};
    int ready;
    do {
        ready = poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return true;
    if ((entry.revents & POLLNVAL) != 0) return true;
    return (entry.revents & wanted) != 0;
}

bool socketWait(const SocketWaitEntry* entries, int count, uint32_t timeoutMs) {
    constexpr int kMaxEntries = 4;
    if (entries == nullptr || count <= 0) return false;
    if (count > kMaxEntries) count = kMaxEntries;
    pollfd set[kMaxEntries];
    for (int i = 0; i < count; ++i) {
        if (!usable(entries[i].socket)) return true;
        short wanted = POLLPRI;
        if (entries[i].mode == 1) wanted = POLLIN | POLLPRI;
        if (entries[i].mode == 2) wanted = POLLOUT;
        set[i] = pollfd{static_cast<int>(entries[i].socket), wanted, 0};
    }
    const int timeout =
        timeoutMs > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
    // An interruption ends the wait early; the caller polls and waits again.
    const int ready = poll(set, static_cast<nfds_t>(count), timeout);
    if (ready < 0) return errno != EINTR;
    return ready > 0;
}

int32_t socketUnsent(SocketHandle socket) {
    if (!usable(socket)) return -1;
#ifdef SIOCOUTQ
    int queued = 0;
    if (ioctl(static_cast<int>(socket), SIOCOUTQ, &queued) == 0 && queued >= 0) return queued;
#endif
    return -1;
}

int32_t socketSetSendTimeout(SocketHandle socket, uint32_t timeoutMs) {
    if (!usable(socket)) return kNotSocket;
    const timeval timeout{static_cast<time_t>(timeoutMs / 1000),
                          static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
    const int fd = static_cast<int>(socket);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        return posix::lastSocketError();
    }
    return 0;
}

int32_t socketClose(SocketHandle socket) {
    if (!usable(socket)) return kNotSocket;
    // Linux releases the descriptor even when close reports EINTR.
    if (close(static_cast<int>(socket)) != 0 && errno != EINTR) return posix::lastSocketError();
    return 0;
}

int32_t socketBind(SocketHandle socket, const SocketAddress& address) {
    if (!usable(socket)) return kNotSocket;
    // A port whose last connection is still in TIME_WAIT can be bound again,
    // as on Windows Sockets; a port another socket listens on still cannot.
    const int reuse = 1;
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_storage local;
    const int length = toSystem(address, local);
    if (length == 0) return kFamilyNotSupported;
    if (bind(static_cast<int>(socket), reinterpret_cast<const sockaddr*>(&local), static_cast<socklen_t>(length)) != 0) {
        return posix::lastSocketError();
    }
    return 0;
}

int32_t socketListen(SocketHandle socket, int backlog) {
    if (!usable(socket)) return kNotSocket;
    if (listen(static_cast<int>(socket), backlog) != 0) return posix::lastSocketError();
    return 0;
}

int32_t socketAccept(SocketHandle socket, SocketAddress& peer) {
    if (!usable(socket)) return kNotSocket;
    sockaddr_storage from{};
    int fd;
    do {
        socklen_t length = sizeof(from);
        // accept4 leaves the new socket blocking whatever the listener's mode.
        fd = accept4(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return posix::lastSocketError();
    const int kept = posix::keepOffZero(fd);
    if (kept < 0) return posix::lastSocketError();
    fromSystem(reinterpret_cast<const sockaddr*>(&from), peer);
    return kept;
}

int32_t socketConnect(SocketHandle socket, const SocketAddress& to) {
    if (!usable(socket)) return kNotSocket;
    sockaddr_storage remote;
    const int length = toSystem(to, remote);
    if (length == 0) return kFamilyNotSupported;
    const int fd = static_cast<int>(socket);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&remote), static_cast<socklen_t>(length)) == 0) return 0;
    if (errno == EINTR) return finishInterruptedConnect(fd);
    // EINPROGRESS maps to -10035: a non-blocking connect under way.
    return posix::lastSocketError();
}

int32_t socketSend(SocketHandle socket, const void* data, int32_t length) {
    if (!usable(socket)) return kNotSocket;
    if (length < 0) return kInvalidArgument;
    // A blocking send on Windows Sockets returns when everything is queued;
    // a signal can cut a POSIX send short, so the rest follows. A later
    // failure reports what was sent; the error shows on the next call.
    const auto* bytes = static_cast<const unsigned char*>(data);
    int32_t sent = 0;
    do {
        const ssize_t put = send(static_cast<int>(socket), bytes + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR) continue;
            return sent > 0 ? sent : posix::lastSocketError();
        }
        if (put == 0) break;
        sent += static_cast<int32_t>(put);
    } while (sent < length);
    return sent;
}

int32_t socketRecv(SocketHandle socket, void* buffer, int32_t length) {
    if (!usable(socket)) return kNotSocket;
    if (length < 0) return kInvalidArgument;
    ssize_t got;
    do {
        got = recv(static_cast<int>(socket), buffer, static_cast<size_t>(length), 0);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? posix::lastSocketError() : static_cast<int32_t>(got);
}

int32_t socketPeekNothing(SocketHandle socket) {
    if (!usable(socket)) return kNotSocket;
    char unused = 0;
    ssize_t got;
    do {
        got = recv(static_cast<int>(socket), &unused, 0, MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? posix::lastSocketError() : 0;
}

int32_t socketSetNonBlocking(SocketHandle socket, bool nonBlocking) {
    if (!usable(socket)) return kNotSocket;
    const int fd = static_cast<int>(socket);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return posix::lastSocketError();
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0) return posix::lastSocketError();
    return 0;
}

int32_t socketResetOnClose(SocketHandle socket) {
    if (!usable(socket)) return kNotSocket;
    const linger abortive{1, 0};
    if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) != 0) {
        return posix::lastSocketError();
    }
    return 0;
}

int32_t socketSetNoDelay(SocketHandle socket) {
    if (!usable(socket)) return kNotSocket;
    const int on = 1;
    if (setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        return posix::lastSocketError();
    }
    return 0;
}

int32_t socketConnectError(SocketHandle socket) {
    if (!usable(socket)) return kNotSocket;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return posix::lastSocketError();
    }
    return error == 0 ? 0 : posix::socketError(error);
}

int32_t socketLocalAddress(SocketHandle socket, SocketAddress& out) {
    if (!usable(socket)) return kNotSocket;
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return posix::lastSocketError();
    }
    fromSystem(reinterpret_cast<const sockaddr*>(&local), out);
    return 0;
}

}  // namespace xfr::platform::native
