#include "platform/native.h"
#include "platform/win32/windows_api.h"

namespace xfr::platform::native {

uint32_t tickCount() {
    return GetTickCount();
}

// Sleep(0) gives up the rest of the time slice, as the contract asks.
void sleepMs(uint32_t milliseconds) {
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

}  // namespace xfr::platform::native
