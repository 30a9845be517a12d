// xfrDriver: one step of a channel's state machine per call; the error exit
// and the helpers of the operation entry.
#include "ftp/driver.h"

#include <array>
#include <cstring>

#include "core/deadline.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/operation_entry.h"
#include "ftp/states.h"
#include "net/control_io.h"
#include "net/queue.h"
#include "net/sockets.h"
#include "net/tls.h"
#include "xfr32.h"

namespace xfr {
namespace {

using StateFunction = int32_t (*)(ChannelRecord&);
constexpr int32_t kStateLimit = 1000;
constexpr int32_t kNotBeforeAhead = 9999;

constexpr std::array<StateFunction, kStateLimit> buildStateTable() {
    std::array<StateFunction, kStateLimit> table{};
#define XFR_STATE_ENTRY_(number, name, group) table[number] = &state##name;
    XFR_STATE_LIST(XFR_STATE_ENTRY_)
#undef XFR_STATE_ENTRY_
    return table;
}

constexpr std::array<StateFunction, kStateLimit> kStateTable = buildStateTable();

StateFunction stateFunction(int32_t state) {
    return state > 0 && state < kStateLimit ? kStateTable[static_cast<size_t>(state)] : nullptr;
}

// The end of a step that went on: the command it sent and the reply line it
// read, as "S: " and "R: " lines, each as it was sent or received.
void logStepTexts(ChannelRecord& record) {
    if (record.logFile == 0) {
        return;
    }
    if (record.sendText[0] != '\0') {
        logLine(record.logFile, "S: ", 3);
        logRaw(record.logFile, record.sendText, static_cast<uint32_t>(std::strlen(record.sendText)));
    }
    if (record.recvText[0] != '\0') {
        logLine(record.logFile, "R: ", 3);
        logRaw(record.logFile, record.recvText, static_cast<uint32_t>(std::strlen(record.recvText)));
    }
}

// Ticks appear in the log as the signed 32-bit numbers they were printed as.
long asLogged(uint32_t tick) { return static_cast<long>(static_cast<int32_t>(tick)); }

// Whether a built-in pause inside notBefore is over because what it waits
// for has happened (never in classic timing: no early socket is set then).
bool builtInPauseOver(const ChannelRecord& record, uint32_t now) {
    if (record.step.earlySocket == 0 || tickLater(record.step.earlyFrom, now)) return false;
    if (record.step.earlyMode == kReadyDrained) return sendQueueDrained(record.step.earlySocket);
    return pollSocket(record.step.earlySocket, static_cast<int>(record.step.earlyMode)) != 0;
}

// The sleep of a step that cannot run yet: the sleep time in classic timing;
// otherwise no longer than notBefore is ahead, and ending as soon as the
// socket of a built-in pause is ready.
void sleepBeforeNotBefore(const ChannelRecord& record, uint32_t now) {
    const uint32_t sleepTime = settings.sleepTime.get();
    if (classicTiming()) {
        platform::sleepMs(sleepTime);
        return;
    }
    uint32_t pause = record.step.notBefore - now;
    if (pause > sleepTime) pause = sleepTime;
    if (record.step.earlySocket == 0) {
        platform::sleepMs(pause);
    } else if (tickLater(record.step.earlyFrom, now)) {
        const uint32_t toFloor = record.step.earlyFrom - now;
        platform::sleepMs(toFloor < pause ? toFloor : pause);
    } else if (record.step.earlyMode == kReadyDrained) {
        platform::sleepMs(1);  // a queue that drains gives no readiness to poll for
    } else {
        pauseOn(record.step.earlySocket, static_cast<int>(record.step.earlyMode), pause);
    }
}

int32_t runStep(ChannelRecord& record) {
    record.step.waitCount = 0;
    // A command that waits to go is kept until it has gone.
    if (record.step.commandWaiting == 0) record.sendText[0] = '\0';
    // Only the first byte: the PASS step reads the USER reply behind it.
    record.recvText[0] = '\0';
    if (classicTiming()) platform::sleepMs(0);
    const uint32_t now = platform::tickCount();
    record.step.stepTick = now;

    if (record.step.notBefore != 0 && tickLater(record.step.notBefore, now)) {
        if (!builtInPauseOver(record, now)) {
            sleepBeforeNotBefore(record, now);
            return kNotBeforeAhead;
        }
        record.step.notBefore = 0;
    }
    // Before an operation's first command the replies owed for earlier ones
    // are awaited, so that the new command goes out only once the server has
    // answered the old ones: a server may answer a command sent during a
    // transfer in place of the transfer's end.
    if (awaitingEarlierReplies(record, now)) {
        // The owed reply's arrival ends the sleep (in classic timing it is whole).
        pauseOn(record.control.socket, kPollReadable, settings.sleepTime.get());
        return kNotBeforeAhead;
    }
    if (record.step.timeStop != 0 && tickLater(now, record.step.timeStop)) {
        logFormat(record, "TimeStop exceeded [%ld:%ld]\r\n", asLogged(now), asLogged(record.step.timeStop));
        // The system's time-out of a connect that runs across steps is a
        // socket code, as it is when the connect waits itself.
        if (record.step.timeStopCode == platform::NetError::kTimedOut) return errorExit(record, record.step.timeStopCode, 0);
        return errorExit(record, 0, record.step.timeStopCode != kTimeStopTimedOut ? record.step.timeStopCode : XFR_TIMED_OUT);
    }
    // The command of an earlier step that the control connection took no
    // byte of goes first; until it can, the step runs no state and the
    // state due repeats (the time stop of the state that sent it bounds it).
    if (const int32_t waiting = sendWaitingCommand(record); waiting <= 0) {
        if (waiting < 0) return errorExit(record, waiting, XFR_WRITE_ERROR);
        waitOn(record, record.control.socket, kPollWritable);
        return record.step.nextState;
    }
    if (record.step.awaitWritable != 0) {
        // A connect attempt whose share of the connect wait is over goes to
        // its state, which tries the next address.
        if (pollSocket(record.control.socket, kPollWritable) == 0 && !connectAttemptOver(record, now)) {
            // Where the operation set no bound (QUIT at xfrClose), the wait
            // for a connection that takes no more bytes ends with the
            // response wait: a server that stops reading cannot hold it.
            if (record.step.timeStop == 0) {
                record.step.timeStop = now + settings.responseWait.get();
            }
            pauseOn(record.control.socket, kPollWritable, settings.sleepTime.get());
            return kNotBeforeAhead;
        }
        record.step.awaitWritable = 0;
    }

    record.step.thisState = record.step.nextState;
    if (record.step.thisState > 0) {
        ++record.step.stepCount;
    }
    if (record.logFile != 0 && record.step.prevState != record.step.thisState) {
        char clock[16];
        formatClockText(now, clock);
        logFormat(record, "<%3d:%s>\r\n", record.step.thisState, clock);
    }
    if (record.step.thisState == 0) {
        record.step.thisState = -1;
        clearTimes(record);
        return 0;
    }
    if (StateFunction state = stateFunction(record.step.thisState)) {
        const int32_t result = state(record);
        if (result != kStepGoesOn) {
            return result;
        }
    } else {
        logFormat(record, "ERROR! Unknown state %d\r\n", record.step.thisState);
    }
    logStepTexts(record);
    if (record.step.commandWaiting != 0) {
        // The reply can come only once the command went: wait for the socket
        // to take it.
        record.step.waitCount = 0;
        waitOn(record, record.control.socket, kPollWritable);
    }
    record.step.prevState = record.step.thisState;
    record.step.thisState = -1;
    return record.step.nextState;
}

void logErrorText(ChannelRecord& record, int32_t code) {
    const int32_t length = xfrErrorText(static_cast<int32_t>(record.channel), code, record.logText, 255);
    if (length > 0) {
        logLine(record.logFile, record.logText, static_cast<uint32_t>(length));
    }
}

// Whether the operation that is ending is a download or an upload: the state
// running (or due, when a time stop ends it), or for a data connection's
// states and the TLS steps before a transfer's data the one it resumes. The
// final reply that listings share comes after both transfers have used
// their one-shot settings, so it does not count.
bool transferEnding(const ChannelRecord& record) {
    const int32_t state = record.step.thisState > 0 ? record.step.thisState : record.step.nextState;
    const StateGroup group = operationGroup(state, record.step.resumeState);
    return group == StateGroup::Download || group == StateGroup::Upload;
}

// The AUTO_CALL loop looks again after a second at most when no time stop
// bounds the wait.
constexpr uint32_t kLongestStepWait = 1000;

// ms from now to the tick, 0 once it lies behind; `extra` for a time stop,
// which passes one tick after its tick count.
uint32_t msUntil(uint32_t now, uint32_t tick, uint32_t extra = 0) {
    return tickLater(now, tick) ? 0 : tick - now + extra;
}

// A socket the channel still holds: a step's entry names nothing closed since.
bool heldSocket(const ChannelRecord& record, platform::SocketHandle socket) {
    return socket != 0 && (socket == record.control.socket || socket == record.data.socket ||
                           socket == record.dataSetup.listenSocket);
}

void addWait(StepWait& wait, const ChannelRecord& record, platform::SocketHandle socket, int mode) {
    if (wait.count < 2 && heldSocket(record, socket)) wait.entries[wait.count++] = {socket, mode};
}

// Between two driver calls of the AUTO_CALL loop: when the step's state
// waits for a socket and will repeat, sleep in a poll on it until it is
// ready or the time stop passes, instead of calling again at once. A 9999
// step has already slept.
void waitForProgress(const ChannelRecord& record, int32_t result) {
    if (result == kNotBeforeAhead || record.step.waitCount == 0) {
        if (classicTiming()) platform::sleepMs(0);
        return;
    }
    // What a caller with AUTO_CALL off is told to wait for (stepWait), waited here.
    const StepWait wait = stepWait(record, platform::tickCount());
    if (wait.count == 0) return;
    platform::socketWait(wait.entries, static_cast<int>(wait.count), wait.ms);
}

}  // namespace

// The checks of a step before its state runs, in the driver's order: a
// step that only repeats its state names what it waits for; one that
// returned without running a state left the reason in the record.
StepWait stepWait(const ChannelRecord& record, uint32_t now) {
    StepWait wait{};
    const StepFields& step = record.step;
    if (step.nextState <= 0) return wait;  // idle: nothing to wait for
    if (step.waitCount > 0) {
        for (uint32_t i = 0; i < step.waitCount && i < 2; ++i) {
            addWait(wait, record, step.waitFor[i].socket, step.waitFor[i].mode);
        }
        if (wait.count == 0) return wait;
        wait.ms = kLongestStepWait;
        if (step.timeStop != 0) wait.ms = msUntil(now, step.timeStop, 1);
    } else if (step.notBefore != 0 && tickLater(step.notBefore, now)) {
        // A delay: an exact one, or a built-in pause that its socket's
        // readiness ends (a queue that drains gives no readiness: look again).
        wait.ms = step.notBefore - now;
        if (step.earlySocket != 0) {
            if (tickLater(step.earlyFrom, now)) {
                wait.ms = msUntil(now, step.earlyFrom);
            } else if (step.earlyMode == kReadyDrained) {
                wait.ms = 1;
            } else {
                addWait(wait, record, step.earlySocket, static_cast<int>(step.earlyMode));
            }
        }
    } else if (record.replies.ledger.settling != 0) {
        // Replies owed to earlier commands, awaited up to their deadline.
        addWait(wait, record, record.control.socket, kPollReadable);
        wait.ms = msUntil(now, record.replies.ledger.settleDeadline);
    } else if (step.timeStop != 0 && tickLater(now, step.timeStop)) {
        return wait;  // the time stop has passed: the next step ends the operation
    } else if (step.awaitWritable != 0) {
        // A connect under way, or a control connection that takes no bytes.
        addWait(wait, record, record.control.socket, kPollWritable);
        wait.ms = step.timeStop != 0 ? msUntil(now, step.timeStop, 1) : kLongestStepWait;
        if (record.session.nonBlockingArg != 0 && tickLater(record.session.attemptEnd, now) &&
            record.session.attemptEnd - now < wait.ms) {
            wait.ms = record.session.attemptEnd - now;  // this address's share ends
        }
    }
    if (wait.ms > kLongestStepWait) wait.ms = kLongestStepWait;
    return wait;
}


void endOneShotSettings(ChannelRecord& record) {
    if (!transferEnding(record)) return;
    record.transfer.restartDownload = 0;
    record.transfer.appendUpload = 0;
    record.transfer.restartOffset = 0;
    record.transfer.fileOffset = 0;
    record.transfer.localCreateNew = 0;
}

void formatClockText(uint32_t tick, char* out) {
    const uint32_t t = tick & 0x7FFFF;
    platform::formatText(out, 16, "%3ld.%3ld", static_cast<long>(t / 1000), static_cast<long>(t % 1000));
    for (int i = 0; i < 10 && out[i] != '\0'; ++i) {
        if (out[i] == ' ') out[i] = '0';
    }
}

int32_t errorExit(ChannelRecord& record, int32_t sockCode, int32_t xfrCode) {
    if (record.logFile != 0) {
        char clock[16];
        formatClockText(platform::tickCount(), clock);
        logFormat(record,
                  "ERROR(%s): SockCode=%d xfrCode=%d PrevState=%d ThisState=%d NextState=%d\r\n",
                  clock, sockCode, xfrCode, record.step.prevState, record.step.thisState, record.step.nextState);
        if (xfrCode == XFR_NOT_COMPLETED) {
            logFormat(record, "ServerCode=%d\r\n", record.replies.replyCode);
            logFormat(record, "[%s]\n", record.recvText);
        }
        if (xfrCode < 0) logErrorText(record, xfrCode);
        if (sockCode < 0) logErrorText(record, sockCode);
    }
    // Settings made for one transfer must not reach the next one, whether
    // this one used them or failed before it could.
    endOneShotSettings(record);
    dropWaitingCommand(record);
    record.transfer.preliminaryAhead = 0;
    closeChannelSocket(record, 0, SocketKind::Listen);
    goTo(record, State::Idle);
    record.step.prevState = record.step.thisState;
    record.step.thisState = -1;
    record.step.lastSockCode = sockCode;
    record.step.timeStopCode = kTimeStopTimedOut;
    closeLocalFile(record);
    if (classicTiming()) platform::sleepMs(0);
    return sockCode < 0 ? sockCode : xfrCode;
}

uint32_t copyArgument(char* dest, const char* source, uint32_t max) {
    uint32_t count = 0;
    if (source != nullptr) {
        while (count < max && source[count] != '\0' && source[count] != '\r' &&
               source[count] != '\n') {
            dest[count] = source[count];
            ++count;
        }
    }
    dest[count] = '\0';
    return count;
}

std::optional<int32_t> startOperation(ChannelRecord& record, State startState, Drain drain) {
    goTo(record, startState);
    clearTimes(record);
    stopAwaitingEarlierReplies(record);
    // The reason of a TLS failure is the latest operation's, never an older one's.
    tlsOf(record).failure[0] = '\0';
    record.transfer.sizeAnnounced = 0;
    if (drain == Drain::kYes) beginOperation(record);
    if (record.options.autoCall == 0) {
        return std::nullopt;
    }
    const int32_t channel = static_cast<int32_t>(record.channel);
    int32_t result = xfrDriver(channel);
    while (result > 0) {
        waitForProgress(record, result);
        result = xfrDriver(channel);
    }
    return result;
}

int32_t passEarlierReplies(ChannelRecord& record) {
    const int32_t earlier = dropRepliesUntil(record, 1);
    if (earlier == XFR_SOCKET_CLOSED) {
        return controlConnectionLost(record);
    }
    if (earlier < 0) {
        return errorExit(record, 0, earlier);
    }
    if (earlier == 0) {
        // An earlier reply is still to come, or to end: the state repeats then.
        waitOn(record, record.control.socket, kPollReadable);
        return kStepGoesOn;
    }
    return kReplyNext;
}

void waitOn(ChannelRecord& record, platform::SocketHandle socket, int mode) {
    if (socket == 0 || record.step.waitCount >= 2) return;
    record.step.waitFor[record.step.waitCount] = platform::SocketWaitEntry{socket, mode};
    ++record.step.waitCount;
}

int32_t awaitReplyQueued(ChannelRecord& record, uint32_t wait) {
    if (const int32_t earlier = passEarlierReplies(record); earlier != kReplyNext) {
        return earlier;
    }
    // A reply that came before the close is still queued, and read first.
    const int32_t waiting = waitQueueData(record.control, wait);
    if (waiting < 0) {
        return controlConnectionLost(record);
    }
    // The state repeats until the reply's final line is there too.
    if (waiting == 0 || !replyReadable(record)) {
        waitOn(record, record.control.socket, kPollReadable);
        return kStepGoesOn;
    }
    return kReplyRead;
}

int32_t awaitReply(ChannelRecord& record, uint32_t wait) {
    if (const int32_t queued = awaitReplyQueued(record, wait); queued != kReplyRead) {
        return queued;
    }
    return readQueuedReply(record);
}

int32_t readQueuedReply(ChannelRecord& record) {
    const int32_t reply = readReply(record);
    if (reply < 0) {
        return errorExit(record, 0, reply);
    }
    // The connection closed inside the reply: it never became whole.
    return reply == kNoReply ? controlConnectionLost(record) : kReplyRead;
}

int32_t commandSent(ChannelRecord& record, int32_t sent, State replyState) {
    if (sent < 0) {
        return errorExit(record, sent, XFR_WRITE_ERROR);
    }
    setTimes(record, settings.responseDelay.get(), settings.responseWait.get());
    goTo(record, replyState);
    // The AUTO_CALL loop waits for the reply before the reply state runs.
    waitOn(record, record.control.socket, kPollReadable);
    return kStepGoesOn;
}

void setTimesAfterPause(ChannelRecord& record, uint32_t pause, platform::SocketHandle socket) {
    const uint32_t exact = settings.responseDelay.get();
    const uint32_t stop = exact + pause + settings.responseWait.get();
    setTimesEndingEarly(record, exact, pause, stop, socket, kPollReadable);
}

int32_t controlConnectionLost(ChannelRecord& record) {
    return errorExit(record, XFR_SOCKET_CLOSED, 0);
}

int32_t dataReceiveFailed(ChannelRecord& record, int32_t received) {
    if (received == XFR_READ_ERROR || received == XFR_WRITE_ERROR) return errorExit(record, 0, received);
    return errorExit(record, received, XFR_READ_ERROR);
}

}  // namespace xfr

using namespace xfr;

extern "C" int32_t XFR_CALL xfrDriver(int32_t channel) {
    return withChannel(channel, [&](ChannelRecord& record) -> int32_t {
        return runStep(record);
    });
}
