// Sending on a connection: commands on the control connection, upload data
// on the data connection, through the same two functions.
#include "net/control_io.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "core/deadline.h"
#include "core/log.h"
#include "core/settings.h"
#include "net/replies.h"
#include "net/sockets.h"
#include "net/tls.h"
#include "xfr32.h"

namespace xfr {

namespace {

constexpr int kSendAttempts = 100;

// Whether a zero sleep follows each send of sendPieces, letting other
// threads run between the pieces of a command (classic timing only).
enum class YieldBetweenSends { kNo, kYes };

// Sends length bytes as the socket takes them, one send after another, until
// all are out or a send fails; sent tells how many went out, also on failure.
// length, the failed send's result, or -1 for a send that moved nothing
// (which must not pass for success).
int32_t sendPieces(Connection& connection, const char* buffer, int32_t length, int32_t& sent,
                   YieldBetweenSends yield) {
    sent = 0;
    while (sent < length) {
        const int32_t result = recordSend(connection, buffer + sent, length - sent);
        traceFormat("send(%d):%d\r\n", static_cast<int>(connection.socket), static_cast<int>(result));
        // A non-blocking socket that is full: the rest goes once it has room.
        if (result == platform::NetError::kWouldBlock && sent > 0 &&
            waitWritable(connection.socket, settings.responseWait.get()) == 1) {
            continue;
        }
        if (result < 0) return result;
        if (result == 0) return XFR_SOCKET_CLOSED;
        sent += result < length - sent ? result : length - sent;
        if (yield == YieldBetweenSends::kYes && classicTiming()) platform::sleepMs(0);
    }
    return length;
}

// One attempt: sends length bytes once the socket is writable (within limit
// ms, where the setting asks to wait before a send); sent tells how many went
// out, also on failure.
int32_t sendAttempt(Connection& connection, const char* buffer, int32_t length, int32_t& sent, uint32_t limit) {
    sent = 0;
    if (length < 0 || (buffer == nullptr && length > 0)) return XFR_SOCKET_CLOSED;
    const platform::SocketHandle socket = connection.socket;
    if (settings.waitBeforeSend.get()) {
        // A socket that takes bytes now needs no further look (but in
        // classic timing): a dead one fails the send itself.
        const bool writableNow = socket != 0 && !classicTiming() && pollSocket(socket, kPollWritable) == 1;
        if (!writableNow && waitWritable(socket, limit) != 1) return XFR_SOCKET_CLOSED;
    } else if (classicTiming()) {
        if (!socketAlive(socket)) return XFR_SOCKET_CLOSED;
        platform::sleepMs(0);
    }
    return sendPieces(connection, buffer, length, sent, YieldBetweenSends::kYes);
}

// A send that failed so because the connection is gone: trying again
// cannot succeed, and outside classic timing the attempts would only hold
// the step for the response wait.
bool connectionGone(int32_t result) {
    using platform::NetError;
    return result == NetError::kConnectionReset || result == NetError::kConnectionAborted ||
           result == NetError::kNetworkReset || result == NetError::kNotConnected || result == NetError::kShutDown;
}

}  // namespace

int32_t sendAll(Connection& connection, const char* buffer, int32_t length, SendStart start) {
    if (start == SendStart::kWritableNow) {
        // The socket was just found writable: one try without a look first.
        int32_t sent = 0;
        const int32_t result = sendPieces(connection, buffer, length, sent, YieldBetweenSends::kNo);
        if (result >= 0 || sent > 0) return result;
    }
    int32_t result = XFR_SOCKET_CLOSED;
    // The response wait bounds all attempts together: a peer that stops
    // reading ends the send once, not once per attempt.
    const uint32_t wait = settings.responseWait.get();
    const uint32_t deadline = platform::tickCount() + wait;
    for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
        const uint32_t now = platform::tickCount();
        const uint32_t left = deadlineReached(now, deadline) ? 0 : deadline - now;
        int32_t sent = 0;
        result = sendAttempt(connection, buffer, length, sent, left);
        if (result >= 0) return result;
        // Part of the buffer is already on the wire: sending it again would
        // duplicate those bytes (a corrupt upload block), so give up; so too
        // when a fatal TLS error ended the link.
        if (sent > 0 || recordBroken(connection)) return result;
        if (!classicTiming() && connectionGone(result)) return result;
        if (deadlineReached(platform::tickCount(), deadline)) return result;
        platform::sleepMs(static_cast<uint32_t>(attempt));
    }
    return result;
}

int32_t sendSome(Connection& connection, const char* buffer, int32_t length) {
    return recordSend(connection, buffer, length);
}

namespace {

// Sends a command of sendText and counts it as owed: the send result.
int32_t sendCounted(ChannelRecord& record, const char* text, int32_t length) {
    const int32_t sent = sendAll(record.control, text, length);
    if (sent >= 0) countCommand(record);
    return sent;
}

int32_t sendWaiting(ChannelRecord& record) {
    record.step.commandWaiting = 0;
    return sendCounted(record, record.sendText, static_cast<int32_t>(std::strlen(record.sendText)));
}

// The first try of a command that must not wait in its step: kWouldBlock
// when the socket takes no byte now, else the count sent (0: not tried, the
// socket is writable) or the failure of a send that moved nothing. A
// non-blocking socket is tried at once, the send being the look.
int32_t firstTry(ChannelRecord& record, int32_t length) {
    if (record.control.queue.receivesNow == 0) {
        return pollSocket(record.control.socket, kPollWritable) == 0 ? platform::NetError::kWouldBlock : 0;
    }
    const int32_t sent = sendSome(record.control, record.sendText, length);
    traceFormat("send(%d):%d\r\n", static_cast<int>(record.control.socket), static_cast<int>(sent));
    return sent;
}

}  // namespace

int32_t sendControl(ChannelRecord& record, const char* format, ...) {
    // Commands go in order: one still waiting goes first, whatever it takes.
    if (record.step.commandWaiting != 0) {
        if (const int32_t earlier = sendWaiting(record); earlier < 0) return earlier;
    }
    dropUnaskedReplies(record);
    va_list args;
    va_start(args, format);
    const int32_t length = platform::formatTextV(record.sendText, kTextBufferSize, format, args);
    va_end(args);
    int32_t first = 0;
    if (length > 0 && !classicTiming() && record.control.socket != 0) {
        first = firstTry(record, length);
        if (first == platform::NetError::kWouldBlock) {
            record.step.commandWaiting = 1;
            return length;
        }
        // A send that moved nothing (an interrupted one) is tried again whole.
        if (first < 0) first = 0;
        if (first >= length) {
            countCommand(record);
            return length;
        }
    }
    // The rest, with sendAll's waits and retries.
    const int32_t sent = sendCounted(record, record.sendText + first, length - first);
    return sent < 0 ? sent : length;
}

int32_t sendWaitingCommand(ChannelRecord& record) {
    if (record.step.commandWaiting == 0) return 1;
    if (pollSocket(record.control.socket, kPollWritable) == 0) return 0;
    const int32_t sent = sendWaiting(record);
    // Logged when it was formatted: the step that sends it logs it no more.
    record.sendText[0] = '\0';
    return sent < 0 ? sent : 1;
}

void dropWaitingCommand(ChannelRecord& record) { record.step.commandWaiting = 0; }

}  // namespace xfr
