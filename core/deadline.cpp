// Tick-count deadlines.
#include "core/deadline.h"

#include "core/settings.h"

namespace xfr {

bool deadlineReached(uint32_t now, uint32_t deadline) {
    // With deadline 0xFFFFFFF0 and now 0x10 the difference wraps to 32, so it counts as reached;
    // this holds only while the two ticks are less than 2^31 apart.
    return static_cast<int32_t>(now - deadline) >= 0;
}

bool tickLater(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

uint32_t tickAfter(uint32_t now, uint32_t delay) {
    const uint32_t tick = now + delay;
    return tick != 0 ? tick : 1;
}

void setTimes(ChannelRecord& record, uint32_t notBeforeDelay, uint32_t timeStopDelay) {
    const uint32_t now = platform::tickCount();
    record.step.notBefore = tickAfter(now, notBeforeDelay);
    record.step.timeStop = tickAfter(now, timeStopDelay);
    // Drops a socket left by setTimesEndingEarly, which could otherwise cut this exact minimum
    // short.
    record.step.earlySocket = 0;
}

void setTimesEndingEarly(ChannelRecord& record, uint32_t exactDelay, uint32_t pause,
                         uint32_t timeStopDelay, platform::SocketHandle socket, uint32_t mode) {
    const uint32_t now = platform::tickCount();
    record.step.notBefore = tickAfter(now, exactDelay + pause);
    record.step.timeStop = tickAfter(now, timeStopDelay);
    record.step.earlySocket = classicTiming() ? 0 : socket;
    record.step.earlyMode = mode;
    // At tick 1000 with exactDelay 100 and pause 500, notBefore is 1600 and earlyFrom 1100. No
    // tickAfter here: earlySocket 0, not tick 0, means none.
    record.step.earlyFrom = now + exactDelay;
}

}  // namespace xfr
