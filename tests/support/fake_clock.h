// A tick count and sleeps that tests put in the system-call table:
// set fakeNow, install fakeTick as the tickCount entry, and fakeSleep (which
// advances the clock) or recordSleep as the sleepMs entry; sleeps lists every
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
