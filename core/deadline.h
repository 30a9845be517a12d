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
// The tick count delay ms after now, for notBefore and timeStop, where 0
// means "none": a time that lands on tick 0 becomes tick 1, so that it still
// counts.
uint32_t tickAfter(uint32_t now, uint32_t delay);

// notBefore := now + notBeforeDelay; timeStop := now + timeStopDelay. The
// not-before time is an exact minimum.
void setTimes(ChannelRecord& record, uint32_t notBeforeDelay, uint32_t timeStopDelay);

// What ends a built-in pause early: a socket ready in a mode of pollSocket,
// or kReadyDrained, the socket's send queue empty.
constexpr uint32_t kReadyDrained = 4;

// notBefore := now + exactDelay + pause, where pause is a built-in pause that
// ends as soon as socket is ready in mode (classic timing: it never does);
// timeStop := now + timeStopDelay.
void setTimesEndingEarly(ChannelRecord& record, uint32_t exactDelay, uint32_t pause,
                         uint32_t timeStopDelay, platform::SocketHandle socket, uint32_t mode);

}  // namespace xfr
