// Reading FTP replies and sending commands on a channel's control connection.
#pragma once

#include <cstdint>

#include "core/channel.h"

namespace xfr {

// readReply's result when no whole reply can come: the channel has no control
// socket, or the server closed the connection before the reply's final line.
// A whole reply is never this short: its final line has a code and a space.
constexpr int32_t kNoReply = 1;

// Replies owed: sendControl counts each command it sends, the greeting is
// owed once the control connection is made (expectGreeting), and readReply
// settles the oldest one with each final reply it reads (a command's first
// 1xx reply is preliminary and settles nothing). Replies come in the order of
// their commands, so while more than one is owed the next reply to arrive
// belongs to an earlier command, not to the newest one.

// One whole reply: the length of its final line (3 or more), kNoReply, -22,
// -18, or a socket code.
int32_t readReply(ChannelRecord& record);
// The leading digits of recvText (at most 10; a value past the 32-bit range
// stays the largest code); sets replyTail.
int32_t parseReplyCode(ChannelRecord& record);
// The leading digits of what waits on the control connection, without
// taking it, parsed as parseReplyCode does: the code of a reply that came in
// place of a data connection.
int32_t peekReplyCode(ChannelRecord& record);
// Whether the control queue holds a reply up to its final line, as
// readReply reads it (or the connection's close, or a queue too full to
// wait for more), so that reading it cannot wait inside a step for a reply
// whose first lines came but whose end has not. Loads what has arrived;
// never waits.
bool wholeReplyQueued(ChannelRecord& record);
// Whether readReply may run now without waiting inside the step for the rest
// of a reply: the whole reply is queued, or classic timing, which reads a
// reply line by line within the line wait, as ever.
bool replyReadable(ChannelRecord& record);
// A new control connection: its greeting is the one reply owed.
void expectGreeting(ChannelRecord& record);
// The session ends: nothing owed is awaited any more.
void forgetOwedReplies(ChannelRecord& record);
// Before a new command: reads and drops the replies still owed for earlier
// commands, as far as they have arrived; once none is owed, discards whatever
// else waits (text the server sent unasked). 1 when none is owed any more, 0
// while one is still to come, -1 when the connection closed or failed, -22
// when a reply did not end within the response wait.
int32_t drainReplies(ChannelRecord& record);
// While the newest command's reply is awaited: reads and drops the whole
// replies owed for earlier commands, as far as they have arrived. 1 when the
// next reply is the newest command's, 0 while an earlier one is still to
// come, -1 when the connection closed or failed, -22 when a reply did not
// end within the response wait.
int32_t skipEarlierReplies(ChannelRecord& record);

// Whether a zero sleep follows each send of sendPieces, letting other
// threads run between the pieces of a command.
enum class YieldBetweenSends { kNo, kYes };
// Sends length bytes as the socket takes them, one send after another, until
// all are out or a send fails; sent tells how many went out, also on failure.
// length, the failed send's result, or -1 for a send that moved nothing
// (which must not pass for success).
int32_t sendPieces(platform::SocketHandle socket, const char* buffer, int32_t length, int32_t& sent,
                   YieldBetweenSends yield);
// length, -1 when the socket is not ready or not alive, or the negated error.
int32_t sendAll(platform::SocketHandle socket, const char* buffer, int32_t length);
// sendAll with up to 100 attempts.
int32_t sendCommand(platform::SocketHandle socket, const char* buffer, int32_t length);

// Formats a command into sendText and sends it on the control socket:
// the send result.
int32_t sendControl(ChannelRecord& record, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace xfr
