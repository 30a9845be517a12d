// What the fuzz targets share: taking fields off the front of the input, and
// stopping loudly (libFuzzer then keeps the input) when a result differs
// from the target's reference model.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace xfrfuzz {

// Fields read off the front of the input; past its end every read gives 0
// or an empty text, so any input is a valid one.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    int16_t int16() {
        const uint16_t low = byte();
        return static_cast<int16_t>(low | static_cast<uint16_t>(byte()) << 8);
    }
    int32_t int32() {
        uint32_t value = 0;
        for (int shift = 0; shift < 32; shift += 8) value |= static_cast<uint32_t>(byte()) << shift;
        return static_cast<int32_t>(value);
    }
    // The bytes up to the first `stop` (which is passed over) or to the end.
    std::string until(char stop) {
        const size_t start = at_;
        while (at_ < size_ && data_[at_] != static_cast<uint8_t>(stop)) ++at_;
        std::string text(reinterpret_cast<const char*>(data_) + start, at_ - start);
        if (at_ < size_) ++at_;
        return text;
    }
    std::string rest() {
        std::string text(reinterpret_cast<const char*>(data_) + at_, size_ - at_);
        at_ = size_;
        return text;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The text with control and 8-bit characters as escapes, for messages.
inline std::string printable(const std::string& text, size_t limit = 200) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        }
    }
    if (text.size() > limit) out += "...";
    return out;
}

[[noreturn]] inline void fail(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: mismatch with the reference model: %s\n", file, line, what.c_str());
    std::abort();
}

// The reply reader's rule for a line (its LF included): a reply code line
// opens with three digits, the first 1 to 5, then a space, a hyphen or the
// line's end; only such a line ends a reply (unless a hyphen opens a
// multi-line one) or makes it an error.
inline bool referenceCodeLine(const std::string& line) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (line.size() < 3 || line[0] < '1' || line[0] > '5' || !digit(line[1]) || !digit(line[2])) return false;
    return line.size() == 3 || line[3] == ' ' || line[3] == '-' || line[3] == '\r' || line[3] == '\n';
}
inline bool referenceFinalLine(const std::string& line) {
    return referenceCodeLine(line) && (line.size() == 3 || line[3] != '-');
}

}  // namespace xfrfuzz

#define FUZZ_CHECK(condition, what)                                  \
    do {                                                             \
        if (!(condition)) ::xfrfuzz::fail(__FILE__, __LINE__, (what)); \
    } while (0)
