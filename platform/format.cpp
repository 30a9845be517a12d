/*
 * Formats printf-style text through vsnprintf into a caller's buffer, with formatText only packing
 * its arguments for formatTextV, so that cut-off and failure are handled in one place.
 */
#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

namespace xfr::platform {

namespace {
// The longest text one formatting call produces, as the log formats assume.
constexpr size_t kFormatLimit = 1024;
}  // namespace

int32_t formatTextV(char* buffer, size_t size, const char* format, va_list args) {
    if (buffer == nullptr || size == 0) return 0;
    if (format == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    // room counts the terminator too: size 1024 gives 1024, size 4096 gives 1025.
    const size_t room = size - 1 < kFormatLimit ? size : kFormatLimit + 1;
    const int wanted = vsnprintf(buffer, room, format, args);
    if (wanted < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // vsnprintf returns the uncut length: 1500 wanted with room 1025 reports 1024.
    const size_t written = static_cast<size_t>(wanted) < room ? static_cast<size_t>(wanted) : room - 1;
    return static_cast<int32_t>(written);
}

int32_t formatText(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t written = formatTextV(buffer, size, format, args);
    va_end(args);
    return written;
}

}  // namespace xfr::platform
