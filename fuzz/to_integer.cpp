// xfrToInteger against a reference written from its documented rules: 0
// for a null or empty text, -6 for a negative offset or count, otherwise the
// digits from `offset` on, at most `count` of them, stopping at the first
// other character or the zero byte, read into 32 bits that wrap. No sign or
// blank is taken. An offset behind the text's terminator gives -6 as well:
// reading there would leave the caller's text.
//
// Input: a mode byte, the offset and the count (16 or 32 bits), the text.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "xfr32.h"

namespace {

int32_t referenceToInteger(const std::string* text, int32_t offset, int32_t count) {
    if (text == nullptr) return 0;
    const std::string whole = text->substr(0, text->find('\0'));
    if (whole.empty()) return 0;
    if (offset < 0 || count < 0) return -6;
    if (static_cast<size_t>(offset) > whole.size()) return -6;
    uint32_t value = 0;
    for (size_t i = static_cast<size_t>(offset), n = 0; i < whole.size() && n < static_cast<size_t>(count);
         ++i, ++n) {
        const char c = whole[i];
        if (c < '0' || c > '9') break;
        value = value * 10u + static_cast<uint32_t>(c - '0');
    }
    return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xfrfuzz::Input input(data, size);
    const uint8_t mode = input.byte();
    const bool wide = (mode & 1) != 0;
    const int32_t offset = wide ? input.int32() : input.int16();
    const int32_t count = wide ? input.int32() : input.int16();
    const std::string text = input.rest();
    const bool nullText = (mode & 0xF0) == 0xF0;

    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    const int32_t expected = referenceToInteger(nullText ? nullptr : &text, offset, count);
    const int32_t result = xfrToInteger(nullText ? nullptr : buffer.data(), offset, count);
    FUZZ_CHECK(result == expected, "offset " + std::to_string(offset) + " count " + std::to_string(count) +
                                       " text '" + xfrfuzz::printable(text) + "'" + (nullText ? " (null)" : "") +
                                       ": got " + std::to_string(result) + ", expected " +
                                       std::to_string(expected));
    return 0;
}
