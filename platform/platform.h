// The operating-system services the library uses, and nothing else of the OS.
//
// Every other directory reaches the system only through this header. Each
// platform implements it in platform/<name>/ with the same file names
// (time.cpp, files.cpp, sockets.cpp, ...); the build picks one directory.
// The calls into the system are defined there as the natives of
// platform/native.h; platform/system_calls.cpp defines the functions below
// once for all platforms, each a call through the table at the end of this
// header.
//
// Conventions:
// - Socket results are the platform's own numbers for the Windows Sockets
//   error codes, negated: a refused connect is -10061 on every platform.
// - Handles are never 0: 0 means "none" for sockets and files everywhere.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/network_errors.h"  // NetError: the codes socket calls return
#include "platform_traits.h"  // kDirSeparator, kPlatformName: per platform

namespace xfr::platform {

// ---- time -------------------------------------------------------------------

// Milliseconds since an arbitrary start, wrapping at 2^32.
uint32_t tickCount();
// Suspends the thread; 0 only gives up the rest of the time slice.
void sleepMs(uint32_t milliseconds);

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};
// The first call in a process may obtain memory (the system loads its
// time-zone data then); xfrAttach makes that call, so that no operation does.
void localTime(LocalTime& out);

// ---- the process-wide lock ----------------------------------------------------

// A recursive mutual-exclusion lock with critical-section semantics.
class CriticalSection {
public:
    void create();
    void enter();
    void leave();
    void destroy();

private:
    alignas(16) unsigned char storage_[64];
};

// ---- memory -------------------------------------------------------------------

using MemoryHandle = uintptr_t;  // 0 = none

// Zero-filled memory that keeps its address until freed.
MemoryHandle memoryAlloc(size_t bytes);
void* memoryLock(MemoryHandle handle);
void memoryUnlock(MemoryHandle handle);
void memoryFree(MemoryHandle handle);

// ---- files --------------------------------------------------------------------

using FileHandle = int32_t;  // > 0 when open; negative on failure

constexpr int kOpenRead = 0;        // access part of an open mode
constexpr int kOpenWrite = 1;
constexpr int kOpenReadWrite = 2;
constexpr int kShareDenyWrite = 0x20;  // sharing part; advisory where unsupported
constexpr int kOpenNoFollow = 0x100;   // a symbolic link (a reparse point) is refused
constexpr int kAttributeHidden = 2;
// Beside the attributes of fileCreate:
constexpr int kCreateKeepContents = 0x100;  // an existing file is opened as it is, not emptied
constexpr int kCreateExclusive = 0x200;     // an existing name fails the create
constexpr int kCreateNoFollow = 0x400;      // a symbolic link (a reparse point) is refused

// Length of the current directory (no separator appended), 0 on failure.
uint32_t currentDirectory(char* buffer, uint32_t size);
// Creates the file, or empties an existing one, for writing; attributes
// plus the kCreate... bits.
FileHandle fileCreate(const char* path, int attributes);
// Opens an existing file; mode is an access value plus sharing bits.
FileHandle fileOpen(const char* path, int mode);
// Bytes read or written, or -1.
int32_t fileRead(FileHandle file, void* buffer, uint32_t count);
int32_t fileWrite(FileHandle file, const void* buffer, uint32_t count);
constexpr int kSeekSet = 0, kSeekCurrent = 1, kSeekEnd = 2;
// The new position, or -1.
int64_t fileSeek(FileHandle file, int64_t offset, int origin);
// Ends the file at its current position (what lies behind it goes); 0 on
// success, also for a file that has no end to set (a device, a pipe), -1 on
// failure.
int32_t fileSetEnd(FileHandle file);
// 0 on success, -1 on failure.
int32_t fileClose(FileHandle file);
bool fileDelete(const char* path);

// Directory search over "directory<sep>*.*" (every entry of the directory).
// It takes no memory from the heap; at most 32 searches (one per channel)
// are open at once, and a further one does not start.
struct FindData {
    char name[260];
    bool isDirectory;
};
using FindHandle = uintptr_t;  // 0 = the search could not start
FindHandle findFirst(const char* pattern, FindData& out);
bool findNext(FindHandle search, FindData& out);
void findClose(FindHandle search);

// ---- user interface -----------------------------------------------------------

// Shows a text to the user; returns when it has been acknowledged.
void messageBox(const char* caption, const char* text, uint32_t style);

// ---- sockets (TCP over IPv4 and IPv6) ------------------------------------------------

using SocketHandle = uint32_t;  // 0 = none

// A socket address of either family, with its port. The family numbers are
// those of Windows Sockets on every system.
struct SocketAddress {
    uint16_t family;       // kAddressFamilyInet or kAddressFamilyInet6; 0 = none
    uint16_t port;
    uint32_t address;      // IPv4, host byte order
    uint8_t address6[16];  // IPv6, network byte order
    uint32_t scope;        // IPv6: the interface of a link-local address
};
constexpr uint16_t kAddressFamilyInet = 2;
constexpr uint16_t kAddressFamilyInet6 = 23;

inline SocketAddress inetAddress(uint32_t address, uint16_t port) {
    SocketAddress out{};
    out.family = kAddressFamilyInet;
    out.port = port;
    out.address = address;
    return out;
}

// Starts the socket layer; 0, or the positive error number. Fills description.
int32_t netStartup(char* description, size_t size);
void netCleanup();
// Windows Sockets 1.1 could report a blocking call in progress; the library
// never makes one, so this is false unless a platform says otherwise.
bool blockingCallInProgress();

// A new stream socket of the family (> 0) or a negated error.
int32_t socketCreate(uint16_t family = kAddressFamilyInet);
// Readiness with a zero time-out: mode 1 readable, 2 writable, 3 exception.
// A socket the system does not know answers yes in every mode.
bool socketPoll(SocketHandle socket, int mode);
// Sleeps until one of the sockets is ready in its mode (1 readable, 2
// writable, 3 exception; a pending exception or error ends any wait) or
// timeoutMs has passed. True when one is ready, or when one cannot be
// polled (the caller's zero-time-out poll then finds out); false on time-out
// or interruption. Reads and writes nothing.
struct SocketWaitEntry {
    SocketHandle socket;
    int mode;
};
bool socketWait(const SocketWaitEntry* entries, int count, uint32_t timeoutMs);
// Bytes still waiting in the socket's send queue (sent, not yet acknowledged
// by the peer), or -1 where the platform cannot tell.
int32_t socketUnsent(SocketHandle socket);
// Bounds every later blocking send on the socket: one that cannot queue all
// its bytes within timeoutMs returns what it sent, or -10035 if nothing.
// 0, or a negated error.
int32_t socketSetSendTimeout(SocketHandle socket, uint32_t timeoutMs);
int32_t socketClose(SocketHandle socket);
// Binds to the address of the socket's family (address 0 / :: for any) and port.
int32_t socketBind(SocketHandle socket, const SocketAddress& local);
inline int32_t socketBindInet(SocketHandle socket, uint32_t address, uint16_t port) {
    return socketBind(socket, inetAddress(address, port));
}
int32_t socketListen(SocketHandle socket, int backlog);
// The accepted socket (> 0) with its peer, or a negated error.
int32_t socketAccept(SocketHandle socket, SocketAddress& peer);
// 0, or a negated error; -10035 while a non-blocking connect is under way.
int32_t socketConnect(SocketHandle socket, const SocketAddress& to);
// Bytes sent (never raising a signal), or a negated error.
int32_t socketSend(SocketHandle socket, const void* data, int32_t length);
// Bytes received, 0 when the peer closed, or a negated error.
int32_t socketRecv(SocketHandle socket, void* buffer, int32_t length);
// A receive of zero bytes that leaves data queued: 0, or a negated error.
int32_t socketPeekNothing(SocketHandle socket);
int32_t socketSetNonBlocking(SocketHandle socket, bool nonBlocking);
// Makes the socket's close abortive (a linger time of 0): the connection is
// reset, and bytes not yet sent are dropped, instead of an orderly close
// that the peer takes for the end of the data. 0, or a negated error.
int32_t socketResetOnClose(SocketHandle socket);
// Sends small segments at once (no Nagle delay behind unacknowledged data):
// the last part of a transfer leaves without waiting for an acknowledgement.
// 0, or a negated error.
int32_t socketSetNoDelay(SocketHandle socket);
// How a non-blocking connect ended: 0 (connected, or still under way), or
// its negated error, e.g. -10061 when it was refused.
int32_t socketConnectError(SocketHandle socket);
int32_t socketLocalAddress(SocketHandle socket, SocketAddress& out);

// The addresses of a host name (or of an address literal of either family),
// in the resolver's order, each once, ports 0: family 0 asks for both
// families, kAddressFamilyInet or kAddressFamilyInet6 for one. The count (1
// or more), or a negated error (-11001 for an unknown host, -11004 for a
// name with no address of the family). Safe to call from several threads at once.
int32_t resolveHost(const char* name, uint16_t family, SocketAddress* addresses, int32_t maxAddresses);
// The IPv4 addresses alone, host byte order.
int32_t resolveIPv4(const char* name, uint32_t* addresses, int32_t maxAddresses);
// 0, or a negated error.
int32_t localHostName(char* buffer, int32_t size);

// ---- formatting -----------------------------------------------------------------

// printf-style formatting cut at 1024 characters and at size - 1; returns the
// length written. The formats are those quoted throughout the library.
int32_t formatText(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int32_t formatTextV(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// ---- the system-call seam ----------------------------------------------------------

// Every function above that reaches the system goes through one table,
// systemCalls, whose entries start as the platform's own implementations.
// Tests replace single entries to reach failure paths that a healthy
// machine never shows: a socket that cannot be created, a send that moves
// part of its bytes, an interrupted call, a full disk, an unknown host, the
// tick count just before its wrap. The lock and the formatter stay out:
// neither asks the system for anything that can fail.
//
// The list names the entries in the table's order; each entry has the type
// of the function of the same name, so the two cannot drift apart.
#define XFR_SYSTEM_CALLS(X)                                                                     \
    X(tickCount) X(sleepMs) X(localTime)                                                        \
    X(memoryAlloc) X(memoryLock) X(memoryUnlock) X(memoryFree)                                  \
    X(currentDirectory) X(fileCreate) X(fileOpen) X(fileRead) X(fileWrite) X(fileSeek)          \
    X(fileSetEnd) X(fileClose) X(fileDelete) X(findFirst) X(findNext) X(findClose)                            \
    X(messageBox)                                                                               \
    X(netStartup) X(netCleanup) X(blockingCallInProgress)                                       \
    X(socketCreate) X(socketPoll) X(socketWait) X(socketUnsent) X(socketSetSendTimeout)        \
    X(socketClose) X(socketBind) X(socketListen) X(socketAccept)                                \
    X(socketConnect) X(socketSend) X(socketRecv) X(socketPeekNothing) X(socketSetNonBlocking)   \
    X(socketResetOnClose) X(socketSetNoDelay) X(socketConnectError) X(socketLocalAddress)                           \
    X(resolveHost) X(localHostName)

struct SystemCalls {
#define XFR_SYSTEM_CALL_ENTRY(name) decltype(&xfr::platform::name) name;
    XFR_SYSTEM_CALLS(XFR_SYSTEM_CALL_ENTRY)
#undef XFR_SYSTEM_CALL_ENTRY
};

// The table in use. Only tests change it, and only while no other thread
// calls into the library.
extern SystemCalls systemCalls;
// The platform's own implementations, for restoring the table and for a
// replacement that passes calls on to the system.
const SystemCalls& defaultSystemCalls();

}  // namespace xfr::platform
