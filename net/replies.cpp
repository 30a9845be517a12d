// The reply reader of the control connection and the ledger of what it owes.
#include "net/replies.h"

#include <cstring>

#include "core/deadline.h"
#include "core/log.h"
#include "core/settings.h"
#include "net/queue.h"
#include "net/sockets.h"
#include "xfr32.h"

namespace xfr {

namespace {

constexpr uint32_t kReplyTextMax = kTextBufferSize - 1;                  // 4095 characters
constexpr uint32_t kErrorReplyMax = sizeof(ReplyFields::errorReply) - 1;  // 255
constexpr int kMaxCodeDigits = 10;
constexpr uint32_t kDrainChunk = 255;
constexpr uint32_t kReplyPeek = 12;

// Appends text to a zero-terminated buffer of max characters; what does not
// fit is dropped.
void appendBounded(char* dest, uint32_t& length, uint32_t max, const char* text, uint32_t count) {
    if (length >= max) return;
    const uint32_t room = max - length;
    const uint32_t n = count < room ? count : room;
    std::memcpy(dest + length, text, n);
    length += n;
    dest[length] = '\0';
}

// The leading digits of the first `length` characters of text (a zero ends
// them too): at most ten, and a value past the 32-bit range stays the
// largest code, an error. digits tells how many were taken.
int32_t leadingCode(const char* text, uint32_t length, uint32_t& digits) {
    uint64_t code = 0;
    uint32_t i = 0;
    for (; i < kMaxCodeDigits && i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        code = code * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    digits = i;
    if (code > static_cast<uint64_t>(INT32_MAX)) code = static_cast<uint64_t>(INT32_MAX);
    return static_cast<int32_t>(code);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a line (n bytes, its line end included) opens with a reply code:
// three digits, the first 1 to 5, then a space, a hyphen or the line's end.
// Only such a line ends a reply or makes it an error; anything else ("99x",
// a zero byte, a fourth digit) is text inside a reply, as no server answers
// so.
bool codeLine(const char* line, uint32_t n) {
    if (n < 3 || line[0] < '1' || line[0] > '5' || !isDigit(line[1]) || !isDigit(line[2])) return false;
    return n == 3 || line[3] == ' ' || line[3] == '-' || line[3] == '\r' || line[3] == '\n';
}

// The final line of a reply: a code line that does not open a multi-line one.
bool finalLine(const char* line, uint32_t n) { return codeLine(line, n) && (n == 3 || line[3] != '-'); }

// A code line at or above the error level: it ends the read at once, even
// inside a multi-line reply.
bool errorLine(const char* line, uint32_t n, int32_t code) {
    return code >= settings.errorReplyLevel.get() && codeLine(line, n);
}

// A final reply was read: it settles the oldest one owed, unless it is that
// command's first 1xx reply. A command has one preliminary reply at most: a
// second one ends it (a server that fails a transfer may end it with a line
// of the code it began with).
void countFinalReply(ChannelRecord& record, int32_t code) {
    ReplyLedger& ledger = record.replies.ledger;
    if (code >= 100 && code <= 199 && ledger.preliminarySeen == 0) {
        ledger.preliminarySeen = 1;
        return;
    }
    ledger.preliminarySeen = 0;
    if (ledger.owed > 0) --ledger.owed;
}

// Whether readReply's result is a reply read to its end, an error reply
// included; the others are a connection that closed or a reply that did not
// end in time.
bool readThrough(int32_t result) { return result >= 3 || result == XFR_SERVER_ERROR; }

// Reads the next reply, which no command waits for any more, and logs it as
// dropped. readReply's result.
int32_t dropReply(ChannelRecord& record) {
    const int32_t result = readReply(record);
    if (readThrough(result)) {
        const char* line = record.recvText;
        const size_t length = std::strcspn(line, "\r\n");
        logFormat(record, "Late reply dropped: [%.*s]\r\n", static_cast<int>(length), line);
    }
    return result;
}

}  // namespace

int32_t parseReplyCode(ChannelRecord& record) {
    const char* text = record.recvText;
    uint32_t digits = 0;
    const int32_t code = leadingCode(text, kTextBufferSize, digits);
    // Behind the space or hyphen that follows the code; at the end of a line
    // that has nothing behind its code.
    record.replies.replyTail = record.recvText + digits + (text[digits] != '\0' ? 1 : 0);
    return code;
}

int32_t readReply(ChannelRecord& record) {
    if (record.control.socket == 0) return kNoReply;

    char* line = record.recvText;
    record.replies.errorReply[0] = '\0';
    record.replyText[0] = '\0';
    uint32_t replyLength = 0;
    uint32_t errorLength = 0;
    const uint32_t deadline = platform::tickCount() + settings.responseWait.get();

    for (;;) {
        if (deadlineReached(platform::tickCount(), deadline)) return XFR_TIMED_OUT;
        if (classicTiming()) platform::sleepMs(0);

        const int32_t n =
            readLine(record.control, line, kTextBufferSize, settings.lineWait.get());
        if (n == -1) return kNoReply;  // the server closed the connection: no more reply
        if (n < 0) return n;
        if (n == 0) continue;
        // A line the close cut before its LF is no reply line ("213 1" of
        // "213 1000"): the reply did not come whole.
        if (line[n - 1] != '\n' && static_cast<uint32_t>(n) + 1 < kTextBufferSize &&
            loadQueue(record.control) < 0) {
            return kNoReply;
        }
        // A zero byte from the server ends the line's text.
        const void* zero = std::memchr(line, '\0', static_cast<size_t>(n));
        const uint32_t length = zero != nullptr
                                    ? static_cast<uint32_t>(static_cast<const char*>(zero) - line)
                                    : static_cast<uint32_t>(n);

        appendBounded(record.replyText, replyLength, kReplyTextMax, line, length);
        if (line[0] == ' ') {
            logFormat(record, "c: %s", line);
            continue;
        }

        const int32_t code = parseReplyCode(record);
        record.replies.replyCode = code;
        const int32_t errorLevel = settings.errorReplyLevel.get();
        if (code == 0 || code >= errorLevel) {
            appendBounded(record.replies.errorReply, errorLength, kErrorReplyMax, line, length);
        }
        const uint32_t count = static_cast<uint32_t>(n);
        if (errorLine(line, count, code)) {
            logFormat(record, "\r\nFtpResponse: [%s] Code=%d\r\n", line, static_cast<int>(code));
            // The first line of a multi-line reply: its end is still to come.
            if (finalLine(line, count)) countFinalReply(record, code);
            return XFR_SERVER_ERROR;
        }
        if (finalLine(line, count)) {
            countFinalReply(record, code);
            return n;
        }
        logFormat(record, "r: %s", line);
    }
}

namespace {

// Whether the first `length` bytes of queued hold a reply's final line.
bool holdsFinalLine(const char* queued, uint32_t length) {
    uint32_t start = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (queued[i] != '\n') continue;
        const char* line = queued + start;
        const uint32_t n = i + 1 - start;  // with its LF, as readLine counts
        start = i + 1;
        if (line[0] == ' ') continue;  // a continuation line
        uint32_t digits = 0;
        const int32_t code = leadingCode(line, n, digits);
        if (errorLine(line, n, code) || finalLine(line, n)) return true;
    }
    return false;
}

}  // namespace

bool wholeReplyQueued(ChannelRecord& record) {
    Connection& control = record.control;
    char queued[kQueueRingSize];
    // What the ring holds first: a reply that is there needs no load.
    if (holdsFinalLine(queued, static_cast<uint32_t>(copyQueued(control, queued, sizeof queued)))) return true;
    // The close (or a failed receive), also behind part of a reply: the
    // reader reports it, and the state must not wait on a socket that stays
    // readable.
    if (loadQueue(control) < 0) return true;
    const uint32_t length = static_cast<uint32_t>(copyQueued(control, queued, sizeof queued));
    if (length + 1 >= kQueueRingSize) return true;  // no room for more: read what is there
    return holdsFinalLine(queued, length);
}

int32_t peekReplyCode(ChannelRecord& record) {
    char peeked[kReplyPeek];
    const int32_t count = peekQueue(record.control, peeked, kReplyPeek);
    if (count <= 0) return 0;
    uint32_t digits = 0;
    return leadingCode(peeked, static_cast<uint32_t>(count), digits);
}

bool replyReadable(ChannelRecord& record) { return classicTiming() || wholeReplyQueued(record); }

// ---- the ledger ----

void expectGreeting(ChannelRecord& record) { record.replies.ledger = ReplyLedger{1, 0, 0, 0}; }

void forgetReplies(ChannelRecord& record) {
    record.replies.ledger.owed = 0;
    record.replies.ledger.preliminarySeen = 0;
}

void dropUnaskedReplies(ChannelRecord& record) {
    char queued[kQueueRingSize];
    while (record.replies.ledger.owed == 0) {
        const uint32_t length = static_cast<uint32_t>(copyQueued(record.control, queued, sizeof queued));
        if (length == 0 || !holdsFinalLine(queued, length)) return;
        const int32_t result = dropReply(record);
        record.replies.ledger.preliminarySeen = 0;  // a dropped 1xx is no part of the next command's reply
        if (!readThrough(result)) return;
    }
}

void countCommand(ChannelRecord& record) { ++record.replies.ledger.owed; }

namespace {

// Once none is owed: whatever else waits answers nothing. Bounded, so that a
// peer that never stops sending cannot hold the caller.
void discardUnasked(ChannelRecord& record) {
    char scratch[kDrainChunk];
    const uint32_t deadline = platform::tickCount() + settings.responseWait.get();
    for (;;) {
        if (waitQueueData(record.control, 0) != 1) return;
        if (takeFromQueue(record.control, scratch, kDrainChunk) < 0) return;
        if (deadlineReached(platform::tickCount(), deadline)) return;
    }
}

}  // namespace

int32_t dropRepliesUntil(ChannelRecord& record, uint32_t owedLeft) {
    while (record.replies.ledger.owed > owedLeft) {
        if (record.control.socket == 0) {
            forgetReplies(record);  // no connection: nothing can come
            return XFR_SOCKET_CLOSED;
        }
        const int32_t waiting = waitQueueData(record.control, 0);
        if (waiting < 0) return XFR_SOCKET_CLOSED;
        if (waiting == 0 || !replyReadable(record)) return 0;
        const int32_t result = dropReply(record);
        if (result == kNoReply) return XFR_SOCKET_CLOSED;
        if (!readThrough(result)) return result;
    }
    if (owedLeft == 0) discardUnasked(record);
    return 1;
}

void beginOperation(ChannelRecord& record) {
    ReplyLedger& ledger = record.replies.ledger;
    ledger.settling = 0;
    if (ledger.owed > 0 && record.data.socket != 0) closeChannelSocket(record, 0, SocketKind::Data);
    if (dropRepliesUntil(record, 0) != 0) return;
    ledger.settling = 1;
    ledger.settleDeadline = platform::tickCount() + settings.responseWait.get();
    logFormat(record, "Awaiting %lu earlier replies\r\n", static_cast<unsigned long>(ledger.owed));
}

bool awaitingEarlierReplies(ChannelRecord& record, uint32_t now) {
    ReplyLedger& ledger = record.replies.ledger;
    if (ledger.settling == 0) return false;
    if (dropRepliesUntil(record, 0) == 0 && !deadlineReached(now, ledger.settleDeadline)) return true;
    ledger.settling = 0;
    return false;
}

void stopAwaitingEarlierReplies(ChannelRecord& record) { record.replies.ledger.settling = 0; }

uint32_t owedReplyCount(const ChannelRecord& record) { return record.replies.ledger.owed; }

}  // namespace xfr
