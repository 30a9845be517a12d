// Sending on a channel's connections: the two send functions, for commands
// and upload data alike, and the command send of the control connection.
#pragma once

#include <cstdint>

#include "core/channel.h"
#include "net/replies.h"

namespace xfr {

// How sendAll's first attempt begins: with a look (and, where the setting
// asks, a wait) for writability, or at once on a socket just found writable.
enum class SendStart { kLookFirst, kWritableNow };

// Sends all length bytes, with up to 100 attempts bounded together by the
// response wait; an attempt that sent part of the buffer is not repeated
// (that would send those bytes twice). length, -1 when the socket is not
// ready or not alive, or the negated socket error.
int32_t sendAll(Connection& connection, const char* buffer, int32_t length,
                SendStart start = SendStart::kLookFirst);
// One send of what the socket takes now (the data socket of an upload is
// non-blocking): the count sent, or the negated error, NetError::kWouldBlock
// when the socket takes nothing now.
int32_t sendSome(Connection& connection, const char* buffer, int32_t length);

// Formats a command into sendText and sends it on the control connection
// (dropping unasked replies first, counting it as owed after): the send
// result. Outside classic timing a control connection that takes no bytes
// now (a server that stopped reading) holds no step: the command waits in
// sendText (commandWaiting) and the result is its length, as if sent.
int32_t sendControl(ChannelRecord& record, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The waiting command, at the start of a step: 1 once it went (or none
// waited), 0 while the socket still takes no bytes, or the send's failure.
int32_t sendWaitingCommand(ChannelRecord& record);
// The operation ended before its waiting command could go: it never goes.
void dropWaitingCommand(ChannelRecord& record);

}  // namespace xfr
