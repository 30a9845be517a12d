// The driver cycle's helpers that every state and operation function uses.
#pragma once

#include <cstdint>
#include <optional>

#include "core/channel.h"
#include "ftp/states.h"

namespace xfr {

// Ends the current operation: logs, closes the listening socket and the local
// file, makes the channel idle. Returns sockCode if negative, else xfrCode.
int32_t errorExit(ChannelRecord& record, int32_t sockCode, int32_t xfrCode);

// When the operation that ends (failed or aborted) is a download or an
// upload, clears its one-shot settings: the restart flag, the REST offset and
// the local file offset. Call before the channel is made idle.
void endOneShotSettings(ChannelRecord& record);

// Copies until NUL, CR or LF or max characters, then a terminating NUL
// (at dest[max] at the latest). Returns the characters copied. A null source
// copies nothing.
uint32_t copyArgument(char* dest, const char* source, uint32_t max);

// The clock text "sss.mmm" of a tick count (seconds modulo 524.288), in the
// caller's buffer of at least 16 bytes.
void formatClockText(uint32_t tick, char* out);

enum class Drain { kNo, kYes };

// The common end of every operation function, once it has checked and stored
// its arguments: sets the start state and clears both step times; when asked,
// reads the replies still owed for earlier commands and discards what else
// waits (replies owed that have not come yet hold the first state back, up
// to the response wait); with AUTO_CALL off returns nullopt, otherwise runs
// xfrDriver while it returns a positive value, returning the last result (0
// or a negative code).
std::optional<int32_t> startOperation(ChannelRecord& record, State startState, Drain drain);

// Drops the replies owed for commands before the newest one as they arrive:
// kReplyNext once the next reply is the newest command's, kStepGoesOn while
// an earlier one is still to come, or the error exit's result.
constexpr int32_t kReplyNext = INT32_MIN + 2;
int32_t passEarlierReplies(ChannelRecord& record);

// The state of this step repeats until socket is ready in mode (a mode of
// pollSocket): the AUTO_CALL loop sleeps in a poll on it meanwhile. Up to
// two sockets per step.
void waitOn(ChannelRecord& record, platform::SocketHandle socket, int mode);

// The reply a state waits for, once the earlier ones are passed:
// kStepGoesOn while none is queued (the state
// repeats and its time stop bounds the wait), the error exit's result when
// the reply is an error or cannot be read, or when the server has closed the
// connection, kReplyRead once it has been read. The step itself waits up to
// `wait` ms for the reply to begin; 0 leaves the wait to the time between
// steps.
constexpr int32_t kReplyRead = INT32_MIN + 1;
int32_t awaitReply(ChannelRecord& record, uint32_t wait = 0);

// As awaitReply, but leaves the queued reply unread for the caller:
// kReplyRead once one is there to be read, otherwise the same results.
int32_t awaitReplyQueued(ChannelRecord& record, uint32_t wait = 0);
// awaitReply's second half, once awaitReplyQueued found the reply whole:
// reads it; an error reply or a close mid-reply ends the operation.
int32_t readQueuedReply(ChannelRecord& record);

// The common tail of a state that sends a command: a failed send ends the
// operation with the send result; otherwise the reply is awaited in
// replyState, within the response wait.
int32_t commandSent(ChannelRecord& record, int32_t sent, State replyState);

// The times of a reply or connection looked for after a built-in pause: the
// response delay exactly, then `pause` ms that end as soon as socket is
// readable; the response wait counts from the pause's end, so that a wait
// shorter than the pause still works.
void setTimesAfterPause(ChannelRecord& record, uint32_t pause, platform::SocketHandle socket);

// No not-before time and no time stop: the next step runs at once, unbounded.
inline void clearTimes(ChannelRecord& record) {
    record.step.notBefore = 0;
    record.step.timeStop = 0;
}

// The end of an operation whose control connection the server closed (or
// whose receive failed): no reply can come on it any more, so nothing waits
// for one. The error exit's -1; the session counts as closed.
int32_t controlConnectionLost(ChannelRecord& record);
// The error exit of a data receive that failed: a socket's failure (a
// reset) ends the step as a network failure, a failure of the TLS link
// above it (a cut without close_notify, a bad record) as its own library
// code, which leaves the session open.
int32_t dataReceiveFailed(ChannelRecord& record, int32_t received);

// What the channel's next driver call waits for, as the AUTO_CALL loop and
// the pauses of the driver's own steps wait: the sockets, and how long a
// caller may wait before calling again (0: at once).
struct StepWait {
    platform::SocketWaitEntry entries[2];
    uint32_t count;
    uint32_t ms;
};
StepWait stepWait(const ChannelRecord& record, uint32_t now);

}  // namespace xfr
