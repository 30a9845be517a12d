// A tick count and sleeps that tests control through the platform hooks:
// set fakeNow, install fakeTick as hooks.tickCount, and fakeSleep (which
// advances the clock) or recordSleep as hooks.sleepMs; sleeps lists every
// sleep asked for.
#pragma once

#include <cstdint>
#include <vector>

namespace xfrtest {

extern uint32_t fakeNow;
extern std::vector<uint32_t> sleeps;

uint32_t fakeTick();
void fakeSleep(uint32_t ms);
void recordSleep(uint32_t ms);

}  // namespace xfrtest
