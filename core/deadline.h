// Tick-count deadlines: the wrap-safe comparisons and a channel's two step times.
#pragma once

#include <cstdint>

#include "core/channel.h"

namespace xfr {

// True once the tick count has reached the deadline. Compares the distance,
// so a wrap of the 32-bit tick count between setting and checking does not
// fire early.
bool deadlineReached(uint32_t now, uint32_t deadline);
// True when tick a lies after tick b, by the same wrap-safe comparison.
bool tickLater(uint32_t a, uint32_t b);

// notBefore := now + notBeforeDelay; timeStop := now + timeStopDelay.
void setTimes(ChannelRecord& record, uint32_t notBeforeDelay, uint32_t timeStopDelay);

}  // namespace xfr
