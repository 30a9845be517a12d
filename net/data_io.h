// Sending on the data connection of an upload, and ending an upload that
// must not pass for complete.
#pragma once

#include <cstdint>

#include "core/channel.h"

namespace xfr {

// Sends a whole block on a data socket that was just found writable: one
// send, more only when the system took part of the block. A send that fails
// before any byte went out is handed to sendCommand, with its waits and
// retries, so that a block meets every failure as the first block of a step
// does; one that fails after part of the block went out gives up, as
// sendCommand does, rather than send those bytes twice. length, -1, or the
// negated socket error.
int32_t sendDataBlock(platform::SocketHandle socket, const char* block, int32_t length);

// closeTransfer with the data connection reset instead of closed in order:
// a server takes an orderly close for the end of the file and keeps what
// it has as the whole file; a reset tells it that the upload failed.
void abortTransfer(ChannelRecord& record, uint32_t pause);

}  // namespace xfr
