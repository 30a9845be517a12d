/*
 * Keeps a settable tick count and a shared sleep log, so tests needn't really wait.
 */
#include "support/fake_clock.h"

namespace xfrtest {

uint32_t fakeNow = 0;
std::vector<uint32_t> sleeps;

uint32_t fakeTick() { return fakeNow; }

void fakeSleep(uint32_t ms) {
    sleeps.push_back(ms);
    fakeNow += ms;
}

void recordSleep(uint32_t ms) { sleeps.push_back(ms); }

}  // namespace xfrtest
