// The one reader of FTP replies on a channel's control connection, and the
// ledger of the replies it owes (record.replies): no other code reads or
// writes what is owed.
//
// Replies come in the order of their commands. Each command sent is owed one
// final reply (a first 1xx reply is preliminary and settles nothing), and so
// is the greeting of a new connection; while more than one is owed, the next
// reply to arrive belongs to an earlier command, not to the newest one.
#pragma once

#include <cstdint>

#include "core/channel.h"

namespace xfr {

// ---- reading a reply ----

// readReply's result when no whole reply can come: the channel has no control
// socket, or the server closed the connection before the reply's final line.
// A whole reply is never this short: its final line has a code and a space.
constexpr int32_t kNoReply = 1;

// One whole reply: the length of its final line (3 or more), kNoReply, -22,
// -18, or a socket code. Its final line settles the oldest reply owed.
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

// ---- the ledger: one verb per act ----

// A new control connection: its greeting is the one reply owed.
void expectGreeting(ChannelRecord& record);
// The session ends: nothing owed is awaited any more.
void forgetReplies(ChannelRecord& record);
// A command is about to go: whole replies that came while none was owed
// answer nothing this side sent (a reply a server sent twice) and are
// dropped, so that the command takes only its own reply. Only what the ring
// holds already: no system call, no wait.
void dropUnaskedReplies(ChannelRecord& record);
// A command went out: one more final reply is owed.
void countCommand(ChannelRecord& record);
// Reads and drops whole replies while more than owedLeft are owed, as far as
// they have arrived; at owedLeft 0 also whatever else waits once none is
// owed (text the server sent unasked). 1 once no more than owedLeft are owed,
// 0 while one is still to come, -1 when the connection closed or failed,
// -22 when a reply did not end within the response wait.
int32_t dropRepliesUntil(ChannelRecord& record, uint32_t owedLeft);
// An operation begins. The new command takes only its own reply: those still
// owed for earlier commands are dropped as far as they have come (a data
// connection still open is closed first, as a server sends the final reply
// of a failed transfer only once it is gone), and the rest are awaited in
// the operation's first steps, for at most the response wait.
void beginOperation(ChannelRecord& record);
// At the start of each step: whether the operation still awaits the replies
// of earlier commands (they are dropped as they come, until none is owed or
// the response wait is over).
bool awaitingEarlierReplies(ChannelRecord& record, uint32_t now);
// The operation is abandoned: its steps await earlier replies no more.
void stopAwaitingEarlierReplies(ChannelRecord& record);
// How many are owed (for the tests).
uint32_t owedReplyCount(const ChannelRecord& record);

}  // namespace xfr
