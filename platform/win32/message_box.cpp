#include "platform/native.h"
#include "platform/win32/windows_api.h"

namespace xfr::platform::native {

// No owner window: the box belongs to no window of the application.
void messageBox(const char* caption, const char* text, uint32_t style) {
    MessageBoxA(nullptr, text != nullptr ? text : "", caption != nullptr ? caption : "", style);
}

}  // namespace xfr::platform::native
