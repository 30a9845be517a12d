// xfrExtract against a reference written from its documented rules: a line
// exists only where a CR ends it (the next starts behind the CR and one LF),
// field 0 is the whole line, fields 1, 2, ... are the runs between blanks and
// tabs, at most `size` characters and a zero byte are written, and nothing
// at all for a null or empty text, a line number of 0 or less, a negative
// size or a missing line.
//
// Input: line number, field number and size (one signed byte each), then
// the text.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "xfr32.h"

namespace {

constexpr char kFill = '\x5A';

struct Extracted {
    bool written;  // false: the buffer stays untouched
    std::string field;
};

Extracted referenceExtract(const std::string& text, int32_t line, int32_t field, int32_t size) {
    const std::string whole = text.substr(0, text.find('\0'));
    if (whole.empty() || line <= 0 || size < 0) return {false, ""};
    size_t start = 0;
    std::string content;
    for (int32_t n = 1;; ++n) {
        const size_t cr = whole.find('\r', start);
        if (cr == std::string::npos) return {false, ""};
        if (n == line) {
            content = whole.substr(start, cr - start);
            break;
        }
        start = cr + 1;
        if (start < whole.size() && whole[start] == '\n') ++start;
    }
    std::string value;
    if (field == 0) {
        value = content;
    } else if (field > 0) {
        std::vector<std::string> fields;
        std::string run;
        for (char c : content) {
            if (c == ' ' || c == '\t') {
                if (!run.empty()) fields.push_back(run);
                run.clear();
            } else {
                run += c;
            }
        }
        if (!run.empty()) fields.push_back(run);
        if (static_cast<size_t>(field) <= fields.size()) value = fields[field - 1];
    }
    return {true, value.substr(0, static_cast<size_t>(size))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xfrfuzz::Input input(data, size);
    const int32_t line = static_cast<int8_t>(input.byte());
    const int32_t field = static_cast<int8_t>(input.byte());
    const int32_t limit = static_cast<int8_t>(input.byte());
    const std::string text = input.rest();

    std::vector<char> textBuffer(text.begin(), text.end());
    textBuffer.push_back('\0');
    // Room for exactly `limit` characters and the zero byte.
    const size_t room = limit >= 0 ? static_cast<size_t>(limit) + 1 : 1;
    std::vector<char> buffer(room, kFill);

    const Extracted expected = referenceExtract(text, line, field, limit);
    const int32_t result = xfrExtract(textBuffer.data(), line, field, buffer.data(), limit);
    const std::string where = "line " + std::to_string(line) + " field " + std::to_string(field) +
                              " size " + std::to_string(limit) + " text '" + xfrfuzz::printable(text) + "'";
    if (!expected.written) {
        FUZZ_CHECK(result == 0, where + ": result " + std::to_string(result) + " where nothing is written");
        for (char c : buffer) FUZZ_CHECK(c == kFill, where + ": buffer written");
        return 0;
    }
    FUZZ_CHECK(result == static_cast<int32_t>(expected.field.size()),
               where + ": result " + std::to_string(result) + ", expected '" +
                   xfrfuzz::printable(expected.field) + "'");
    FUZZ_CHECK(std::string(buffer.data(), expected.field.size()) == expected.field &&
                   buffer[expected.field.size()] == '\0',
               where + ": got '" + xfrfuzz::printable(std::string(buffer.data(), buffer.size())) + "'");
    return 0;
}
