// Tick-count deadlines.
#include "core/deadline.h"

namespace xfr {

bool deadlineReached(uint32_t now, uint32_t deadline) {
    return static_cast<int32_t>(now - deadline) >= 0;
}

bool tickLater(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

void setTimes(ChannelRecord& record, uint32_t notBeforeDelay, uint32_t timeStopDelay) {
    const uint32_t now = platform::tickCount();
    record.notBefore = now + notBeforeDelay;
    record.timeStop = now + timeStopDelay;
}

}  // namespace xfr
