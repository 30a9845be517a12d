// xfrExtract and xfrFileLength: lines and blank-separated fields of a
// listing, and the facts of an MLSD or MLST line (local/facts.h).
//
// Here a line exists only where a carriage return ends it; text whose lines
// end with a lone line feed has no lines at all.
#include <cstdint>
#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "local/facts.h"
#include "platform/platform.h"
#include "xfr32.h"

namespace {

// xfrFileLength looks at no more of the caller's text than this.
constexpr size_t kFileLengthTextMax = 511;
constexpr int32_t kFieldBufferMax = 80;
// A line of at most 511 characters has no more fields than this; numbers
// above it always give an empty field.
constexpr int32_t kFieldNumberMax = 256;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The start of line `line` (from 1) and its length up to the carriage
// return; false when the text ends before that line's carriage return.
bool findLine(const char* text, int32_t line, const char*& start, size_t& length) {
    const char* p = text;
    for (int32_t n = 1;; ++n) {
        const char* cr = std::strchr(p, '\r');
        if (cr == nullptr) {
            return false;
        }
        if (n == line) {
            start = p;
            length = static_cast<size_t>(cr - p);
            return true;
        }
        p = cr + 1;
        if (*p == '\n') {
            ++p;
        }
    }
}

// Field `field` (from 1) of a line that ends at `end`; empty when the line
// has fewer fields. Every character but blank, tab and CR belongs to a field.
void findField(const char* line, const char* end, int32_t field, const char*& start,
               size_t& length) {
    const char* p = line;
    for (int32_t n = 1;; ++n) {
        while (p < end && isBlank(*p)) ++p;
        const char* runStart = p;
        while (p < end && !isBlank(*p)) ++p;
        if (n == field || runStart == end) {
            start = runStart;
            length = static_cast<size_t>(p - runStart);
            return;
        }
    }
}

bool allDigits(const char* text) {
    if (*text == '\0') return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// Digits read left to right; a number beyond 32 bits wraps around.
int32_t digitsValue(const char* text) {
    uint32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    }
    return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int32_t XFR_CALL xfrExtract(const char* text, int32_t line, int32_t field, char* buffer,
                                       int32_t maxChars) {
    // A negative maxChars leaves no room even for the terminator.
    if (text == nullptr || text[0] == '\0' || line <= 0 || buffer == nullptr || maxChars < 0) {
        return 0;
    }
    const char* lineStart = nullptr;
    size_t lineLength = 0;
    if (!findLine(text, line, lineStart, lineLength)) {
        return 0;
    }
    const char* start = lineStart;
    size_t length = lineLength;
    if (xfr::isFactCode(field)) {
        // A fact of an MLSD or MLST line: no line has a field of a negative
        // number, so these codes change no field's result.
        if (!xfr::factText(lineStart, lineLength, field, start, length)) length = 0;
    } else if (field < 0) {
        length = 0;  // no line has such a field
    } else if (field > 0) {
        findField(lineStart, lineStart + lineLength, field, start, length);
    }
    const size_t limit = static_cast<size_t>(maxChars);
    const size_t copied = length < limit ? length : limit;
    std::memcpy(buffer, start, copied);
    buffer[copied] = '\0';
    return static_cast<int32_t>(copied);
}

extern "C" int32_t XFR_CALL xfrFileLength(char* text, int32_t firstField, int32_t endField) {
    using namespace xfr;
    if (text == nullptr) {
        return -1;
    }
    if (strnlen(text, kFileLengthTextMax + 1) > kFileLengthTextMax) {
        text[kFileLengthTextMax] = '\0';
    }
    traceFormat("*** xfrFileLength('%s',%d,%d)\r\n", text, firstField, endField);
    int32_t lineNumber = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n') ++lineNumber;
    }
    // Fields outside 0 to kFieldNumberMax are never numbers; leaving them out
    // keeps a range such as INT32_MIN..INT32_MAX from running for minutes.
    const int32_t first = firstField < 0 ? 0 : firstField;
    const int32_t end = endField > kFieldNumberMax + 1 ? kFieldNumberMax + 1 : endField;
    for (int32_t field = first; field < end; ++field) {
        char fieldBuffer[kFieldBufferMax + 1];
        fieldBuffer[0] = '\0';
        const int32_t code = xfrExtract(text, lineNumber, field, fieldBuffer, kFieldBufferMax);
        if (settings.fieldTrace.get() > 0 && traceFile.load(std::memory_order_relaxed) > 0) {
            char line[1025];
            const int32_t length = platform::formatText(
                line, sizeof line, "---Line=%d Field=%d, FieldBuf='%s', Code=%d\r\n", lineNumber,
                field, fieldBuffer, code);
            traceRaw(line, static_cast<uint32_t>(length));
        }
        if (allDigits(fieldBuffer)) {
            return digitsValue(fieldBuffer);
        }
    }
    return -1;
}
