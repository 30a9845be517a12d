// Ending an upload that must not pass for complete.
#pragma once

#include <cstdint>

#include "core/channel.h"

namespace xfr {

// closeTransfer with the data connection reset instead of closed in order:
// a server takes an orderly close for the end of the file and keeps what
// it has as the whole file; a reset tells it that the upload failed.
void abortTransfer(ChannelRecord& record, uint32_t pause);

}  // namespace xfr
