// xfrMatchFile against a reference written from its documented rules: lines
// end at CR, LF or CR LF (a further LF belongs to the line end), a last line
// without a line end is never looked at, `?` takes one character (and at the
// end of the pattern also none), `*` takes the shortest run up to the first
// exact occurrence of the character after it, and the case flag 0 folds
// only the letters a to z.
//
// Input: a flag byte (case flag, start offset, name size), the pattern up
// to the first zero byte, then the text.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "xfr32.h"

namespace {

bool sameLetter(char p, char l, bool ignoreCase) {
    auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    return ignoreCase ? upper(p) == upper(l) : p == l;
}

// One line (without its line end) against the pattern, by the pattern's
// first token.
bool referenceMatch(const std::string& line, size_t at, const std::string& pattern, size_t pi,
                    bool ignoreCase) {
    const bool lineLeft = at < line.size();
    if (pi == pattern.size()) return !lineLeft;
    const char p = pattern[pi];
    const bool last = pi + 1 == pattern.size();
    if (p == '*') {
        if (last) return true;  // the rest of the line, whatever it is
        const size_t stop = line.find(pattern[pi + 1], at);
        if (stop == std::string::npos) return false;
        return referenceMatch(line, stop, pattern, pi + 1, ignoreCase);
    }
    if (p == '?') {
        if (!lineLeft) return last;
        return referenceMatch(line, at + 1, pattern, pi + 1, ignoreCase);
    }
    return lineLeft && sameLetter(p, line[at], ignoreCase) &&
           referenceMatch(line, at + 1, pattern, pi + 1, ignoreCase);
}

struct Found {
    int32_t next;  // 0: no match
    std::string name;
};

Found referenceSearch(const std::string& text, size_t offset, size_t nameSize,
                      const std::string& pattern, bool ignoreCase) {
    // The text ends at its first zero byte.
    const std::string lines = text.substr(0, text.find('\0'));
    if (offset > lines.size()) return {0, ""};
    size_t start = offset;
    for (;;) {
        const size_t end = lines.find_first_of("\r\n", start);
        if (end == std::string::npos) return {0, ""};
        size_t next = end + 1;
        if (next < lines.size() && lines[next] == '\n') ++next;
        const std::string line = lines.substr(start, end - start);
        if (referenceMatch(line, 0, pattern, 0, ignoreCase)) {
            return {static_cast<int32_t>(next), line.substr(0, nameSize - 1)};
        }
        start = next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xfrfuzz::Input input(data, size);
    const uint8_t flags = input.byte();
    const uint8_t sizeChoice = input.byte();
    const std::string pattern = input.until('\0');
    const std::string text = input.rest();

    static const int32_t kCaseFlags[] = {0, 1, -1, 2};
    const int32_t caseFlag = kCaseFlags[flags & 3];
    const bool ignoreCase = caseFlag == 0;
    // Exact sizes, so that a read or write past any of them is caught.
    std::vector<char> textBuffer(text.begin(), text.end());
    textBuffer.push_back('\0');
    std::vector<char> patternBuffer(pattern.begin(), pattern.end());
    patternBuffer.push_back('\0');
    const size_t textLength = std::strlen(textBuffer.data());

    // A name buffer of no room at all is left alone.
    if (sizeChoice == 0) {
        char untouched = 'u';
        FUZZ_CHECK(xfrMatchFile(textBuffer.data(), 0, &untouched, 0, patternBuffer.data(), caseFlag) == 0 &&
                       untouched == 'u',
                   "name size 0");
        return 0;
    }
    const size_t nameSize = sizeChoice;
    std::vector<char> name(nameSize, 'u');

    // Walk the text as a caller does, from a start that may lie anywhere up
    // to one behind the terminator.
    size_t offset = (flags & 4) ? (flags >> 3) % (textLength + 2) : 0;
    for (size_t calls = 0; calls <= textLength + 1; ++calls) {
        const Found expected = referenceSearch(text, offset, nameSize, pattern, ignoreCase);
        const int32_t result = xfrMatchFile(textBuffer.data(), static_cast<int32_t>(offset), name.data(),
                                            static_cast<int32_t>(nameSize), patternBuffer.data(), caseFlag);
        FUZZ_CHECK(std::memchr(name.data(), '\0', nameSize) != nullptr, "name left without a terminator");
        const std::string got(name.data());
        FUZZ_CHECK(result == expected.next && got == expected.name,
                   "pattern '" + xfrfuzz::printable(pattern) + "' offset " + std::to_string(offset) +
                       " case " + std::to_string(caseFlag) + ": got " + std::to_string(result) + " '" +
                       xfrfuzz::printable(got) + "', expected " + std::to_string(expected.next) + " '" +
                       xfrfuzz::printable(expected.name) + "'");
        if (result == 0) break;
        FUZZ_CHECK(static_cast<size_t>(result) > offset, "the walk goes backwards");
        offset = static_cast<size_t>(result);
    }
    return 0;
}
