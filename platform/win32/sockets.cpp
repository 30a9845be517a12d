// Windows Sockets over TCP, IPv4 and IPv6; the errors are WSAGetLastError's
// own numbers, negated.
#include <climits>
#include <cstring>

#include "platform/native.h"
#include "platform/win32/socket_errors.h"
#include "platform/win32/windows_api.h"
#include "platform/socket_address_system.h"

namespace xfr::platform::native {

namespace {

using win32::lastSocketError;

constexpr WORD kWinsockVersion = 0x0101;  // Windows Sockets 1.1
constexpr int32_t kNotSocket = NetError::kNotSocket;
constexpr int32_t kInvalidArgument = -10022;
constexpr int32_t kFamilyNotSupported = -10047;
constexpr int32_t kWouldBlock = NetError::kWouldBlock;

// 0 is "none" to the library and never a socket of the system.
bool usable(SocketHandle socket) { return socket != 0 && socket != static_cast<SocketHandle>(INVALID_SOCKET); }

SOCKET toSystem(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// A new socket as the library's number. Sockets are inheritable by default:
// a child process started by the application would keep the connection open
// after the library closed it. Handles above 32 bits do not occur in
// practice; one would be refused rather than cut.
int32_t adopt(SOCKET socket) {
    if (socket == INVALID_SOCKET) return lastSocketError();
    if (static_cast<uint64_t>(socket) > static_cast<uint64_t>(INT32_MAX)) {
        closesocket(socket);
        return NetError::kNoBuffers;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    return static_cast<int32_t>(socket);
}

// The family the socket was made with, or -1 when the system does not say.
int familyOf(SOCKET socket) {
    WSAPROTOCOL_INFOA info{};
    int length = sizeof info;
    if (getsockopt(socket, SOL_SOCKET, SO_PROTOCOL_INFOA, reinterpret_cast<char*>(&info), &length) != 0) return -1;
    return info.iAddressFamily;
}

// The error of a bind or connect that just failed. An address of the other
// family is reported as such whichever Windows Sockets runs: Wine answers
// WSAEOPNOTSUPP or WSAEINVAL there. Asked only after a failure.
int32_t addressError(SOCKET socket, const sockaddr_storage& address) {
    const int32_t error = lastSocketError();
    if (error == kWouldBlock) return error;
    const int family = familyOf(socket);
    return family >= 0 && family != address.ss_family ? kFamilyNotSupported : error;
}

}  // namespace

int32_t netStartup(char* description, size_t size) {
    WSADATA data{};
    const int error = WSAStartup(kWinsockVersion, &data);
    if (description != nullptr && size > 0) {
        const size_t have = error == 0 ? strnlen(data.szDescription, sizeof(data.szDescription)) : 0;
        const size_t length = have < size - 1 ? have : size - 1;
        memcpy(description, data.szDescription, length);
        description[length] = '\0';
    }
    return error;
}

void netCleanup() { WSACleanup(); }

bool blockingCallInProgress() { return WSAIsBlocking() != FALSE; }

int32_t socketCreate(uint16_t family) {
    const int systemFamilyNumber = systemFamily(family);
    if (systemFamilyNumber < 0) return kFamilyNotSupported;
    return adopt(socket(systemFamilyNumber, SOCK_STREAM, IPPROTO_TCP));
}

// One socket in the set of the mode asked and a zero time-out. A failing
// select (a socket the system does not know among them) leaves the set as
// it was: the answer is yes, and the caller treats the socket as dead.
// Windows Sockets reports a failed non-blocking connect among the exceptions,
// never as writable: the writable poll asks for both, so that a refused
// connect ends a wait for the connection at once, as a POSIX poll does.
bool socketPoll(SocketHandle socket, int mode) {
    if (mode < 1 || mode > 3) return false;
    if (!usable(socket)) return true;
    fd_set set, failed;
    FD_ZERO(&set);
    FD_SET(toSystem(socket), &set);
    FD_ZERO(&failed);
    FD_SET(toSystem(socket), &failed);
    timeval zero{0, 0};
    const int ready = select(0, mode == 1 ? &set : nullptr, mode == 2 ? &set : nullptr,
                             mode == 3 ? &set : mode == 2 ? &failed : nullptr, &zero);
    if (ready == SOCKET_ERROR) return true;
    return FD_ISSET(toSystem(socket), &set) != 0 ||
           (mode == 2 && FD_ISSET(toSystem(socket), &failed) != 0);
}

// The sockets in the sets of their modes, with the time-out. Every wait also
// ends on a pending exception: that is where Windows Sockets reports a
// non-blocking connect that failed.
bool socketWait(const SocketWaitEntry* entries, int count, uint32_t timeoutMs) {
    if (entries == nullptr || count <= 0) return false;
    fd_set readable;
    fd_set writable;
    fd_set exception;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&exception);
    for (int i = 0; i < count && i < FD_SETSIZE; ++i) {
        if (!usable(entries[i].socket)) return true;
        const SOCKET socket = toSystem(entries[i].socket);
        if (entries[i].mode == 1) FD_SET(socket, &readable);
        if (entries[i].mode == 2) FD_SET(socket, &writable);
        FD_SET(socket, &exception);
    }
    timeval timeout{static_cast<long>(timeoutMs / 1000),
                    static_cast<long>((timeoutMs % 1000) * 1000)};
    const int ready = select(0, &readable, &writable, &exception, &timeout);
    if (ready == SOCKET_ERROR) return true;
    return ready > 0;
}

// Windows Sockets does not tell how much of the send queue is still unsent.
int32_t socketUnsent(SocketHandle) { return -1; }

int32_t socketSetSendTimeout(SocketHandle socket, uint32_t timeoutMs) {
    if (!usable(socket)) return kNotSocket;
    const DWORD timeout = timeoutMs;
    if (setsockopt(toSystem(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout) != 0) {
        return lastSocketError();
    }
    return 0;
}

int32_t socketClose(SocketHandle socket) {
    if (!usable(socket)) return kNotSocket;
    return closesocket(toSystem(socket)) == 0 ? 0 : lastSocketError();
}

int32_t socketBind(SocketHandle socket, const SocketAddress& address) {
    if (!usable(socket)) return kNotSocket;
    sockaddr_storage local;
    const int length = toSystem(address, local);
    if (length == 0) return kFamilyNotSupported;
    if (bind(toSystem(socket), reinterpret_cast<const sockaddr*>(&local), length) != 0) {
        return addressError(toSystem(socket), local);
    }
    return 0;
}

int32_t socketListen(SocketHandle socket, int backlog) {
    if (!usable(socket)) return kNotSocket;
    return listen(toSystem(socket), backlog) == 0 ? 0 : lastSocketError();
}

int32_t socketAccept(SocketHandle socket, SocketAddress& peer) {
    if (!usable(socket)) return kNotSocket;
    sockaddr_storage from{};
    int length = sizeof(from);
    const int32_t accepted = adopt(accept(toSystem(socket), reinterpret_cast<sockaddr*>(&from), &length));
    if (accepted < 0) return accepted;
    // An accepted socket takes the listener's non-blocking mode; the library
    // expects it blocking.
    u_long blocking = 0;
    if (ioctlsocket(static_cast<SOCKET>(accepted), FIONBIO, &blocking) != 0) {
        const int32_t error = lastSocketError();
        closesocket(static_cast<SOCKET>(accepted));
        return error;
    }
    fromSystem(reinterpret_cast<const sockaddr*>(&from), peer);
    return accepted;
}

int32_t socketConnect(SocketHandle socket, const SocketAddress& to) {
    if (!usable(socket)) return kNotSocket;
    sockaddr_storage remote;
    const int length = toSystem(to, remote);
    if (length == 0) return kFamilyNotSupported;
    if (connect(toSystem(socket), reinterpret_cast<const sockaddr*>(&remote), length) == 0) return 0;
    // A non-blocking connect under way reports 10035 (would block).
    return addressError(toSystem(socket), remote);
}

int32_t socketSend(SocketHandle socket, const void* data, int32_t length) {
    if (!usable(socket)) return kNotSocket;
    if (length < 0) return kInvalidArgument;
    // A blocking send returns when everything is queued; a non-blocking one
    // may take part. A failure after some bytes reports what was sent; the
    // error shows on the next call.
    const char* bytes = static_cast<const char*>(data);
    int32_t sent = 0;
    while (sent < length) {
        const int put = send(toSystem(socket), bytes + sent, length - sent, 0);
        if (put == SOCKET_ERROR) return sent > 0 ? sent : lastSocketError();
        if (put == 0) break;
        sent += put;
    }
    return sent;
}

int32_t socketRecv(SocketHandle socket, void* buffer, int32_t length) {
    if (!usable(socket)) return kNotSocket;
    if (length < 0) return kInvalidArgument;
    const int got = recv(toSystem(socket), static_cast<char*>(buffer), length, 0);
    return got == SOCKET_ERROR ? lastSocketError() : got;
}

// A zero-byte receive on a blocking socket may wait for data to come, so it
// runs only once the socket is readable; before that the answer is what a
// non-blocking receive gives.
int32_t socketPeekNothing(SocketHandle socket) {
    if (!usable(socket)) return kNotSocket;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(toSystem(socket), &readable);
    timeval zero{0, 0};
    const int ready = select(0, &readable, nullptr, nullptr, &zero);
    if (ready == SOCKET_ERROR) return lastSocketError();
    if (ready == 0) return kWouldBlock;
    char unused = 0;
    return recv(toSystem(socket), &unused, 0, MSG_PEEK) == SOCKET_ERROR ? lastSocketError() : 0;
}

int32_t socketSetNonBlocking(SocketHandle socket, bool nonBlocking) {
    if (!usable(socket)) return kNotSocket;
    u_long argument = nonBlocking ? 1 : 0;
    return ioctlsocket(toSystem(socket), FIONBIO, &argument) == 0 ? 0 : lastSocketError();
}

int32_t socketResetOnClose(SocketHandle socket) {
    if (!usable(socket)) return kNotSocket;
    const linger abortive{1, 0};
    if (setsockopt(toSystem(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                   sizeof abortive) != 0) {
        return lastSocketError();
    }
    return 0;
}

int32_t socketSetNoDelay(SocketHandle socket) {
    if (!usable(socket)) return kNotSocket;
    const BOOL on = TRUE;
    if (setsockopt(toSystem(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        return lastSocketError();
    }
    return 0;
}

int32_t socketConnectError(SocketHandle socket) {
    if (!usable(socket)) return kNotSocket;
    int error = 0;
    int length = sizeof error;
    if (getsockopt(toSystem(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        return lastSocketError();
    }
    return error == 0 ? 0 : -error;
}

int32_t socketLocalAddress(SocketHandle socket, SocketAddress& out) {
    if (!usable(socket)) return kNotSocket;
    sockaddr_storage local{};
    int length = sizeof(local);
    if (getsockname(toSystem(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return lastSocketError();
    }
    fromSystem(reinterpret_cast<const sockaddr*>(&local), out);
    return 0;
}

}  // namespace xfr::platform::native
