// Conversions between 16-bit and 8-bit texts, the tick count, sleeping, and a
// decimal reader for a stretch of a text. None needs the library attached.
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "xfr32.h"

extern "C" int32_t XFR_CALL xfrShortToByte(char* buffer) {
    if (buffer == nullptr) {
        return 0;
    }
    // Low bytes move forward; a character whose low byte is zero ends the text.
    size_t i = 0;
    for (;;) {
        buffer[i] = buffer[2 * i];
        if (buffer[i] == '\0') {
            return static_cast<int32_t>(i);
        }
        ++i;
    }
}

extern "C" int32_t XFR_CALL xfrByteToShort(char* buffer) {
    if (buffer == nullptr) {
        return 0;
    }
    const size_t length = std::strlen(buffer);
    // Backwards, so that no character is overwritten before it has moved. No
    // 16-bit terminator is written.
    for (size_t i = length; i-- > 0;) {
        buffer[2 * i] = buffer[i];
        buffer[2 * i + 1] = '\0';
    }
    return static_cast<int32_t>(length);
}

extern "C" int32_t XFR_CALL xfrGetTicks(void) {
    return static_cast<int32_t>(xfr::platform::tickCount());
}

extern "C" int32_t XFR_CALL xfrSleep(uint32_t milliseconds) {
    xfr::platform::sleepMs(milliseconds);
    return 1;
}

extern "C" int32_t XFR_CALL xfrToInteger(const char* text, int32_t offset, int32_t count) {
    if (text == nullptr || text[0] == '\0') {
        return 0;
    }
    if (offset < 0 || count < 0) {
        return XFR_CANNOT_COMPLY;
    }
    // An offset behind the terminator would read past the text.
    const size_t start = static_cast<size_t>(offset);
    if (strnlen(text, start) < start) {
        return XFR_CANNOT_COMPLY;
    }
    uint32_t value = 0;
    const char* p = text + start;
    for (int32_t n = 0; n < count && *p >= '0' && *p <= '9'; ++n, ++p) {
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    }
    return static_cast<int32_t>(value);
}
