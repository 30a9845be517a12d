// xfrMatchFile: the lines of a name list that match a wildcard pattern.
//
// The matcher is deliberately simple and never backtracks: a star stops at
// the first occurrence of the character that follows it, a question mark at
// the very end of the pattern may also match nothing, and dots are ordinary
// characters. Names lists from servers and from xfrGetLocalFList rely on it.
#include <cstdint>
#include <cstring>

#include "xfr32.h"

namespace {

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

char foldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameCharacter(char p, char l, bool ignoreCase) {
    return ignoreCase ? foldCase(p) == foldCase(l) : p == l;
}

// The line runs up to its CR, LF or zero byte.
bool lineMatches(const char* line, const char* pattern, bool ignoreCase) {
    size_t li = 0;
    size_t pi = 0;
    for (;;) {
        const char p = pattern[pi];
        const char q = p == '\0' ? '\0' : pattern[pi + 1];
        const char l = line[li];
        if (l == '\0' || isLineEnd(l)) {
            return p == '\0' || ((p == '*' || p == '?') && q == '\0');
        }
        if (p == '\0') {
            return false;
        }
        if (p == '?') {
            ++li;
            ++pi;
        } else if (p == '*') {
            // The character after the star is compared exactly, whatever the
            // case flag says.
            if (q == l) {
                ++pi;
            } else {
                ++li;
            }
        } else if (sameCharacter(p, l, ignoreCase)) {
            ++li;
            ++pi;
        } else {
            return false;
        }
    }
}

}  // namespace

extern "C" int32_t XFR_CALL xfrMatchFile(const char* text, int32_t offset, char* name,
                                         int32_t nameSize, const char* pattern, int32_t caseFlag) {
    // Nothing can be handed back without room for at least the terminator.
    if (name == nullptr || nameSize < 1) {
        return 0;
    }
    name[0] = '\0';
    if (text == nullptr || pattern == nullptr || offset < 0) {
        return 0;
    }
    // An offset behind the text's terminator would start reading past it.
    const size_t start = static_cast<size_t>(offset);
    if (strnlen(text, start) < start) {
        return 0;
    }
    const bool ignoreCase = caseFlag == 0;
    size_t position = start;
    for (;;) {
        const char* line = text + position;
        const size_t length = std::strcspn(line, "\r\n");
        if (line[length] == '\0') {
            return 0;  // a last line without a line end is never looked at
        }
        size_t next = position + length + 1;
        if (text[next] == '\n') {
            ++next;
        }
        // Results are 32-bit offsets; a text beyond that range ends the search.
        if (next > static_cast<size_t>(INT32_MAX)) {
            return 0;
        }
        if (lineMatches(line, pattern, ignoreCase)) {
            const size_t room = static_cast<size_t>(nameSize) - 1;
            const size_t copied = length < room ? length : room;
            std::memcpy(name, line, copied);
            name[copied] = '\0';
            return static_cast<int32_t>(next);
        }
        position = next;
    }
}
