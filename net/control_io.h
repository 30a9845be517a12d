// Reading FTP replies and sending commands on a channel's control connection.
#pragma once

#include <cstdint>

#include "core/channel.h"

namespace xfr {

// readReply's result when no whole reply can come: the channel has no control
// socket, or the server closed the connection before the reply's final line.
// A whole reply is never this short: its final line has a code and a space.
constexpr int32_t kNoReply = 1;

// One whole reply: the length of its final line (3 or more), kNoReply, -22,
// -18, or a socket code.
int32_t readReply(ChannelRecord& record);
// The leading digits of recvText (at most 10); sets replyTail.
int32_t parseReplyCode(ChannelRecord& record);
// The leading digits of what waits on the control connection, without
// taking it: the code of a reply that came in place of a data connection.
int32_t peekReplyCode(ChannelRecord& record);
// Discards whatever waits on the control connection.
void drainReplies(ChannelRecord& record);

// length, -1 when the socket is not ready or not alive, or the negated error.
int32_t sendAll(platform::SocketHandle socket, const char* buffer, int32_t length);
// sendAll with up to 100 attempts.
int32_t sendCommand(platform::SocketHandle socket, const char* buffer, int32_t length);

// Formats a command into sendText and sends it on the control socket:
// the send result.
int32_t sendControl(ChannelRecord& record, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace xfr
