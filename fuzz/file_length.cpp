// xfrFileLength against a reference written from its documented rules: the
// text is first cut to 511 characters in the caller's buffer, the line used
// is the one whose number is the count of LFs, and the result is the value
// of the first field from firstField to endField - 1 (each taken with a
// limit of 80 characters) made of digits only, wrapped to 32 bits; -1 when
// there is none. A log is open (on /dev/null) so that the trace lines are
// formatted and written too, with the field trace on for half the inputs.
//
// Input: a flag byte, firstField and endField (16 bits each), then the text.
#include <cstdint>
#include <string>
#include <vector>

#include "core/settings.h"
#include "fuzz_support.h"
#include "xfr32.h"

namespace {

constexpr size_t kTextMax = 511;
constexpr size_t kFieldLimit = 80;

// The fields of a line, split at blanks and tabs.
std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::string run;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!run.empty()) fields.push_back(run);
            run.clear();
        } else {
            run += c;
        }
    }
    if (!run.empty()) fields.push_back(run);
    return fields;
}

bool digitsOnly(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int32_t referenceLength(const std::string& cut, int32_t firstField, int32_t endField) {
    int32_t lineNumber = 0;
    for (char c : cut) lineNumber += c == '\n' ? 1 : 0;
    if (lineNumber == 0) return -1;
    // Line lineNumber, in the CR-ended line rule of xfrExtract.
    size_t start = 0;
    std::string line;
    for (int32_t n = 1;; ++n) {
        const size_t cr = cut.find('\r', start);
        if (cr == std::string::npos) return -1;
        if (n == lineNumber) {
            line = cut.substr(start, cr - start);
            break;
        }
        start = cr + 1;
        if (start < cut.size() && cut[start] == '\n') ++start;
    }
    const std::vector<std::string> fields = fieldsOf(line);
    // Fields below 0 and above the last one are empty: never numbers.
    const int64_t from = firstField < 0 ? 0 : firstField;
    const int64_t to = static_cast<int64_t>(endField) - 1 < static_cast<int64_t>(fields.size())
                           ? static_cast<int64_t>(endField) - 1
                           : static_cast<int64_t>(fields.size());
    for (int64_t field = from; field <= to; ++field) {
        const std::string value = (field == 0 ? line : fields[field - 1]).substr(0, kFieldLimit);
        if (digitsOnly(value)) {
            uint32_t number = 0;
            for (char c : value) number = number * 10u + static_cast<uint32_t>(c - '0');
            return static_cast<int32_t>(number);
        }
    }
    return -1;
}

int32_t openLogOnce() {
    if (xfrAttach(1, 0) < 0) return -1;
    return xfrSetString(0, XFR_SET_LOG_FILE, "/dev/null");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int32_t log = openLogOnce();
    FUZZ_CHECK(log > 0, "cannot open a log on /dev/null");

    xfrfuzz::Input input(data, size);
    const uint8_t flags = input.byte();
    int32_t firstField = input.int16();
    int32_t endField = input.int16();
    if (flags & 2) {
        // The full 32-bit range too: a range this wide must not take long.
        firstField = firstField * 65536;
        endField = endField * 65536 + 65535;
    }
    const std::string text = input.rest();
    xfr::settings.fieldTrace.set((flags & 1) != 0 ? 1 : 0);

    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    const std::string original = text.substr(0, text.find('\0'));
    const std::string cut = original.substr(0, kTextMax);

    const int32_t expected = referenceLength(cut, firstField, endField);
    const int32_t result = xfrFileLength(buffer.data(), firstField, endField);
    FUZZ_CHECK(result == expected, "fields " + std::to_string(firstField) + " to " + std::to_string(endField) +
                                       " of '" + xfrfuzz::printable(cut) + "': got " + std::to_string(result) +
                                       ", expected " + std::to_string(expected));
    // Only the cut changes the caller's text.
    const std::string after(buffer.data());
    FUZZ_CHECK(after == cut, "text after the call: '" + xfrfuzz::printable(after) + "'");
    if (original.size() <= kTextMax) {
        FUZZ_CHECK(std::string(buffer.begin(), buffer.end() - 1) == text, "a text within the limit changed");
    }
    return 0;
}
