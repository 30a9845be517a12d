// Socket primitives of a channel: creation, readiness polls and waits,
// closing, name resolution, the local address and the control connect.
#include "net/sockets.h"

#include <atomic>
#include <cstring>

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
constexpr int32_t kNoAddressOfTheFamily = -11004;  // as the resolver answers for such a name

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

int32_t openSocket(SocketKind kind, uint16_t family) {
    const int32_t socket = platform::socketCreate(family);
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

namespace {

// The family a channel's setting allows (0: both).
uint16_t allowedFamily(const ChannelRecord& record) {
    switch (record.options.addressFamily) {
        case XFR_FAMILY_IPV4: return platform::kAddressFamilyInet;
        case XFR_FAMILY_IPV6: return platform::kAddressFamilyInet6;
        default: return 0;
    }
}

// The IPv6 unspecified address "::", like 0.0.0.0 no server's.
bool unspecified(const platform::SocketAddress& address) {
    if (address.family == platform::kAddressFamilyInet) return address.address == 0;
    for (uint8_t byte : address.address6) {
        if (byte != 0) return false;
    }
    return true;
}

// "::ffff:a.b.c.d" is the IPv4 address a.b.c.d: the library's IPv6 sockets
// speak IPv6 alone, so it goes by IPv4.
platform::SocketAddress unmapped(const platform::SocketAddress& address) {
    if (address.family != platform::kAddressFamilyInet6) return address;
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(address.address6, kMappedPrefix, sizeof kMappedPrefix) != 0) return address;
    const uint8_t* v4 = address.address6 + 12;
    return platform::inetAddress(static_cast<uint32_t>(v4[0]) << 24 | static_cast<uint32_t>(v4[1]) << 16 |
                                     static_cast<uint32_t>(v4[2]) << 8 | v4[3],
                                 address.port);
}

// The family the connect may use (0: both): the channel's setting, and a
// local address's family, since a bound socket reaches only its own. False
// when the two differ.
bool reachableFamily(const ChannelRecord& record, uint16_t& family) {
    family = allowedFamily(record);
    const uint16_t local = record.session.localBind.family;
    if (family != 0 && local != 0 && family != local) return false;
    if (family == 0) family = local;
    return true;
}

// Keeps the addresses of the family (all for 0), in their order.
int32_t keepFamily(platform::SocketAddress* list, int32_t count, uint16_t family) {
    if (family == 0) return count;
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (list[i].family == family) list[kept++] = list[i];
    }
    return kept;
}

// A server name without brackets around an IPv6 address, for the resolver.
void unbracketed(const char* name, char (&out)[kAddressTextSize * 2]) {
    out[0] = '\0';
    const size_t length = std::strlen(name);
    if (length < 2 || name[0] != '[' || name[length - 1] != ']' || length - 2 >= sizeof out) return;
    std::memcpy(out, name + 1, length - 2);
    out[length - 2] = '\0';
}

}  // namespace

// The local control address is a sequence-locked value: a writer makes the
// version odd, writes, and makes it even again; a reader that saw the
// version change (or odd) reads again. Writers take their turn by the odd
// version, so two xfrSetString calls at once cannot mix their addresses.
platform::SocketAddress localControlAddress() {
    for (;;) {
        const uint32_t before = settings.localAddressVersion.getOrdered();
        platform::SocketAddress local{};
        if (settings.localAddress6Set.getOrdered() != 0) {
            local.family = platform::kAddressFamilyInet6;
            const uint64_t halves[2] = {settings.localAddress6High.getOrdered(), settings.localAddress6Low.getOrdered()};
            for (int i = 0; i < 16; ++i) local.address6[i] = static_cast<uint8_t>(halves[i / 8] >> (8 * (7 - i % 8)));
        } else if (const uint32_t address = settings.localAddress.getOrdered(); address != 0) {
            local = platform::inetAddress(address, 0);
        }
        if ((before & 1) == 0 && settings.localAddressVersion.getOrdered() == before) {
            local.port = settings.localPort.get();
            return local;
        }
        platform::sleepMs(0);
    }
}

void setLocalControlAddress(const platform::SocketAddress& address) {
    uint32_t version = settings.localAddressVersion.getOrdered();
    while ((version & 1) != 0 || !settings.localAddressVersion.exchangeIf(version, version + 1)) {
        platform::sleepMs(0);
        version = settings.localAddressVersion.getOrdered();
    }
    uint64_t halves[2] = {0, 0};
    const bool inet6 = address.family == platform::kAddressFamilyInet6;
    if (inet6) {
        for (int i = 0; i < 16; ++i) halves[i / 8] = halves[i / 8] << 8 | address.address6[i];
    }
    settings.localAddress.setOrdered(inet6 ? 0 : address.address);
    settings.localAddress6High.setOrdered(halves[0]);
    settings.localAddress6Low.setOrdered(halves[1]);
    settings.localAddress6Set.setOrdered(inet6 ? 1 : 0);
    settings.localAddressVersion.setOrdered(version + 2);
}

void takeLocalControlAddress(ChannelRecord& record) { record.session.localBind = localControlAddress(); }

void useHostAddress(ChannelRecord& record, int32_t index) {
    record.session.peerAddress = record.session.hostAddresses[index];
    record.session.peerAddress.port = 0;
    // The IPv4 address stays where it has always been; an IPv6 server has none.
    record.session.serverAddress =
        record.session.peerAddress.family == platform::kAddressFamilyInet ? record.session.peerAddress.address : 0;
    record.session.nextHostAddress = index + 1;
}

int32_t resolveServer(ChannelRecord& record) {
    waitForBlockingCall();

    char bare[kAddressTextSize * 2];
    unbracketed(record.serverName, bare);
    const char* name = bare[0] != '\0' ? bare : record.serverName;
    uint16_t family = 0;
    if (!reachableFamily(record, family)) return kNoAddressOfTheFamily;
    int32_t count = platform::resolveHost(name, family, record.session.hostAddresses, kMaxHostAddresses);
    if (count < 0) {
        record.session.hostAddressCount = 0;
        return count;
    }
    if (count > kMaxHostAddresses) count = kMaxHostAddresses;
    // A seam or a resolver that ignores the family asked for is held to it.
    count = keepFamily(record.session.hostAddresses, count, family);
    record.session.hostAddressCount = count;
    if (count == 0) return kNoAddressOfTheFamily;

    // Every address up to the chosen one must exist and be a real address.
    const uint32_t index = settings.hostAddressIndex.get();
    if (index >= static_cast<uint32_t>(kMaxHostAddresses)) return XFR_CANNOT_COMPLY;
    for (uint32_t i = 0; i <= index; ++i) {
        if (i >= static_cast<uint32_t>(count)) return XFR_CANNOT_COMPLY;
        if (unspecified(record.session.hostAddresses[i])) return XFR_CANNOT_COMPLY;
    }
    useHostAddress(record, static_cast<int32_t>(index));
    // A chosen index names one address; index 0 lets the connect go on to
    // the others in turn.
    if (index != 0) record.session.nextHostAddress = count;
    return 1;
}

int32_t findServerAddresses(ChannelRecord& record) {
    takeLocalControlAddress(record);
    platform::SocketAddress literal{};
    if (isDottedAddress(record.serverName) == 1) {
        literal = platform::inetAddress(parseDottedAddress(record.serverName), 0);
    } else if (!readAddressText(record.serverName, literal)) {
        return resolveServer(record);
    }
    // A literal is never looked up; it is the one address.
    literal = unmapped(literal);
    uint16_t family = 0;
    if (!reachableFamily(record, family) || (family != 0 && literal.family != family)) return kNoAddressOfTheFamily;
    record.session.hostAddresses[0] = literal;
    record.session.hostAddressCount = 1;
    useHostAddress(record, 0);
    return 1;
}

uint16_t firstFamilyOf(const ChannelRecord& record) {
    platform::SocketAddress literal{};
    if (readAddressText(record.serverName, literal)) return unmapped(literal).family;
    const bool inet6 = allowedFamily(record) == platform::kAddressFamilyInet6 ||
                       localControlAddress().family == platform::kAddressFamilyInet6;
    return inet6 ? platform::kAddressFamilyInet6 : platform::kAddressFamilyInet;
}

bool anotherHostAddress(const ChannelRecord& record) {
    return record.session.nextHostAddress < record.session.hostAddressCount;
}

bool connectAttemptOver(const ChannelRecord& record, uint32_t now) {
    return record.session.nonBlockingArg != 0 && anotherHostAddress(record) &&
           deadlineReached(now, record.session.attemptEnd);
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
    if (record.session.controlAddr.family == platform::kAddressFamilyInet6) {
        record.session.localAddress = 0;
        formatIPv6Text(record.session.controlAddr.address6, record.session.localAddressText,
                       sizeof record.session.localAddressText);
        logFormat(record, "LocalIP=[%s]\r\n", record.session.localAddressText);
        return 1;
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

int32_t connectControl(ChannelRecord& record, uint32_t limit) {
    // The pause after a failed connect is the last address's: the next one is tried at once.
    const uint32_t failPause = anotherHostAddress(record) ? 0 : kConnectFailPause;
    if (record.session.localBind.family != 0) {
        platform::SocketAddress local = record.session.localBind;
        local.port = settings.localPort.get();
        const int32_t bound = platform::socketBind(record.control.socket, local);
        if (bound < 0) {
            // Closed like a failed connect, so a retry does not leak it.
            closeChannelSocket(record, failPause, SocketKind::Control);
            return bound;
        }
    }

    record.session.controlAddr = record.session.peerAddress;
    record.session.controlAddr.port = record.session.serverPort;

    if (record.session.nonBlockingConnect) {
        record.session.nonBlockingArg = 1;
        platform::socketSetNonBlocking(record.control.socket, true);
        record.step.awaitWritable = 1;
    }

    const int32_t result =
        record.session.nonBlockingArg != 0
            ? platform::socketConnect(record.control.socket, record.session.controlAddr)
            : connectWithin(record.control.socket, record.session.controlAddr, limit);
    if (result >= 0) return 1;
    // A non-blocking connect under way: the driver waits for writability.
    if (result == kWouldBlock && record.session.nonBlockingArg) return kWouldBlock;
    closeChannelSocket(record, failPause, SocketKind::Control);
    return result;
}

}  // namespace xfr
