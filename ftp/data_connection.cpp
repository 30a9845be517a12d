// The data connection of a transfer or listing: passive (PASV, then connect
// to the server) or active (PORT, then accept the server's connection).
#include "ftp/data_connection.h"

#include <cstring>

#include "core/deadline.h"
#include "core/log.h"
#include "core/settings.h"
#include "ftp/driver.h"
#include "ftp/states.h"
#include "ftp/tls_session.h"
#include "net/control_io.h"
#include "net/queue.h"
#include "net/replies.h"
#include "net/sockets.h"
#include "xfr32.h"

namespace xfr {
namespace {

constexpr int32_t kWouldBlock = platform::NetError::kWouldBlock;
constexpr uint32_t kPasvReplyWait = 100;  // ms
constexpr uint32_t kAcceptArmDelay = 50;  // ms beyond the response delay
constexpr int kPasvNumbers = 6;

constexpr int32_t kAddressInUse = platform::NetError::kAddressInUse;
constexpr int kPortAttempts = 16;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The next port of the channel's range, wrapping to its bottom.
void advanceDataPort(ChannelRecord& record) {
    const uint32_t next = static_cast<uint32_t>(record.dataSetup.dataPort) + 1;
    record.dataSetup.dataPort = next > record.dataSetup.dataPortHigh || next > 0xFFFF ? record.dataSetup.dataPortLow
                                                                  : static_cast<uint16_t>(next);
    logFormat(record, "DataPort = %d\r\n", static_cast<int>(record.dataSetup.dataPort));
}

// A data or listening socket left behind by an abandoned operation (or a
// failed connect) is closed before a new connection is made, so that its
// descriptor is not lost when the field is overwritten.
void closeStaleSockets(ChannelRecord& record) {
    if (record.data.socket != 0) closeChannelSocket(record, 0, SocketKind::Data);
    if (record.dataSetup.listenSocket != 0) closeChannelSocket(record, 0, SocketKind::Listen);
}

// The port of a PASV reply: six numbers from the first digit behind the
// code, each a run of digits and one separator. 0 when the reply holds no
// digit or a number has no digits (the reply ends early): both are refused.
uint16_t pasvPort(const char* text) {
    const size_t length = std::strlen(text);
    if (length <= 4) return 0;
    const char* p = text + 4;
    while (*p != '\0' && !isDigit(*p)) ++p;
    uint32_t numbers[kPasvNumbers] = {};
    for (uint32_t& number : numbers) {
        if (!isDigit(*p)) return 0;
        for (; isDigit(*p); ++p) number = number * 10 + static_cast<uint32_t>(*p - '0');
        if (*p != '\0') ++p;
    }
    return static_cast<uint16_t>((numbers[4] * 256 + (numbers[5] & 255)) & 0xFFFF);
}

// The EPSV and EPRT of RFC 2428 in place of PASV and PORT: always on an
// IPv6 connection (PASV and PORT cannot name an IPv6 address), and on IPv4
// when the channel asks, until the server refused them in this session.
bool extendedCommands(const ChannelRecord& record) {
    if (record.session.peerAddress.family == platform::kAddressFamilyInet6) return true;
    return record.options.extendedData != XFR_EXTENDED_OFF && record.session.extendedRefused == 0;
}

// Whether the reply waiting sends the session back to PASV and PORT: the
// server does not know the command (500, 502), on IPv4, with EPSV/EPRT first.
bool mayFallBackToClassic(ChannelRecord& record) {
    if (record.session.peerAddress.family == platform::kAddressFamilyInet6) return false;
    if (record.options.extendedData != XFR_EXTENDED_FIRST) return false;
    const int32_t code = peekReplyCode(record);
    return code == 500 || code == 502;
}

// Reads the refusal and goes back to the classic command for the session.
int32_t fallBackFromExtended(ChannelRecord& record, const char* command, State classic) {
    readReply(record);
    record.session.extendedRefused = 1;
    logFormat(record, "%s refused: PASV and PORT for this session\r\n", command);
    goTo(record, classic);
    return kStepGoesOn;
}

}  // namespace

uint16_t extendedPassivePort(const char* text) {
    if (text == nullptr) return 0;
    const char* p = std::strchr(text, '(');
    if (p == nullptr) return 0;
    ++p;
    // Three delimiters, the port, a fourth delimiter: "(|||6446|)". The
    // delimiter is any printable character but a digit, the same four times.
    const char delimiter = *p;
    if (delimiter < 33 || delimiter > 126 || isDigit(delimiter)) return 0;
    if (p[1] != delimiter || p[2] != delimiter) return 0;
    p += 3;
    uint32_t port = 0;
    int digits = 0;
    for (; isDigit(*p); ++p) {
        port = port * 10 + static_cast<uint32_t>(*p - '0');
        if (++digits > 5) return 0;
    }
    if (digits == 0 || *p != delimiter || p[1] != ')') return 0;
    return port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

void resumeOperation(ChannelRecord& record) {
    goTo(record, static_cast<State>(record.step.resumeState));
    record.step.resumeState = 0;
}

bool pipelined(const ChannelRecord& record) {
    return record.options.pipeline != 0 && record.dataSetup.passive != 0 && !classicTiming() && !dataProtected(record);
}

void beginDataConnection(ChannelRecord& record, State resume) {
    record.step.resumeState = stateNumber(resume);
    if (protectionPending(record)) {
        goTo(record, State::SendPbsz);  // PBSZ and PROT first, then chooseDataConnection
        return;
    }
    chooseDataConnection(record);
}

void chooseDataConnection(ChannelRecord& record) {
    goTo(record, record.dataSetup.passive != 0 ? State::SendPasv : State::SendPort);
}

void awaitDataAccept(ChannelRecord& record, State resume) {
    record.step.resumeState = stateNumber(resume);
    goTo(record, State::ArmAccept);
}

int32_t connectData(ChannelRecord& record) {
    const int32_t socket = openSocket(SocketKind::Data, record.session.peerAddress.family);
    if (socket < 0) {
        record.data.socket = 0;
        return errorExit(record, socket, XFR_CANNOT_CREATE_SOCKET);
    }
    useDataSocket(record, static_cast<platform::SocketHandle>(socket));
    logFormat(record, "Data sock %d created /P\r\n", socket);

    // The server's own address of the control connection, whatever address
    // a reply named.
    record.dataSetup.dataAddr = record.session.peerAddress;
    record.dataSetup.dataAddr.port = record.dataSetup.dataPort;
    // Started here, completed in AwaitDataConnected: no step waits for it.
    platform::socketSetNonBlocking(record.data.socket, true);
    const int32_t connected = platform::socketConnect(record.data.socket, record.dataSetup.dataAddr);
    if (connected < 0 && connected != kWouldBlock) return connected;
    return 1;
}

int32_t openListener(ChannelRecord& record) {
    const uint16_t family = record.session.controlAddr.family == platform::kAddressFamilyInet6
                                ? platform::kAddressFamilyInet6
                                : platform::kAddressFamilyInet;
    const int32_t socket = openSocket(SocketKind::Listen, family);
    if (socket < 0) {
        record.dataSetup.listenSocket = 0;
        return errorExit(record, socket, XFR_CANNOT_CREATE_SOCKET);
    }
    record.dataSetup.listenSocket = static_cast<platform::SocketHandle>(socket);
    logFormat(record, "Listener sock %d created; Binding %s to port %d\r\n", socket,
              record.session.localAddressText, static_cast<int>(record.dataSetup.dataPort));

    // This side's address of the control connection (readLocalAddress).
    if (family == platform::kAddressFamilyInet6) {
        record.dataSetup.listenAddr = record.session.controlAddr;
    } else {
        record.dataSetup.listenAddr = platform::inetAddress(record.session.localAddress, 0);
    }
    record.dataSetup.listenAddr.port = record.dataSetup.dataPort;
    const int32_t bound = platform::socketBind(record.dataSetup.listenSocket, record.dataSetup.listenAddr);
    if (bound < 0) return bound;
    logText(record, "Listening...\r\n");
    const int32_t listening = platform::socketListen(record.dataSetup.listenSocket, 1);
    return listening < 0 ? listening : 1;
}

namespace {

// Connects the data socket to the server's port of a PASV or EPSV reply;
// the operation's command follows once the connect completed, or at once
// when pipelined.
int32_t connectToPassivePort(ChannelRecord& record, uint16_t port) {
    record.dataSetup.dataPort = port;
    logFormat(record, "DataPort = %d\r\n", static_cast<int>(record.dataSetup.dataPort));
    const int32_t connected = connectData(record);
    if (connected < 0) {
        return errorExit(record, connected, 0);
    }
    // Pipelined, the operation's command goes now, while the connect is on
    // its way: the server has the connection by the time it reads the
    // command, and the reply's wait bounds the connect. A protected
    // connection's handshake needs it complete first.
    if (pipelined(record)) {
        logText(record, "DataSock is connecting; the command goes now.\r\n");
        resumeOperation(record);
        return kStepGoesOn;
    }
    // The connect wait bounds the connect, and its end is the system's
    // time-out of a connect (-10060), as for a connect that waits itself.
    setTimes(record, settings.responseDelay.get(), settings.connectWait.get());
    record.step.timeStopCode = platform::NetError::kTimedOut;
    goTo(record, State::AwaitDataConnected);
    return kStepGoesOn;
}

// The reply to PORT or EPRT was no error: the operation's command goes.
int32_t portAccepted(ChannelRecord& record) {
    record.step.notBefore = 0;
    record.step.timeStop = tickAfter(platform::tickCount(), settings.responseWait.get());
    resumeOperation(record);
    return kStepGoesOn;
}

}  // namespace

// PASV, or EPSV.
int32_t stateSendPasv(ChannelRecord& record) {
    closeStaleSockets(record);
    const bool extended = extendedCommands(record);
    const int32_t sent = sendControl(record, extended ? "EPSV\r\n" : "PASV\r\n");
    if (sent < 0) {
        // Unlike the other send states (socket code = the send result, library
        // code -21), the send result is the library code here and the socket
        // code 0: the operation returns the same result, but the channel's last
        // socket code stays 0, so xfrClose still tries QUIT on this session.
        return errorExit(record, 0, sent);
    }
    // The reply state waits on the connection itself; the pause only in
    // classic timing.
    if (classicTiming()) {
        platform::sleepMs(settings.sleepTime.get());
    }
    setTimes(record, settings.responseDelay.get(), settings.responseWait.get());
    goTo(record, extended ? State::EpsvReply : State::PasvReply);
    return kStepGoesOn;
}

// The PASV reply names the port; the connection goes to the server's
// own address whatever address the reply names.
int32_t statePasvReply(ChannelRecord& record) {
    // In classic timing the step waits a while itself; otherwise it ends at
    // once and the reply's arrival ends the wait between steps.
    if (const int32_t awaited = awaitReply(record, classicTiming() ? kPasvReplyWait : 0);
        awaited != kReplyRead) {
        return awaited;
    }
    const uint16_t port = pasvPort(record.recvText);
    if (port == 0) {
        logFormat(record, "Response=[%s]\r\n", record.recvText);
        return errorExit(record, 0, XFR_NO_PASV_PORT);
    }
    return connectToPassivePort(record, port);
}

// The EPSV reply names only the port, used with the control connection's
// address. A server that does not know EPSV sends the session back to PASV
// when the channel allows it.
int32_t stateEpsvReply(ChannelRecord& record) {
    if (const int32_t queued = awaitReplyQueued(record, classicTiming() ? kPasvReplyWait : 0); queued != kReplyRead) {
        return queued;
    }
    if (mayFallBackToClassic(record)) {
        return fallBackFromExtended(record, "EPSV", State::SendPasv);
    }
    if (const int32_t awaited = readQueuedReply(record); awaited != kReplyRead) {
        return awaited;
    }
    const uint16_t port = extendedPassivePort(record.recvText);
    if (port == 0) {
        logFormat(record, "Response=[%s]\r\n", record.recvText);
        return errorExit(record, 0, XFR_NO_PASV_PORT);
    }
    return connectToPassivePort(record, port);
}

// The connect has completed once the socket is writable, or failed with its
// own error (a refusal); the state repeats in between.
int32_t stateAwaitDataConnected(ChannelRecord& record) {
    const int32_t failed = platform::socketConnectError(record.data.socket);
    if (failed < 0) {
        return errorExit(record, failed, 0);
    }
    if (waitWritable(record.data.socket, 0) == 0) {
        waitOn(record, record.data.socket, kPollWritable);
        return kStepGoesOn;
    }
    platform::socketSetNonBlocking(record.data.socket, false);
    record.step.timeStopCode = kTimeStopTimedOut;
    logText(record, "DataSock is connected.\r\n");
    resumeOperation(record);
    return kStepGoesOn;
}

// The next port of the channel's range, then PORT. The listener is open
// before PORT goes out: some servers connect as soon as they read PORT and
// give up when nothing listens yet.
int32_t stateSendPort(ChannelRecord& record) {
    closeStaleSockets(record);
    // As PORT has not gone out yet, a port that another program (or another
    // process of this library) holds is passed over for the next one.
    int32_t listening = kAddressInUse;
    for (int attempt = 0; attempt < kPortAttempts && listening == kAddressInUse; ++attempt) {
        if (record.dataSetup.listenSocket != 0) closeChannelSocket(record, 0, SocketKind::Listen);
        advanceDataPort(record);
        listening = openListener(record);
    }
    if (listening < 0) {
        return errorExit(record, listening, XFR_LISTEN_ERROR);
    }

    if (extendedCommands(record)) {
        // EPRT names the family (1 IPv4, 2 IPv6), the address and the port.
        const bool inet6 = record.dataSetup.listenAddr.family == platform::kAddressFamilyInet6;
        const int32_t sent = sendControl(record, "EPRT |%d|%s|%d|\r\n", inet6 ? 2 : 1,
                                         record.session.localAddressText, static_cast<int>(record.dataSetup.dataPort));
        return commandSent(record, sent, State::EprtReply);
    }

    // PORT takes the address with commas in place of its dots.
    char address[sizeof record.session.localAddressText];
    std::memcpy(address, record.session.localAddressText, sizeof address);
    address[sizeof address - 1] = '\0';
    for (char* p = address; *p != '\0'; ++p) {
        if (*p == '.') *p = ',';
    }
    const int32_t sent = sendControl(record, "PORT %s,%1d,%1d\r\n", address,
                                     record.dataSetup.dataPort / 256, record.dataSetup.dataPort & 255);
    return commandSent(record, sent, State::PortReply);
}

// Any reply to PORT that is not an error goes on.
int32_t statePortReply(ChannelRecord& record) {
    if (const int32_t awaited = awaitReply(record); awaited != kReplyRead) {
        return awaited;
    }
    return portAccepted(record);
}

// Any reply to EPRT that is not an error goes on; a server that does not
// know EPRT sends the session back to PORT when the channel allows it. A
// refused family (522) is an error as any other.
int32_t stateEprtReply(ChannelRecord& record) {
    if (const int32_t queued = awaitReplyQueued(record); queued != kReplyRead) {
        return queued;
    }
    if (mayFallBackToClassic(record)) {
        return fallBackFromExtended(record, "EPRT", State::SendPort);
    }
    if (const int32_t awaited = readQueuedReply(record); awaited != kReplyRead) {
        return awaited;
    }
    return portAccepted(record);
}

// The wait for the server's connection.
int32_t stateArmAccept(ChannelRecord& record) {
    // The pause before the first look ends once the connection is pending.
    setTimesAfterPause(record, kAcceptArmDelay, record.dataSetup.listenSocket);
    goTo(record, State::Accept);
    return kStepGoesOn;
}

// Accept the server's connection, or meet the reply that came instead.
int32_t stateAccept(ChannelRecord& record) {
    logText(record, "Listening...\r\n");
    if (waitReadable(record.dataSetup.listenSocket, 0) == 1) {
        logText(record, "Accepting connection.\r\n");
        platform::SocketAddress peer{};
        const int32_t accepted = platform::socketAccept(record.dataSetup.listenSocket, peer);
        // An interrupted accept is handed to the caller, and the next step
        // accepts again; any other failure ends the operation.
        if (accepted == platform::NetError::kInterrupted) {
            return accepted;
        }
        if (accepted < 0) {
            return errorExit(record, accepted, 0);
        }
        record.dataSetup.dataAddr = peer;
        // Only the server may deliver the data: a connection from any other
        // address is turned away and the wait goes on.
        if (!sameHost(peer, record.session.peerAddress)) {
            if (record.logFile != 0) {
                char text[kAddressTextSize];
                formatAddress(peer, text, sizeof text);
                logFormat(record, "Refused data connection from %s\r\n", text);
            }
            closeUncountedSocket(static_cast<platform::SocketHandle>(accepted));
            return kStepGoesOn;
        }
        keepAcceptedDataSocket(record, static_cast<platform::SocketHandle>(accepted));
        logFormat(record, "Data sock %d created /N\r\n", accepted);
        record.step.timeStopCode = kTimeStopAfterAccept;
        setTimes(record, settings.responseDelay.get(), settings.responseWait.get());
        resumeOperation(record);
        return kStepGoesOn;
    }

    if (classicTiming()) {
        platform::sleepMs(1);
    }
    // A reply owed for an earlier command is no answer to this one.
    if (const int32_t earlier = passEarlierReplies(record); earlier != kReplyNext) {
        return earlier;
    }
    const int32_t waiting = waitQueueData(record.control, 0);
    if (waiting < 0) {
        return controlConnectionLost(record);
    }
    if (waiting != 1) {
        waitOn(record, record.dataSetup.listenSocket, kPollReadable);
        waitOn(record, record.control.socket, kPollReadable);
        return kStepGoesOn;
    }
    const int32_t code = peekReplyCode(record);
    if (code >= settings.errorReplyLevel.get()) {
        const int32_t reply = readReply(record);
        if (reply < 0) {
            return errorExit(record, 0, reply);
        }
    } else if (code == 226) {
        // The server has nothing to send: a download or listing is over,
        // successfully. An upload that never had its connection sent
        // nothing: no success.
        logText(record, "226 seen\r\n");
        readReply(record);
        if (record.step.resumeState == stateNumber(State::StorReply)) {
            return errorExit(record, 0, XFR_NOT_COMPLETED);
        }
        return errorExit(record, 0, 0);
    }
    // A reply that leaves the wait going on stays queued: only the
    // connection can end the wait now.
    waitOn(record, record.dataSetup.listenSocket, kPollReadable);
    return kStepGoesOn;
}

}  // namespace xfr
