// The system-call table and the public platform functions, which call
// through it. The same on every platform: the entries start as the natives
// of the platform directory the build picked.
#include "platform/native.h"

namespace xfr::platform {

namespace {

// In the order of the list, which is the order of the table's fields.
constexpr SystemCalls kNativeCalls = {
#define XFR_NATIVE_ENTRY(name) &native::name,
    XFR_SYSTEM_CALLS(XFR_NATIVE_ENTRY)
#undef XFR_NATIVE_ENTRY
};

}  // namespace

// Constant-initialised: the table is ready before any constructor runs.
SystemCalls systemCalls = kNativeCalls;

// Hands out the constant table, not the live one, so assigning it to systemCalls undoes replaced
// entries.
const SystemCalls& defaultSystemCalls() { return kNativeCalls; }

// ---- time -------------------------------------------------------------------

uint32_t tickCount() { return systemCalls.tickCount(); }
// The POSIX native yields the processor for 0; 1500 becomes 1 s plus 500000000 ns, resumed after
// signals.
void sleepMs(uint32_t milliseconds) { systemCalls.sleepMs(milliseconds); }
void localTime(LocalTime& out) { systemCalls.localTime(out); }

// ---- memory -------------------------------------------------------------------

MemoryHandle memoryAlloc(size_t bytes) { return systemCalls.memoryAlloc(bytes); }
// On POSIX the handle is the address itself, so the pointer stays valid until memoryFree, even
// after memoryUnlock.
void* memoryLock(MemoryHandle handle) { return systemCalls.memoryLock(handle); }
void memoryUnlock(MemoryHandle handle) { systemCalls.memoryUnlock(handle); }
void memoryFree(MemoryHandle handle) { systemCalls.memoryFree(handle); }

// ---- files --------------------------------------------------------------------

uint32_t currentDirectory(char* buffer, uint32_t size) {
    return systemCalls.currentDirectory(buffer, size);
}
FileHandle fileCreate(const char* path, int attributes) {
    return systemCalls.fileCreate(path, attributes);
}
FileHandle fileOpen(const char* path, int mode) { return systemCalls.fileOpen(path, mode); }
int32_t fileRead(FileHandle file, void* buffer, uint32_t count) {
    return systemCalls.fileRead(file, buffer, count);
}
int32_t fileWrite(FileHandle file, const void* buffer, uint32_t count) {
    return systemCalls.fileWrite(file, buffer, count);
}
int64_t fileSeek(FileHandle file, int64_t offset, int origin) {
    return systemCalls.fileSeek(file, offset, origin);
}
int32_t fileSetEnd(FileHandle file) { return systemCalls.fileSetEnd(file); }
int32_t fileClose(FileHandle file) { return systemCalls.fileClose(file); }
bool fileDelete(const char* path) { return systemCalls.fileDelete(path); }
FindHandle findFirst(const char* pattern, FindData& out) { return systemCalls.findFirst(pattern, out); }
bool findNext(FindHandle search, FindData& out) { return systemCalls.findNext(search, out); }
void findClose(FindHandle search) { systemCalls.findClose(search); }

// ---- user interface -----------------------------------------------------------

void messageBox(const char* caption, const char* text, uint32_t style) {
    systemCalls.messageBox(caption, text, style);
}

// ---- sockets ------------------------------------------------------------------

int32_t netStartup(char* description, size_t size) { return systemCalls.netStartup(description, size); }
void netCleanup() { systemCalls.netCleanup(); }
bool blockingCallInProgress() { return systemCalls.blockingCallInProgress(); }

int32_t socketCreate(uint16_t family) { return systemCalls.socketCreate(family); }
bool socketPoll(SocketHandle socket, int mode) { return systemCalls.socketPoll(socket, mode); }
bool socketWait(const SocketWaitEntry* entries, int count, uint32_t timeoutMs) {
    return systemCalls.socketWait(entries, count, timeoutMs);
}
int32_t socketUnsent(SocketHandle socket) { return systemCalls.socketUnsent(socket); }
int32_t socketSetSendTimeout(SocketHandle socket, uint32_t timeoutMs) {
    return systemCalls.socketSetSendTimeout(socket, timeoutMs);
}
int32_t socketClose(SocketHandle socket) { return systemCalls.socketClose(socket); }
int32_t socketBind(SocketHandle socket, const SocketAddress& local) {
    return systemCalls.socketBind(socket, local);
}
int32_t socketListen(SocketHandle socket, int backlog) { return systemCalls.socketListen(socket, backlog); }
int32_t socketAccept(SocketHandle socket, SocketAddress& peer) {
    return systemCalls.socketAccept(socket, peer);
}
int32_t socketConnect(SocketHandle socket, const SocketAddress& to) {
    return systemCalls.socketConnect(socket, to);
}
int32_t socketSend(SocketHandle socket, const void* data, int32_t length) {
    return systemCalls.socketSend(socket, data, length);
}
int32_t socketRecv(SocketHandle socket, void* buffer, int32_t length) {
    return systemCalls.socketRecv(socket, buffer, length);
}
int32_t socketPeekNothing(SocketHandle socket) { return systemCalls.socketPeekNothing(socket); }
int32_t socketSetNonBlocking(SocketHandle socket, bool nonBlocking) {
    return systemCalls.socketSetNonBlocking(socket, nonBlocking);
}
int32_t socketResetOnClose(SocketHandle socket) { return systemCalls.socketResetOnClose(socket); }
int32_t socketSetNoDelay(SocketHandle socket) { return systemCalls.socketSetNoDelay(socket); }
int32_t socketConnectError(SocketHandle socket) { return systemCalls.socketConnectError(socket); }
int32_t socketLocalAddress(SocketHandle socket, SocketAddress& out) {
    return systemCalls.socketLocalAddress(socket, out);
}

// ---- names --------------------------------------------------------------------

int32_t resolveHost(const char* name, uint16_t family, SocketAddress* addresses, int32_t maxAddresses) {
    return systemCalls.resolveHost(name, family, addresses, maxAddresses);
}
int32_t resolveIPv4(const char* name, uint32_t* addresses, int32_t maxAddresses) {
    if (addresses == nullptr || maxAddresses <= 0) return -10022;  // as the resolver answers
    SocketAddress found[8];
    const int32_t limit = maxAddresses < 8 ? maxAddresses : 8;
    const int32_t count = resolveHost(name, kAddressFamilyInet, found, limit);
    // A replaced resolver may answer more than it was given room for.
    const int32_t kept = count < limit ? count : limit;
    for (int32_t i = 0; i < kept; ++i) addresses[i] = found[i].address;
    return count < 0 ? count : kept;
}
int32_t localHostName(char* buffer, int32_t size) { return systemCalls.localHostName(buffer, size); }

}  // namespace xfr::platform
