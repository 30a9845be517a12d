// Socket primitives of a channel: creation, readiness polls and waits,
// closing, name resolution, the local address and the control connect.
#include "net/sockets.h"

#include <atomic>

#include "core/deadline.h"
#include "core/log.h"
#include "core/settings.h"
#include "net/queue.h"
#include "net/tls.h"
#include "xfr32.h"

namespace xfr {

namespace {

constexpr platform::SocketHandle kInvalidSocket = 0xFFFFFFFFu;
constexpr int32_t kWouldBlock = platform::NetError::kWouldBlock;
constexpr uint32_t kConnectFailPause = 500;
constexpr int32_t kMaxHostAddresses = 8;

std::atomic<int32_t>* counterOf(SocketKind kind) {
    switch (kind) {
        case SocketKind::Control: return &library.controlSocketsOpen;
        case SocketKind::Data: return &library.dataSocketsOpen;
        case SocketKind::Listen: return &library.listenSocketsOpen;
        default: return nullptr;
    }
}

// Waits while the socket layer reports a blocking call under way (Windows
// Sockets can; POSIX never does), pausing the sleep time between checks, at
// most the response wait.
void waitForBlockingCall() {
    const uint32_t deadline = platform::tickCount() + settings.responseWait.get();
    while (platform::blockingCallInProgress() &&
           !deadlineReached(platform::tickCount(), deadline)) {
        platform::sleepMs(settings.sleepTime.get());
    }
}

}  // namespace

int32_t connectWithin(platform::SocketHandle socket, const platform::SocketAddress& to,
                      uint32_t limit) {
    platform::socketSetNonBlocking(socket, true);
    int32_t result = platform::socketConnect(socket, to);
    if (result == kWouldBlock) {
        const uint32_t deadline = platform::tickCount() + limit;
        for (;;) {
            const uint32_t now = platform::tickCount();
            if (deadlineReached(now, deadline)) {
                result = platform::NetError::kTimedOut;
                break;
            }
            const platform::SocketWaitEntry entry{socket, kPollWritable};
            platform::socketWait(&entry, 1, deadline - now);
            // A failed connect shows as writable (POSIX) or exceptional
            // (Windows Sockets), its error pending either way.
            result = platform::socketConnectError(socket);
            if (result < 0) break;
            if (pollSocket(socket, kPollWritable) != 0) break;
            result = kWouldBlock;
        }
    }
    platform::socketSetNonBlocking(socket, false);
    return result;
}

void pauseOn(platform::SocketHandle socket, int mode, uint32_t pause) {
    if (classicTiming() || socket == 0) {
        platform::sleepMs(pause);
        return;
    }
    const platform::SocketWaitEntry entry{socket, mode};
    platform::socketWait(&entry, 1, pause);
}

bool sendQueueDrained(platform::SocketHandle socket) { return platform::socketUnsent(socket) == 0; }

int32_t openSocket(SocketKind kind) {
    const int32_t socket = platform::socketCreate();
    if (socket <= 0) return XFR_INVALID_SOCKET;
    if (std::atomic<int32_t>* counter = counterOf(kind)) counter->fetch_add(1);
    return socket;
}

int32_t pollSocket(platform::SocketHandle socket, int mode) {
    if (mode != kPollReadable && mode != kPollWritable && mode != kPollException) {
        return XFR_BAD_STATUS_FLAG;
    }
    // 0 is "no socket": answer like any socket the system does not know, so
    // the callers treat it as dead.
    if (socket == 0) return 1;
    return platform::socketPoll(socket, mode) ? 1 : 0;
}

int32_t waitReadable(platform::SocketHandle socket, uint32_t limit) {
    uint32_t pause = settings.sleepTime.get();
    uint32_t deadline = 0;
    for (bool first = true;; first = false) {
        if (pollSocket(socket, kPollException)) return 0;
        if (pollSocket(socket, kPollReadable)) return 1;
        const uint32_t now = platform::tickCount();
        if (first) deadline = now + limit;
        if (deadlineReached(now, deadline)) return 0;
        pauseOn(socket, kPollReadable, pause);
        pause += 10;  // long waits poll less often
    }
}

int32_t socketAlive(platform::SocketHandle socket) {
    if (pollSocket(socket, kPollException)) return 0;
    if (!pollSocket(socket, kPollReadable)) return 1;
    // Readable: data waiting or the peer's close, both still alive; only a
    // failing receive means the connection is gone.
    return platform::socketPeekNothing(socket) < 0 ? 0 : 1;
}

int32_t waitWritable(platform::SocketHandle socket, uint32_t limit) {
    uint32_t pause = settings.sleepTime.get();
    uint32_t deadline = 0;
    for (bool first = true;; first = false) {
        if (!socketAlive(socket)) return 0;
        if (pollSocket(socket, kPollWritable)) return 1;
        const uint32_t now = platform::tickCount();
        if (first) deadline = now + limit;
        if (deadlineReached(now, deadline)) return 0;
        pauseOn(socket, kPollWritable, pause);
        pause += 10;
        traceFormat("!");
    }
}

int32_t probeConnection(platform::SocketHandle socket) {
    if (pollSocket(socket, kPollException)) return 0;
    if (!pollSocket(socket, kPollWritable)) return 0;
    // An idle control connection has nothing to read: text the server sent
    // on its own (a time-out notice) or its close means the session is over.
    return pollSocket(socket, kPollReadable) ? 0 : 1;
}

int32_t closeChannelSocket(ChannelRecord& record, uint32_t pause, SocketKind kind) {
    waitForBlockingCall();
    // close_notify goes on the socket while the connection still holds it.
    endTls(record, kind);

    // The field goes to 0 before the close, so nothing uses a dying socket.
    platform::SocketHandle socket = 0;
    const char* word = "";
    switch (kind) {
        case SocketKind::Control:
            socket = record.control.socket;
            record.control.socket = 0;
            word = "control";
            break;
        case SocketKind::Data:
            socket = record.data.socket;
            record.data.socket = 0;
            word = "data";
            break;
        case SocketKind::Listen:
            socket = record.dataSetup.listenSocket;
            record.dataSetup.listenSocket = 0;
            word = "listen";
            break;
        default: break;
    }

    if (socket != 0 && socket != kInvalidSocket) {
        logFormat(record, "Closing %s socket %d\r\n", word, static_cast<int>(socket));
        // The pause after the close is classic timing's. Otherwise nothing
        // waits: the system delivers what the socket still holds, its FIN
        // behind it, also after the close.
        const bool pauseAfter = classicTiming();
        const int32_t result = platform::socketClose(socket);
        if (std::atomic<int32_t>* counter = counterOf(kind)) counter->fetch_sub(1);
        if (result < 0) return result;
        if (pauseAfter) platform::sleepMs((pause & 0xFFFFu) / 2);
        return 1;
    }
    if (classicTiming()) platform::sleepMs((pause & 0xFFFFu) / 2);
    return 1;
}

bool closeLocalFile(ChannelRecord& record) {
    if (record.transfer.fileHandle == 0) return true;
    logFormat(record, "Closing file %d\r\n", static_cast<int>(record.transfer.fileHandle));
    const int32_t result = platform::fileClose(record.transfer.fileHandle);
    record.transfer.fileHandle = 0;
    if (result != 0) logText(record, "Cannot close file!\r\n");
    return result == 0;
}

void closeTransferSockets(ChannelRecord& record, uint32_t pause) {
    if (record.dataSetup.listenSocket != 0) closeChannelSocket(record, pause, SocketKind::Listen);
    if (record.data.socket != 0) closeChannelSocket(record, pause, SocketKind::Data);
}

bool closeTransfer(ChannelRecord& record, uint32_t pause) {
    const bool fileClosed = closeLocalFile(record);
    closeTransferSockets(record, pause);
    return fileClosed;
}

void useDataSocket(ChannelRecord& record, platform::SocketHandle socket) {
    resetQueue(record.data);
    record.data.queue.receivesNow = 0;
    record.data.socket = socket;
    boundSends(socket);
    // The end of the data leaves at once, not behind Nagle's wait for an
    // acknowledgement (classic timing keeps the system's default).
    if (!classicTiming()) platform::socketSetNoDelay(socket);
}

void boundSends(platform::SocketHandle socket) {
    // A peer that stops reading cannot hold a blocking send for longer than
    // the response wait.
    platform::socketSetSendTimeout(socket, settings.responseWait.get());
}

void keepAcceptedDataSocket(ChannelRecord& record, platform::SocketHandle socket) {
    useDataSocket(record, socket);
    library.dataSocketsOpen.fetch_add(1);
}

void closeUncountedSocket(platform::SocketHandle socket) { platform::socketClose(socket); }

int32_t resolveServer(ChannelRecord& record) {
    waitForBlockingCall();

    int32_t count = platform::resolveIPv4(record.serverName, record.session.hostAddresses,
                                          kMaxHostAddresses);
    if (count < 0) {
        record.session.hostAddressCount = 0;
        return count;
    }
    if (count > kMaxHostAddresses) count = kMaxHostAddresses;
    record.session.hostAddressCount = count;

    // Every address up to the chosen one must exist and be a real address.
    const uint32_t index = settings.hostAddressIndex.get();
    if (index >= static_cast<uint32_t>(kMaxHostAddresses)) return XFR_CANNOT_COMPLY;
    for (uint32_t i = 0; i <= index; ++i) {
        if (i >= static_cast<uint32_t>(count) || record.session.hostAddresses[i] == 0) {
            return XFR_CANNOT_COMPLY;
        }
    }
    record.session.serverAddress = record.session.hostAddresses[index];
    return 1;
}

int32_t getLocalHostName(char* buffer, int32_t length) {
    if (buffer == nullptr || length < 1) return XFR_NO_HOST_NAME;
    buffer[0] = '\0';
    const int32_t result = platform::localHostName(buffer, length);
    buffer[length - 1] = '\0';  // a cut name need not be terminated
    if (result < 0) {
        buffer[0] = '\0';
        return result;
    }
    return buffer[0] == '\0' ? XFR_NO_HOST_NAME : 1;
}

int32_t readLocalAddress(ChannelRecord& record) {
    if (record.control.socket == 0) return XFR_CANNOT_COMPLY;
    if (platform::socketLocalAddress(record.control.socket, record.session.controlAddr) < 0) {
        return XFR_CANNOT_COMPLY;
    }
    const uint32_t address = record.session.controlAddr.address;
    record.session.localAddress = address;
    platform::formatText(record.session.localAddressText, sizeof record.session.localAddressText,
                         "%1ld.%1ld.%1ld.%1ld", static_cast<long>((address >> 24) & 0xFF),
                         static_cast<long>((address >> 16) & 0xFF),
                         static_cast<long>((address >> 8) & 0xFF),
                         static_cast<long>(address & 0xFF));
    logFormat(record, "LocalIP=[%s]\r\n", record.session.localAddressText);
    return 1;
}

int32_t connectControl(ChannelRecord& record) {
    const uint32_t localAddress = settings.localAddress.get();
    if (localAddress != 0) {
        const int32_t bound =
            platform::socketBind(record.control.socket, localAddress, settings.localPort.get());
        if (bound < 0) {
            // Closed like a failed connect, so a retry does not leak it.
            closeChannelSocket(record, kConnectFailPause, SocketKind::Control);
            return bound;
        }
    }

    record.session.controlAddr = platform::SocketAddress{};
    record.session.controlAddr.family = platform::kAddressFamilyInet;
    record.session.controlAddr.port = record.session.serverPort;
    record.session.controlAddr.address = record.session.serverAddress;

    if (record.session.nonBlockingConnect) {
        record.session.nonBlockingArg = 1;
        platform::socketSetNonBlocking(record.control.socket, true);
        record.step.awaitWritable = 1;
    }

    const int32_t result =
        record.session.nonBlockingArg != 0
            ? platform::socketConnect(record.control.socket, record.session.controlAddr)
            : connectWithin(record.control.socket, record.session.controlAddr, settings.connectWait.get());
    if (result >= 0) return 1;
    // A non-blocking connect under way: the driver waits for writability.
    if (result == kWouldBlock && record.session.nonBlockingArg) return kWouldBlock;
    closeChannelSocket(record, kConnectFailPause, SocketKind::Control);
    return result;
}

}  // namespace xfr
