// The fake FTP server and fake clock of fake_peer.h.
#include "fake_peer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace xfrfuzz {

// Plays the server, the network, the clock and the local files for a transfer library by standing
// in for its system calls. Everything lives in one static peer, which start() resets and wires
// into the call table; the script fields are filled in after that. Bytes the library sends gather
// in a socket until they form a command line, and each line releases the next scripted reply into
// the buffer that receives read from. Connects and accepts hand out scripted data connections, and
// closing one lets a held-back final reply through. Almost every entry goes through p(), which
// counts the call so that an endless loop ends in a failure.
FakePeer& FakePeer::instance() {
    static FakePeer peer;
    return peer;
}

// The peer is reset by assignment, in place, so references from an earlier instance() call stay
// valid while script, records, sockets, files and clock all go back to their defaults. Script
// fields must therefore be set after this call, not before.
FakePeer& FakePeer::start() {
    FakePeer& peer = instance();
    peer = FakePeer{};
    install();
    return peer;
}

int FakePeer::openSockets() const {
    int count = 0;
    for (const FakeSocket& socket : sockets_) count += socket.open ? 1 : 0;
    return count;
}

int FakePeer::openFiles() const {
    int count = 0;
    for (const FakeFile& file : files_) count += file.open ? 1 : 0;
    return count;
}

// Exactly callBudget calls pass and the next one fails: with the default, call 2000001 ends the
// run.
void FakePeer::spend() {
    if (++calls > callBudget) {
        fail(__FILE__, __LINE__, "hang: the system-call budget is spent (" + std::to_string(calls) +
                                     " calls, now " + std::to_string(now) + ")");
    }
}

// A handle is kFirstSocket plus the index in sockets_, so 102 is the third socket created. Entries
// are never removed, so a closed handle is not given out again and yields null here. The pointer
// holds only until the next push_back on sockets_, which may move the elements.
FakeSocket* FakePeer::socketOf(SocketHandle handle) {
    // The lower bound is tested first, because the subtraction is meaningless for a handle below
    // kFirstSocket.
    if (handle < kFirstSocket || handle - kFirstSocket >= sockets_.size()) return nullptr;
    FakeSocket& socket = sockets_[handle - kFirstSocket];
    return socket.open ? &socket : nullptr;
}

// Same scheme as socketOf, counted from kFirstFile; the pointer is good until newFile adds an
// entry.
FakeFile* FakePeer::fileOf(FileHandle handle) {
    if (handle < kFirstFile || static_cast<size_t>(handle - kFirstFile) >= files_.size()) return nullptr;
    FakeFile& file = files_[static_cast<size_t>(handle - kFirstFile)];
    return file.open ? &file : nullptr;
}

// At most one socket matches, since socketConnect makes a control socket only when this returns
// null.
FakeSocket* FakePeer::controlSocket() {
    for (FakeSocket& socket : sockets_) {
        if (socket.open && socket.kind == FakeSocket::Kind::Control) return &socket;
    }
    return nullptr;
}

// A reply "150 a<mark>226 b" puts "150 a" in the control input now and keeps "226 b" in afterData_
// until socketClose ends a data connection. Without a mark, find gives npos and substr takes the
// whole reply. Once the script has run out, further commands get no reply text.
void FakePeer::releaseReply(FakeSocket& control) {
    if (nextReply < replies.size()) {
        const std::string& reply = replies[nextReply++];
        const size_t mark = reply.find(kAfterData);
        control.in += reply.substr(0, mark);
        if (mark != std::string::npos) afterData_ += reply.substr(mark + 1);
    }
    // Also true right after the last reply is queued; the reader still gets those bytes first,
    // because socketRecv looks at peerDone only when the input is drained.
    if (nextReply >= replies.size() && closeAtScriptEnd) control.peerDone = true;
}

// Takes the next script index for this connection and records what it was given. An index past the
// end of data gives an empty connection that closes in order at once, since the missing reset and
// stall entries count as false.
void FakePeer::fillData(FakeSocket& socket) {
    socket.kind = FakeSocket::Kind::Data;
    socket.connected = true;
    const size_t index = nextData++;
    if (index < data.size()) socket.in = data[index];
    socket.reset = index < dataResets.size() && dataResets[index];
    // A stalled connection never counts as done, so after its bytes the reader keeps getting
    // kWouldBlock instead of an end.
    socket.peerDone = !(index < dataStalls.size() && dataStalls[index]);
    dataGiven.push_back(socket.in);
    resetGiven.push_back(socket.reset);
}

// Compares just the first four characters, in upper case, so "LIST" and "LIST -a" both match and a
// shorter line does not.
bool FakePeer::opensData(const std::string& line) {
    for (const char* verb : {"RETR", "LIST", "NLST", "MLSD", "STOR", "APPE"}) {
        if (line.compare(0, 4, verb) == 0) return true;
    }
    return false;
}

// Handles every complete line in the buffer, so two commands in one send get two replies, while an
// unfinished line waits in `out` for the next send.
void FakePeer::takeCommands(FakeSocket& control) {
    size_t end;
    while ((end = control.out.find('\n')) != std::string::npos) {
        std::string line = control.out.substr(0, end);
        control.out.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        commands.push_back(line);
        // In active mode the server's connection becomes acceptable as soon as the command is
        // read. With passive transfers there is no listener and the loop changes nothing.
        if (opensData(line) && !neverConnects) {
            for (FakeSocket& socket : sockets_) {
                if (socket.open && socket.kind == FakeSocket::Kind::Listener) socket.acceptReady = true;
            }
        }
        releaseReply(control);
    }
}

// Entry point for the table functions: fetches the peer and charges one call to the budget.
FakePeer& FakePeer::p() {
    FakePeer& peer = instance();
    peer.spend();
    return peer;
}

uint32_t FakePeer::tickCount() {
    FakePeer& peer = p();
    // Microseconds are kept apart from `now` so that small steps add up: ten looks at the clock
    // make one millisecond.
    peer.micros_ += 100;
    peer.now = kStartTick + static_cast<uint32_t>(peer.micros_ / 1000);
    return peer.now;
}

void FakePeer::sleepMs(uint32_t milliseconds) {
    FakePeer& peer = p();
    // The 64-bit product keeps long sleeps from wrapping; in 32 bits anything above 4294967 ms
    // would.
    peer.micros_ += milliseconds == 0 ? 250 : uint64_t{milliseconds} * 1000;
    peer.now = kStartTick + static_cast<uint32_t>(peer.micros_ / 1000);
}

int32_t FakePeer::socketCreate(uint16_t) {
    FakePeer& peer = p();
    FakeSocket socket;
    socket.kind = FakeSocket::Kind::Fresh;
    socket.open = true;
    peer.sockets_.push_back(socket);
    return static_cast<int32_t>(kFirstSocket + peer.sockets_.size() - 1);
}

// Mode 1 asks for readable and mode 2 for writable; other modes are never ready.
bool FakePeer::socketPoll(SocketHandle handle, int mode) {
    FakePeer& peer = p();
    FakeSocket* socket = peer.socketOf(handle);
    if (socket == nullptr) return true;  // as the system answers for an unknown socket
    switch (mode) {
        case 1:
            if (socket->kind == FakeSocket::Kind::Listener) return socket->acceptReady;
            // An ended connection counts as readable even with no bytes left, so that the caller
            // goes on to receive and learns of the close or reset.
            return socket->at < socket->in.size() || socket->peerDone;
        case 2:
            // The stall is counted in commands already received: with controlStallAfter at 2, the
            // control socket stops being writable once the second line is in.
            if (socket->kind == FakeSocket::Kind::Control && peer.commands.size() >= peer.controlStallAfter) {
                return false;
            }
            if (socket->kind == FakeSocket::Kind::Data && peer.dataUnwritable) return false;
            return socket->connected;
        default: return false;
    }
}

// Nothing happens on the peer's side between calls, so there is no need to poll in steps: it looks
// once, sleeps the whole timeout and looks again. Each poll and the sleep are charged to the
// budget as well.
bool FakePeer::socketWait(const xfr::platform::SocketWaitEntry* entries, int count, uint32_t timeoutMs) {
    FakePeer& peer = p();
    auto ready = [&] {
        for (int i = 0; i < count; ++i) {
            if (peer.socketOf(entries[i].socket) == nullptr) return true;  // cannot be polled
            if (socketPoll(entries[i].socket, entries[i].mode)) return true;
        }
        return false;
    };
    if (ready()) return true;
    sleepMs(timeoutMs);
    return ready();
}

int32_t FakePeer::socketUnsent(SocketHandle handle) {
    FakePeer& peer = p();
    const FakeSocket* socket = peer.socketOf(handle);
    if (socket == nullptr) return -1;
    return socket->kind == FakeSocket::Kind::Data && peer.dataUnwritable ? 4096 : 0;
}

int32_t FakePeer::socketSetSendTimeout(SocketHandle handle, uint32_t) {
    return p().socketOf(handle) != nullptr ? 0 : NetError::kNotSocket;
}

// The entry stays in sockets_ marked closed, so closing the same handle again finds nothing and is
// counted in doubleCloses, as is a handle that never existed.
int32_t FakePeer::socketClose(SocketHandle handle) {
    FakePeer& peer = p();
    FakeSocket* socket = peer.socketOf(handle);
    if (socket == nullptr) {
        ++peer.doubleCloses;
        return NetError::kNotSocket;
    }
    socket->open = false;
    // The server's final reply of a transfer, once the data connection is over.
    if (socket->kind == FakeSocket::Kind::Data) {
        // Without an open control socket the held reply is dropped, as afterData_ is cleared
        // either way, and cannot leak into a later transfer.
        if (FakeSocket* control = peer.controlSocket()) control->in += peer.afterData_;
        peer.afterData_.clear();
    }
    return 0;
}

int32_t FakePeer::socketBind(SocketHandle handle, const SocketAddress&) {
    return p().socketOf(handle) != nullptr ? 0 : NetError::kNotSocket;
}

int32_t FakePeer::socketListen(SocketHandle handle, int) {
    FakeSocket* socket = p().socketOf(handle);
    if (socket == nullptr) return NetError::kNotSocket;
    // From here on readability means a waiting connection, not bytes, and takeCommands can mark
    // this socket ready.
    socket->kind = FakeSocket::Kind::Listener;
    return 0;
}

// Needs a transfer command to have set acceptReady, and uses up that one connection. With
// foreignDataPeer set, the first accept comes from another address and the next from the server.
int32_t FakePeer::socketAccept(SocketHandle handle, SocketAddress& peerAddress) {
    FakePeer& peer = p();
    FakeSocket* listener = peer.socketOf(handle);
    if (listener == nullptr || !listener->acceptReady) return NetError::kWouldBlock;
    listener->acceptReady = false;
    peerAddress = SocketAddress{};
    peerAddress.family = xfr::platform::kAddressFamilyInet;
    peerAddress.port = 20;
    peerAddress.address = peer.foreignDataPeer ? 0x0A000001 : kPeerAddress;
    if (peer.foreignDataPeer) peer.foreignDataPeer = false;  // the server's own comes next
    FakeSocket socket;
    socket.open = true;
    peer.fillData(socket);
    // The foreign connection must not use up a script entry, so everything fillData counted and
    // recorded is undone: nextData goes from 1 back to 0 and the server's own connection then gets
    // data[0]. The listener is made ready again for it.
    if (peerAddress.address != kPeerAddress) {
        socket.in.clear();
        --peer.nextData;
        peer.dataGiven.pop_back();
        peer.resetGiven.pop_back();
        listener->acceptReady = true;
    }
    // Comes last, because growing sockets_ may invalidate `listener`.
    peer.sockets_.push_back(socket);
    return static_cast<int32_t>(kFirstSocket + peer.sockets_.size() - 1);
}

// The first connect to kControlPort opens the control connection; while that is open, any other
// connect is a data connection, whatever its port.
int32_t FakePeer::socketConnect(SocketHandle handle, const SocketAddress& to) {
    FakePeer& peer = p();
    FakeSocket* socket = peer.socketOf(handle);
    if (socket == nullptr) return NetError::kNotSocket;
    if (to.port == kControlPort && peer.controlSocket() == nullptr) {
        if (peer.refuseControlConnect) return NetError::kConnectionRefused;
        socket->kind = FakeSocket::Kind::Control;
        socket->connected = true;
        peer.releaseReply(*socket);
        // The connection is in fact complete already. A non-blocking caller is told to wait, then
        // finds the socket writable at once and socketConnectError returning 0.
        return socket->nonBlocking ? NetError::kWouldBlock : 0;
    }
    // Recorded before the refusal, so refused attempts show up as well.
    peer.dataConnectPorts.push_back(to.port);
    if (peer.refuseDataConnect) return NetError::kConnectionRefused;
    peer.fillData(*socket);
    return socket->nonBlocking ? NetError::kWouldBlock : 0;
}

int32_t FakePeer::socketSend(SocketHandle handle, const void* bytes, int32_t length) {
    FakePeer& peer = p();
    FakeSocket* socket = peer.socketOf(handle);
    if (socket == nullptr || !socket->connected) return NetError::kNotConnected;
    if (length <= 0) return 0;
    if (socket->kind == FakeSocket::Kind::Data) {
        if (peer.failDataSend) return NetError::kConnectionReset;
        // The limit is checked before appending, so the last block may go past kUploadMax. Later
        // bytes are reported as sent but not kept, which bounds memory.
        if (peer.uploaded.size() < kUploadMax) {
            peer.uploaded.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
        }
        return length;
    }
    socket->out.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
    if (socket->kind == FakeSocket::Kind::Control) peer.takeCommands(*socket);
    return length;
}

// Bytes come first, and the end of the connection is reported only when all have been read:
// kWouldBlock while the peer may send more, then a reset or 0 for an orderly close.
int32_t FakePeer::socketRecv(SocketHandle handle, void* buffer, int32_t length) {
    FakePeer& peer = p();
    FakeSocket* socket = peer.socketOf(handle);
    if (socket == nullptr) return NetError::kNotSocket;
    if (length <= 0) return 0;
    if (socket->at == socket->in.size()) {
        if (!socket->peerDone) return NetError::kWouldBlock;
        return socket->reset ? NetError::kConnectionReset : 0;
    }
    size_t chunk = static_cast<size_t>(length);
    if (socket->kind == FakeSocket::Kind::Data && !peer.dataPieces.empty()) {
        // Sizes are used in a cycle: pieces 5 and 2 give at most 5, 2, 5, 2 bytes. The counter
        // runs on across data connections.
        const size_t piece = peer.dataPieces[peer.pieces_++ % peer.dataPieces.size()];
        if (piece < chunk) chunk = piece;
    } else if (peer.chunkPattern != 0) {
        // With chunkPattern 3 the limits run 1, 2, 3, 1 and so on, since % binds tighter than +.
        // All sockets share the counter.
        const size_t piece = 1 + peer.chunks_++ % peer.chunkPattern;
        if (piece < chunk) chunk = piece;
    }
    if (socket->in.size() - socket->at < chunk) chunk = socket->in.size() - socket->at;
    std::memcpy(buffer, socket->in.data() + socket->at, chunk);
    // Read bytes stay in `in` and only the position moves, so later replies can simply be
    // appended.
    socket->at += chunk;
    return static_cast<int32_t>(chunk);
}

// Shows a reset only after the scripted bytes are read; an orderly close gives 0, the same as a
// live connection.
int32_t FakePeer::socketPeekNothing(SocketHandle handle) {
    FakeSocket* socket = p().socketOf(handle);
    if (socket == nullptr) return NetError::kNotSocket;
    const bool drained = socket->at == socket->in.size();
    return drained && socket->peerDone && socket->reset ? NetError::kConnectionReset : 0;
}

int32_t FakePeer::socketSetNonBlocking(SocketHandle handle, bool nonBlocking) {
    FakeSocket* socket = p().socketOf(handle);
    if (socket == nullptr) return NetError::kNotSocket;
    socket->nonBlocking = nonBlocking;
    return 0;
}

int32_t FakePeer::socketConnectError(SocketHandle handle) {
    return p().socketOf(handle) != nullptr ? 0 : NetError::kNotSocket;
}

int32_t FakePeer::socketLocalAddress(SocketHandle handle, SocketAddress& out) {
    if (p().socketOf(handle) == nullptr) return NetError::kNotSocket;
    out = SocketAddress{};
    out.family = xfr::platform::kAddressFamilyInet;
    out.port = 40000;
    out.address = kPeerAddress;
    return 0;
}

// Any host name resolves to the fake peer. The bare p() is there to charge the call.
int32_t FakePeer::resolveHost(const char*, uint16_t, SocketAddress* addresses, int32_t maxAddresses) {
    p();
    if (maxAddresses < 1) return NetError::kHostNotFound;
    addresses[0] = xfr::platform::inetAddress(kPeerAddress, 0);
    return 1;
}

int32_t FakePeer::localHostName(char* buffer, int32_t size) {
    p();
    if (size < 1) return NetError::kInvalidArgument;
    std::strncpy(buffer, "fuzzhost", static_cast<size_t>(size));
    return 0;
}

// Uses instance() rather than p(), because the calling entry has already been charged.
FileHandle FakePeer::newFile(bool forReading, std::string content) {
    FakePeer& peer = instance();
    FakeFile file;
    file.open = true;
    file.forReading = forReading;
    file.content = std::move(content);
    peer.files_.push_back(file);
    return static_cast<FileHandle>(kFirstFile + peer.files_.size() - 1);
}

bool FakePeer::real(const char* path) {
    return std::strstr(path, kRealLog) != nullptr;
}

// Handles from 1 to 499 are passed on to the real system; the fake ones start at kFirstFile.
bool FakePeer::real(FileHandle handle) {
    return handle > 0 && handle < kFirstFile;
}

FileHandle FakePeer::fileCreate(const char* path, int attributes) {
    p();
    if (real(path)) return xfr::platform::defaultSystemCalls().fileCreate(path, attributes);
    return newFile(false, "");
}

// The path is ignored: each open gets its own copy of uploadSource, read from the start.
FileHandle FakePeer::fileOpen(const char*, int mode) {
    FakePeer& peer = p();
    return newFile((mode & 3) == xfr::platform::kOpenRead, peer.uploadSource);
}

int32_t FakePeer::fileRead(FileHandle handle, void* buffer, uint32_t count) {
    FakePeer& peer = p();
    FakeFile* file = peer.fileOf(handle);
    if (file == nullptr || peer.failFileRead) return -1;
    // Cannot go below zero, because reads stop at the end and fileSeek keeps the position within
    // the content.
    const size_t left = file->content.size() - file->position;
    const size_t n = count < left ? count : left;
    std::memcpy(buffer, file->content.data() + file->position, n);
    file->position += n;
    return static_cast<int32_t>(n);
}

int32_t FakePeer::fileWrite(FileHandle handle, const void* buffer, uint32_t count) {
    FakePeer& peer = p();
    if (real(handle)) return xfr::platform::defaultSystemCalls().fileWrite(handle, buffer, count);
    FakeFile* file = peer.fileOf(handle);
    if (file == nullptr || file->forReading || peer.failFileWrite) return -1;
    // Overwrites what lies under the block and grows the file past the end: "abcd" at position 2
    // with "XYZ" becomes "abXYZ". The position must not exceed the size, or replace throws.
    file->content.replace(file->position, count, static_cast<const char*>(buffer), count);
    file->position += count;
    return static_cast<int32_t>(count);
}

int64_t FakePeer::fileSeek(FileHandle handle, int64_t offset, int origin) {
    FakePeer& peer = p();
    FakeFile* file = peer.fileOf(handle);
    if (file == nullptr) return -1;
    int64_t base = origin == xfr::platform::kSeekEnd       ? static_cast<int64_t>(file->content.size())
                   : origin == xfr::platform::kSeekCurrent ? static_cast<int64_t>(file->position)
                                                           : 0;
    const int64_t to = base + offset;
    // Seeking exactly to the end is allowed, beyond it is not, so a fake file never has a gap.
    if (to < 0 || to > static_cast<int64_t>(file->content.size())) return -1;
    file->position = static_cast<size_t>(to);
    return to;
}

int32_t FakePeer::fileSetEnd(FileHandle handle) {
    FakePeer& peer = p();
    if (real(handle)) return xfr::platform::defaultSystemCalls().fileSetEnd(handle);
    return peer.fileOf(handle) != nullptr ? 0 : -1;
}

int32_t FakePeer::fileClose(FileHandle handle) {
    FakePeer& peer = p();
    if (real(handle)) return xfr::platform::defaultSystemCalls().fileClose(handle);
    FakeFile* file = peer.fileOf(handle);
    if (file == nullptr) return -1;
    file->open = false;
    // Contents are kept at close, so `created` follows the order of closing and lacks files still
    // open.
    if (!file->forReading) peer.created.push_back(file->content);
    return 0;
}

bool FakePeer::fileDelete(const char*) {
    p();
    return true;
}

// One search can be open at a time, with handle 1; 0 means failure. An empty localNames still
// opens a search, with a blank entry, and findNext then returns false at once.
FindHandle FakePeer::findFirst(const char*, FindData& out) {
    FakePeer& peer = p();
    if (peer.localSearchFails || peer.searchOpen_) return 0;
    peer.searchOpen_ = true;
    peer.searchAt_ = 0;
    out = FindData{};
    if (!peer.localNames.empty()) out = peer.localNames[peer.searchAt_++];
    return 1;
}

bool FakePeer::findNext(FindHandle search, FindData& out) {
    FakePeer& peer = p();
    if (search != 1 || !peer.searchOpen_ || peer.searchAt_ >= peer.localNames.size()) return false;
    out = peer.localNames[peer.searchAt_++];
    return true;
}

void FakePeer::findClose(FindHandle search) {
    FakePeer& peer = p();
    if (search == 1) peer.searchOpen_ = false;
}

void FakePeer::install() {
    xfr::platform::SystemCalls& table = xfr::platform::systemCalls;
    // Starting from the default table drops changes from an earlier run and leaves entries not
    // listed below on the real system.
    table = xfr::platform::defaultSystemCalls();
#define XFR_FAKE_ENTRY(name) table.name = &FakePeer::name;
    XFR_FAKE_ENTRY(tickCount) XFR_FAKE_ENTRY(sleepMs)
    XFR_FAKE_ENTRY(socketCreate) XFR_FAKE_ENTRY(socketPoll) XFR_FAKE_ENTRY(socketWait)
    XFR_FAKE_ENTRY(socketUnsent) XFR_FAKE_ENTRY(socketSetSendTimeout) XFR_FAKE_ENTRY(socketClose)
    XFR_FAKE_ENTRY(socketBind) XFR_FAKE_ENTRY(socketListen) XFR_FAKE_ENTRY(socketAccept)
    XFR_FAKE_ENTRY(socketConnect) XFR_FAKE_ENTRY(socketSend) XFR_FAKE_ENTRY(socketRecv)
    XFR_FAKE_ENTRY(socketPeekNothing) XFR_FAKE_ENTRY(socketSetNonBlocking)
    XFR_FAKE_ENTRY(socketConnectError) XFR_FAKE_ENTRY(socketLocalAddress)
    XFR_FAKE_ENTRY(resolveHost) XFR_FAKE_ENTRY(localHostName)
    XFR_FAKE_ENTRY(fileCreate) XFR_FAKE_ENTRY(fileOpen) XFR_FAKE_ENTRY(fileRead)
    XFR_FAKE_ENTRY(fileWrite) XFR_FAKE_ENTRY(fileSeek) XFR_FAKE_ENTRY(fileSetEnd) XFR_FAKE_ENTRY(fileClose)
    XFR_FAKE_ENTRY(fileDelete) XFR_FAKE_ENTRY(findFirst) XFR_FAKE_ENTRY(findNext)
    XFR_FAKE_ENTRY(findClose)
#undef XFR_FAKE_ENTRY
}

// Gives one more piece than there are separators, empty ones included: "a,,b" yields "a", "" and
// "b", and an empty text yields one empty piece.
std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t end = text.find(separator, at);
        if (end == std::string::npos) {
            parts.push_back(text.substr(at));
            return parts;
        }
        parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
}

void openDebugLog() {
    // The path must contain kRealLog, as fileCreate would otherwise keep the log in memory.
    if (const char* log = std::getenv("XFR_FUZZ_LOG"); log != nullptr && std::strstr(log, kRealLog) != nullptr) {
        xfrSetInteger(0, XFR_SET_CLOSE_LOG_ON_CLOSE, 0);
        xfrSetString(0, XFR_SET_LOG_FILE, log);
    }
}

// Sets the waits on channel 0 and turns the delays off, so that fake time is spent on waiting for
// the peer.
void setWaits(uint32_t wait) {
    for (int32_t code : {XFR_SET_CONNECT_WAIT, XFR_SET_MAX_RESPONSE_WAIT, XFR_SET_MAX_DATA_WAIT,
                         XFR_SET_MAX_TRANSFER_WAIT, XFR_SET_MAX_LINE_WAIT}) {
        xfrSetInteger(0, code, static_cast<int32_t>(wait));
    }
    xfrSetInteger(0, XFR_SET_RESPONSE_DELAY, 0);
    xfrSetInteger(0, XFR_SET_DATA_BLOCK_DELAY, 0);
    xfrSetInteger(0, XFR_SET_GREETING_DELAY, 0);
    xfrSetInteger(0, XFR_SET_ERROR_REPLY_LEVEL, 400);
}

// start() must have run and the script be filled in, as the connect takes the greeting straight
// away. The settings need the attached channel and come before the connect so that they apply to
// it; the log is opened early enough to hold the login. The name and password can be anything,
// since the peer answers in script order without looking at them.
int32_t attachAndLogin(uint32_t wait) {
    FUZZ_CHECK(xfrAttach(1, 0) == 1, "attach");
    setWaits(wait);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, kControlPort);
    openDebugLog();
    return xfrConnect(0, "127.0.0.1", "user", "secret");
}

}  // namespace xfrfuzz
