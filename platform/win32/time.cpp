#include "platform/platform.h"
#include "platform/win32/windows_api.h"

namespace xfr::platform {

uint32_t tickCount() {
    if (hooks.tickCount != nullptr) return hooks.tickCount();
    return GetTickCount();
}

// Sleep(0) gives up the rest of the time slice, as the contract asks.
void sleepMs(uint32_t milliseconds) {
    if (hooks.sleepMs != nullptr) {
        hooks.sleepMs(milliseconds);
        return;
    }
    Sleep(milliseconds);
}

void localTime(LocalTime& out) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    out.year = now.wYear;
    out.month = now.wMonth;
    out.day = now.wDay;
    out.hour = now.wHour;
    out.minute = now.wMinute;
    out.second = now.wSecond;
    out.millisecond = now.wMilliseconds;
}

}  // namespace xfr::platform
