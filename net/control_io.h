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
// result.
int32_t sendControl(ChannelRecord& record, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace xfr
