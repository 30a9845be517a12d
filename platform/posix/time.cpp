#include <sched.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>

#include "platform/native.h"

namespace xfr::platform::native {

uint32_t tickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Unsigned arithmetic wraps like a 32-bit millisecond counter.
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void sleepMs(uint32_t milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(milliseconds / 1000u);
    wait.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    // A signal cuts the sleep short; sleep the rest.
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

void localTime(LocalTime& out) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    // Loads the time zone on the first call only: localtime_r, unlike
    // localtime and tzset, does not look at TZ again.
    if (localtime_r(&now.tv_sec, &parts) == nullptr) {
        out = LocalTime{1970, 1, 1, 0, 0, 0, 0};
        return;
    }
    out.year = parts.tm_year + 1900;
    out.month = parts.tm_mon + 1;
    out.day = parts.tm_mday;
    out.hour = parts.tm_hour;
    out.minute = parts.tm_min;
    out.second = parts.tm_sec;
    out.millisecond = static_cast<int>(now.tv_nsec / 1000000L);
}

}  // namespace xfr::platform::native
