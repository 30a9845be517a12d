// The session: connect and log in, hello, close, abort, and the connection probe.
#include <cstring>

#include "core/deadline.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/operation_entry.h"
#include "ftp/driver.h"
#include "ftp/features.h"
#include "ftp/states.h"
#include "ftp/tls_session.h"
#include "net/control_io.h"
#include "net/queue.h"
#include "net/sockets.h"
#include "net/tls.h"
#include "otp/skey.h"
#include "xfr32.h"

namespace xfr {
namespace {

constexpr uint32_t kPassReplyPause = 200;   // ms before the PASS reply is looked for
constexpr uint32_t kPassRepeatPause = 100;  // ms beyond the sleep time per look, classic timing

void logConnectBanner(ChannelRecord& record) {
    if (record.logFile == 0) {
        return;
    }
    logFormat(record, "XFR Win32 Version %d.%d.%d Build %d\r\n", kVersionNumber >> 8,
              (kVersionNumber >> 4) & 0xF, kVersionNumber & 0xF, kBuildNumber);
    logFormat(record, "Description:  '%s'\r\n", library.socketDescription);
    char hostName[256];
    if (getLocalHostName(hostName, sizeof hostName) != 1) {
        hostName[0] = '\0';
    }
    logFormat(record, "LocalHost: '%s'\r\n", hostName);
    logFormat(record, "Server: '%s'\r\n", record.serverName);
}

// Hides the argument of the PASS command just sent: every character behind
// "PASS " up to the CR becomes '*'. Not only the printable ones, so that no
// byte of a password reaches the log.
void maskPassword(char* command) {
    for (char* p = command + 5; *p != '\0' && *p != '\r'; ++p) {
        *p = '*';
    }
}

// A new control socket of the family: the socket, or the error when none
// can be made.
int32_t openControlSocket(ChannelRecord& record, uint16_t family) {
    const int32_t socket = openSocket(SocketKind::Control, family);
    if (socket < 0) {
        record.control.socket = 0;
        return socket;
    }
    record.control.socket = static_cast<platform::SocketHandle>(socket);
    record.session.controlFamily = family;
    boundSends(record.control.socket);
    logFormat(record, "Control sock %d created\r\n", socket);
    return socket;
}

// The connect to the address in use: logged, on a socket of its family,
// with its share of the time left (the time left over the addresses still
// to try, so that one address that never answers leaves time for the next).
int32_t startConnectAttempt(ChannelRecord& record, uint32_t deadline) {
    if (record.logFile != 0) {
        char address[kAddressTextSize];
        formatAddress(record.session.peerAddress, address, sizeof address);
        logFormat(record, "ServerIP = %s\r\n", address);
    }
    if (record.session.peerAddress.family != record.session.controlFamily) {
        closeChannelSocket(record, 0, SocketKind::Control);
        const int32_t socket = openControlSocket(record, record.session.peerAddress.family);
        if (socket < 0) return socket;
    }
    const uint32_t now = platform::tickCount();
    const uint32_t left = deadlineReached(now, deadline) ? 0 : deadline - now;
    const int32_t untried = record.session.hostAddressCount - record.session.nextHostAddress + 1;
    const uint32_t share = untried > 1 ? left / static_cast<uint32_t>(untried) : left;
    record.session.attemptEnd = tickAfter(now, share);
    return connectControl(record, share);
}

// After a failed connect: on to the next address, when there is one and
// time is left. The failed socket is closed already.
bool nextConnectAttempt(ChannelRecord& record, int32_t failure, uint32_t deadline) {
    if (!anotherHostAddress(record) || deadlineReached(platform::tickCount(), deadline)) return false;
    logFormat(record, "Connect failed (%d); trying the next address\r\n", static_cast<int>(failure));
    useHostAddress(record, record.session.nextHostAddress);
    return openControlSocket(record, record.session.peerAddress.family) > 0;
}

// Where every address's connect must be done: the connect wait's time stop.
uint32_t connectDeadline(const ChannelRecord& record) {
    return record.step.timeStop != 0 ? record.step.timeStop : platform::tickCount();
}

// A non-blocking connect that is under way, to be completed in a later step.
bool connectUnderWay(const ChannelRecord& record, int32_t connected) {
    return connected == platform::NetError::kWouldBlock && record.session.nonBlockingArg != 0;
}

// Connects to the address in use, and on failure to the next ones in turn
// while time is left: 1, -10035 for a non-blocking connect under way, or
// the last failure.
int32_t connectToAnAddress(ChannelRecord& record, uint32_t deadline) {
    for (;;) {
        const int32_t connected = startConnectAttempt(record, deadline);
        if (connected >= 0 || connectUnderWay(record, connected)) return connected;
        if (!nextConnectAttempt(record, connected, deadline)) return connected;
    }
}

}  // namespace

// Create the control socket, find the server's address, start the connect.
int32_t stateOpenControl(ChannelRecord& record) {
    logConnectBanner(record);
    // A session still open on the channel is replaced: its socket is closed
    // rather than lost.
    if (record.control.socket != 0) {
        closeChannelSocket(record, 0, SocketKind::Control);
    }
    // Nothing of an earlier session counts in the new one: bytes it left
    // queued, replies it still owed (a late 221 must not read as the greeting).
    resetQueue(record.control);
    record.control.queue.receivesNow = 0;
    forgetReplies(record);
    dropWaitingCommand(record);
    record.session.greeted = 0;
    record.session.dataProtection = 0;
    record.session.extendedRefused = 0;
    record.session.features = 0;
    record.session.featuresText[0] = '\0';
    if (const int32_t socket = openControlSocket(record, firstFamilyOf(record)); socket < 0) {
        return errorExit(record, socket, XFR_CANNOT_CREATE_SOCKET);
    }
    expectGreeting(record);

    const int32_t found = findServerAddresses(record);
    if (found < 0) {
        return errorExit(record, found, 0);
    }
    // The addresses are tried in turn, all of them within the connect wait.
    const uint32_t deadline = tickAfter(platform::tickCount(), settings.connectWait.get());
    const int32_t connected = connectToAnAddress(record, deadline);
    if (connected < 0 && !connectUnderWay(record, connected)) {
        return errorExit(record, connected, 0);
    }
    platform::sleepMs(0);
    setTimes(record, settings.responseDelay.get(), settings.connectWait.get());
    record.step.awaitWritable = 1;
    goTo(record, State::ControlConnected);
    return kStepGoesOn;
}

// A non-blocking connect failed, or its share of the connect wait passed,
// and another address is left: its connect starts on the socket made for it,
// and the readiness wait begins again.
int32_t stateConnectNextAddress(ChannelRecord& record) {
    const int32_t connected = connectToAnAddress(record, connectDeadline(record));
    if (connected < 0 && !connectUnderWay(record, connected)) {
        return errorExit(record, connected, 0);
    }
    record.step.awaitWritable = 1;
    goTo(record, State::ControlConnected);
    waitOn(record, record.control.socket, kPollWritable);
    return kStepGoesOn;
}

// The connection is made; wait before the greeting.
int32_t stateControlConnected(ChannelRecord& record) {
    // A non-blocking connect that was refused also ends the readiness wait:
    // its own error is the result, as for a blocking connect.
    if (record.session.nonBlockingArg != 0) {
        int32_t failed = platform::socketConnectError(record.control.socket);
        // This address's share of the connect wait is over: the next one.
        if (failed == 0 && connectAttemptOver(record, platform::tickCount()) &&
            waitWritable(record.control.socket, 0) == 0) {
            failed = platform::NetError::kTimedOut;
        }
        if (failed < 0) {
            // The pause after a failed connect is the last address's.
            closeChannelSocket(record, anotherHostAddress(record) ? 0 : 500, SocketKind::Control);
            if (!nextConnectAttempt(record, failed, connectDeadline(record))) {
                return errorExit(record, failed, 0);
            }
            goTo(record, State::ConnectNextAddress);
            return kStepGoesOn;
        }
    }
    if (waitWritable(record.control.socket, 0) == 0) {
        // A non-blocking connect that failed leaves a socket that polls
        // writable but is dead: the state repeats until the connect wait
        // ends, pausing like the readiness wait instead of spinning.
        pauseOn(record.control.socket, kPollWritable, settings.sleepTime.get());
        return kStepGoesOn;
    }
    if (record.session.nonBlockingConnect != 0) {
        record.session.nonBlockingArg = 0;
        platform::socketSetNonBlocking(record.control.socket, false);
    }
    // Outside classic timing the control socket is non-blocking from here
    // on: a send and a receive each find out themselves whether the socket
    // is ready, with no poll before them.
    if (!classicTiming()) beginNonBlockingReceives(record.control);
    if (readLocalAddress(record) != 1) {
        return errorExit(record, static_cast<int32_t>(record.dataSetup.listenSocket), XFR_LISTEN_ERROR);
    }
    // The greeting delay ends as soon as the greeting is there.
    const uint32_t delay = settings.greetingDelay.get();
    setTimesEndingEarly(record, 0, delay, delay + settings.responseWait.get(), record.control.socket,
                        kPollReadable);
    goTo(record, implicitTls(record) ? State::ControlHandshake : State::GreetingReply);
    return kStepGoesOn;
}

// The greeting. The state repeats until it begins to arrive (the time stop
// of ControlConnected bounds the wait), so no step waits for a silent server.
int32_t stateGreetingReply(ChannelRecord& record) {
    if (record.step.prevState != record.step.thisState) {
        logText(record, "XFR is connected.\r\n");
    }
    record.recvText[0] = '\0';
    // Data, or the server's close (read below as no greeting at all), and
    // the greeting's final line with it.
    const int32_t waiting = waitQueueData(record.control, 0);
    if (waiting == 0 || (waiting > 0 && !replyReadable(record))) {
        waitOn(record, record.control.socket, kPollReadable);
        return kStepGoesOn;
    }
    const int32_t reply = readReply(record);
    if (record.recvText[0] != '\0') {
        record.session.greeted = 1;
    }
    if (reply < 0) {
        return errorExit(record, 0, reply);
    }
    if (record.recvText[0] == '\0') {
        return errorExit(record, 0, XFR_NO_GREETING);
    }
    clearTimes(record);
    goTo(record, explicitTls(record) ? State::SendAuth : State::SendUser);
    return kStepGoesOn;
}

// USER, unless the user name is empty (connected, not logged in; the
// features are read then, when a setting wants them).
int32_t stateSendUser(ChannelRecord& record) {
    if (record.userName[0] == '\0') {
        goTo(record, featuresWanted(record) ? State::SendFeat : State::Idle);
        return kStepGoesOn;
    }
    return commandSent(record, sendControl(record, "USER %s\r\n", record.userName), State::UserReply);
}

// Any reply to USER that is not an error goes on to PASS; its final line
// stays in recvText for the S/KEY challenge.
int32_t stateUserReply(ChannelRecord& record) {
    if (const int32_t awaited = awaitReply(record); awaited != kReplyRead) {
        return awaited;
    }
    record.step.awaitWritable = 1;
    goTo(record, State::SendPass);
    return kStepGoesOn;
}

static_assert(kOtpSequenceRefused == XFR_SERVER_ERROR && kOtpTimedOut == XFR_TIMED_OUT,
              "the S/KEY refusals are the public results");

// PASS with the password, or with the one-time response to a challenge.
// Without a password the login ends at USER: logged in when its reply was
// positive (230), and then the features follow as after PASS.
int32_t stateSendPass(ChannelRecord& record) {
    if (record.password[0] == '\0') {
        const bool loggedIn = record.replies.replyCode >= 200 && record.replies.replyCode <= 299;
        goTo(record, loggedIn && featuresWanted(record) ? State::SendFeat : State::Idle);
        return kStepGoesOn;
    }
    char response[kOtpResponseSize];
    const int32_t answer = otpAnswerChallenge(record, response);
    if (answer < 0) {
        return errorExit(record, 0, answer);
    }
    const bool oneTime = answer == 1;
    const int32_t sent = sendControl(record, "PASS %s\r\n", oneTime ? response : record.password);
    maskPassword(record.sendText);
    std::memset(response, 0, sizeof response);
    if (sent < 0) {
        return errorExit(record, sent, XFR_WRITE_ERROR);
    }
    // The pause before the reply ends as soon as the reply is there.
    setTimesAfterPause(record, kPassReplyPause, record.control.socket);
    goTo(record, State::PassReply);
    return kStepGoesOn;
}

// The PASS reply ends the login; 332 (account) counts as success too. In
// classic timing every repetition first pauses; otherwise the state waits
// on the control connection like every other reply state.
int32_t statePassReply(ChannelRecord& record) {
    if (classicTiming()) {
        platform::sleepMs(settings.sleepTime.get() + kPassRepeatPause);
    }
    if (const int32_t awaited = awaitReply(record); awaited != kReplyRead) {
        return awaited;
    }
    // A reply that is no answer to PASS (a 331 that came twice, a 1xx) is no
    // login: only 2xx, or 332 for an account, is.
    const int32_t code = record.replies.replyCode;
    if ((code < 200 || code > 299) && code != 332) {
        logFormat(record, "PASS answered %d: no login\r\n", static_cast<int>(code));
        return errorExit(record, 0, XFR_SERVER_ERROR);
    }
    // 332 asks for an account: the login is not done, so no FEAT yet.
    goTo(record, code != 332 && featuresWanted(record) ? State::SendFeat : State::Idle);
    return kStepGoesOn;
}

// QUIT, or nothing when the connection is already unusable.
int32_t stateSendQuit(ChannelRecord& record) {
    if (waitWritable(record.control.socket, 0) == 0) {
        goTo(record, State::Idle);
        return kStepGoesOn;
    }
    // The replies owed for earlier commands have come or been waited for as
    // long as the response wait (the operation's start settles them): any
    // still owed are awaited no more, and the first reply to come ends the
    // QUIT.
    forgetReplies(record);
    const int32_t sent = sendControl(record, "QUIT\r\n");
    if (sent < 0) {
        return errorExit(record, sent, XFR_WRITE_ERROR);
    }
    setTimes(record, 4 * settings.responseDelay.get(), settings.responseWait.get());
    goTo(record, State::QuitReply);
    return kStepGoesOn;
}

// The QUIT reply; anything still buffered is discarded.
int32_t stateQuitReply(ChannelRecord& record) {
    if (const int32_t awaited = awaitReply(record); awaited != kReplyRead) {
        return awaited;
    }
    resetQueue(record.control);
    goTo(record, State::Idle);
    return kStepGoesOn;
}

// NOOP.
int32_t stateSendNoop(ChannelRecord& record) {
    const int32_t sent = sendControl(record, "NOOP\r\n");
    if (sent < 0) {
        return errorExit(record, sent, XFR_CONNECT_ERROR);
    }
    setTimes(record, settings.responseDelay.get(), settings.responseWait.get());
    goTo(record, State::NoopReply);
    return kStepGoesOn;
}

// The NOOP reply.
int32_t stateNoopReply(ChannelRecord& record) {
    if (const int32_t awaited = awaitReply(record); awaited != kReplyRead) {
        return awaited;
    }
    goTo(record, State::Idle);
    return kStepGoesOn;
}

}  // namespace xfr

using namespace xfr;

extern "C" int32_t XFR_CALL xfrConnect(int32_t channel, const char* server, const char* user,
                                       const char* password) {
    return withOperation(channel, "*** xfrConnect\r\n", [&](ChannelRecord& record) -> int32_t {
        if (server == nullptr) return XFR_NO_SERVER;
        if (user == nullptr) return XFR_NO_USER;
        if (password == nullptr) return XFR_NO_PASSWORD;
        copyArgument(record.serverName, server, kShortArgumentMax);
        copyArgument(record.userName, user, kShortArgumentMax);
        copyArgument(record.password, password, kShortArgumentMax);
        record.step.awaitWritable = 0;
        record.step.lastSockCode = 0;
        return startOperation(record, State::OpenControl, Drain::kNo).value_or(0);
    });
}

extern "C" int32_t XFR_CALL xfrClose(int32_t channel) {
    return withOperation(channel, "*** xfrClose\r\n", [&](ChannelRecord& record) -> int32_t {
        int32_t result = 0;
        // The data connection and listener of a failed or abandoned transfer go
        // first: the session ends with them, and the server waits on them.
        closeTransfer(record, 0);
        if (record.step.lastSockCode < 0) {
            logText(record, "Already closed\r\n");
            result = record.step.lastSockCode;
            // Nothing is sent on a session that counts as closed, but a socket
            // it still holds (after a data connection failed, say) is released.
            if (record.control.socket != 0) {
                closeChannelSocket(record, 0, SocketKind::Control);
            }
        } else if (record.session.greeted == 0 || controlHandshakeUnfinished(record)) {
            // No greeting came (a connect that never completed, say), or the
            // control connection's TLS handshake never completed: there is no
            // session to QUIT, and a wait for the socket could last as long as
            // the system keeps trying to connect, or as the peer stays silent.
            if (record.control.socket != 0) {
                closeChannelSocket(record, 0, SocketKind::Control);
            }
            record.step.lastSockCode = 0;
            clearTimes(record);
            goTo(record, State::Idle);
            if (record.options.autoCall == 0) {
                return 0;
            }
            result = 1;
        } else {
            record.step.awaitWritable = 1;
            record.step.lastSockCode = 0;
            // A reply owed for an earlier command (a failed transfer's final
            // one) is awaited first, so that it is not taken for QUIT's.
            if (!startOperation(record, State::SendQuit, Drain::kYes)) {
                return 0;
            }
            if (record.control.socket != 0) {
                closeChannelSocket(record, 500, SocketKind::Control);
            }
            result = 1;
        }
        if (settings.closeLogOnClose.get() != 0) {
            closeLog(record);
        }
        return result;
    });
}

extern "C" int32_t XFR_CALL xfrHello(int32_t channel) {
    return withOperation(channel, "*** xfrHello\r\n", [&](ChannelRecord& record) -> int32_t {
        return startOperation(record, State::SendNoop, Drain::kYes).value_or(0);
    });
}

extern "C" int32_t XFR_CALL xfrAbort(int32_t channel) {
    return withOperation(channel, "*** xfrAbort\r\n", [&](ChannelRecord& record) -> int32_t {
        endOneShotSettings(record);
        clearTimes(record);
        stopAwaitingEarlierReplies(record);
        dropWaitingCommand(record);
        goTo(record, State::Idle);
        closeTransfer(record, 500);
        return 1;
    });
}

extern "C" int32_t XFR_CALL xfrIsConnected(int32_t channel) {
    return withChannel(channel, [&](ChannelRecord& record) -> int32_t {
        if (probeConnection(record.control.socket) == 1) {
            return 1;
        }
        record.step.lastSockCode = -1;
        return 0;
    });
}
