// xfrMatchFile: walking a list of names, the non-backtracking matcher, line
// ends, the name buffer and bad input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "xfr32.h"

namespace {

// Every (name, result) the calling pattern yields, the final (empty, 0) included.
std::vector<std::pair<std::string, int32_t>> walk(const std::string& text, const char* pattern,
                                                  int32_t caseFlag, int32_t nameSize = 255) {
    std::vector<std::pair<std::string, int32_t>> found;
    std::vector<char> name(static_cast<size_t>(nameSize), '#');
    int32_t offset = 0;
    for (int guard = 0; guard < 100; ++guard) {
        offset = xfrMatchFile(text.c_str(), offset, name.data(), nameSize, pattern, caseFlag);
        found.emplace_back(name.data(), offset);
        if (offset == 0 || name[0] == '\0') break;
    }
    return found;
}

std::string show(const std::vector<std::pair<std::string, int32_t>>& found) {
    std::string out;
    for (const auto& f : found) out += "('" + f.first + "'," + std::to_string(f.second) + ") ";
    return out;
}

using Walk = std::vector<std::pair<std::string, int32_t>>;

}  // namespace

TEST(MatchFile, WalksTheMatchingLinesOfAList) {
    struct Case {
        const char* text;
        const char* pattern;
        int32_t caseFlag;
        Walk expected;
    };
    const Case cases[] = {
        {"a.txt\r\nb.TXT\r\nc.doc\r\n", "*.txt", 0, {{"a.txt", 7}, {"b.TXT", 14}, {"", 0}}},
        {"a.txt\r\nb.TXT\r\nc.doc\r\n", "*.txt", 1, {{"a.txt", 7}, {"", 0}}},
        {"a.txt\nb.TXT\nc.doc\n", "*.txt", 0, {{"a.txt", 6}, {"b.TXT", 12}, {"", 0}}},
        // A last name without a line end is never looked at.
        {"a.txt\r\nb.txt", "*", 1, {{"a.txt", 7}, {"", 0}}},
        {"b.txt", "*", 1, {{"", 0}}},
        {"", "*", 1, {{"", 0}}},
        // A lone CR ends a line; one LF after a CR or LF belongs to the line end.
        {"a\rb\r", "*", 1, {{"a", 2}, {"b", 4}, {"", 0}}},
        {"a\n\nb\n", "?", 1, {{"a", 3}, {"b", 5}, {"", 0}}},
        {"x\r\r\ny\r\n", "y", 1, {{"y", 7}, {"", 0}}},
        // An empty line matches '*' and comes back empty, which ends the walk.
        {"a\r\n\r\nb\r\n", "*", 1, {{"a", 3}, {"", 5}}},
    };
    for (const Case& c : cases) {
        const Walk found = walk(c.text, c.pattern, c.caseFlag);
        EXPECT_EQ(found, c.expected)
            << "text '" << c.text << "' pattern '" << c.pattern << "' case " << c.caseFlag
            << "\n  expected " << show(c.expected) << "\n  actual   " << show(found);
    }
}

TEST(MatchFile, PatternRules) {
    struct Case {
        const char* pattern;
        const char* line;
        int32_t caseFlag;
        bool matches;
    };
    const Case cases[] = {
        {"*.txt", "a.txt", 1, true},
        {"*.txt", "a.b.txt", 1, false},  // the star never tries a longer run
        {"*b", "abcb", 1, false},
        {"a*b", "ab", 1, true},
        {"a*", "a", 1, true},
        {"*", "", 1, true},
        {"*", "a.b.c", 1, true},
        {"*x", "ABX", 0, false},  // the character after a star is compared exactly
        {"*X", "ABX", 0, true},
        {"?BX", "abx", 0, true},
        {"?BX", "abx", 1, false},
        {"@", "`", 0, false},  // only letters are folded
        {"[", "{", 0, false},
        {"*?", "a?", 1, true},  // '?' after a star is a literal character
        {"*?", "ab", 1, false},
        {"**", "a*", 1, true},
        {"**", "ab", 1, false},
        {"*.*", "README", 1, false},
        {"*.*", "read.me", 1, true},
        {"a?c", "a.c", 1, true},
        {"a.c", "abc", 1, false},  // a dot is an ordinary character
        {"abc?", "abc", 1, true},  // a final '?' may match nothing
        {"abc?", "abcd", 1, true},
        {"abc?", "abcde", 1, false},
        {"?", "", 1, true},
        {"??", "a", 1, true},
        {"??", "", 1, false},
        {"a?c", "ac", 1, false},
        {"", "", 1, true},
        {"", "a", 1, false},
        {"abc", "ab", 1, false},
    };
    for (const Case& c : cases) {
        const std::string text = std::string(c.line) + "\r\n";
        char name[64];
        std::memset(name, '#', sizeof name);
        const int32_t result =
            xfrMatchFile(text.c_str(), 0, name, sizeof name, c.pattern, c.caseFlag);
        const bool matched = result > 0;
        EXPECT_EQ(matched, c.matches) << "pattern '" << c.pattern << "' line '" << c.line
                                      << "' case " << c.caseFlag << ": result " << result;
        const std::string expectedName = c.matches ? c.line : "";
        EXPECT_EQ(std::string(name), expectedName)
            << "pattern '" << c.pattern << "' line '" << c.line << "'";
        if (c.matches) {
            EXPECT_EQ(result, static_cast<int32_t>(text.size())) << "pattern '" << c.pattern << "'";
        }
    }
}

TEST(MatchFile, LongLinesAreCutToTheNameBufferButPassedOverWhole) {
    const std::string text = "longname.txt\r\nx.txt\r\n";
    char name[8];
    std::memset(name, '#', sizeof name);
    EXPECT_EQ(xfrMatchFile(text.c_str(), 0, name, 5, "*", 1), 14);
    EXPECT_STREQ(name, "long");
    EXPECT_EQ(name[5], '#');  // nothing behind the stated size
    EXPECT_EQ(xfrMatchFile(text.c_str(), 14, name, 5, "*", 1), 21);
    EXPECT_STREQ(name, "x.tx");
    EXPECT_EQ(xfrMatchFile(text.c_str(), 0, name, 1, "*", 1), 14);
    EXPECT_STREQ(name, "");
}

TEST(MatchFile, StartsAtTheOffsetGiven) {
    const std::string text = "abc\r\nbc\r\n";
    char name[16];
    EXPECT_EQ(xfrMatchFile(text.c_str(), 1, name, sizeof name, "bc", 1), 5);
    EXPECT_STREQ(name, "bc");
    EXPECT_EQ(xfrMatchFile(text.c_str(), 5, name, sizeof name, "bc", 1), 9);
    EXPECT_EQ(xfrMatchFile(text.c_str(), 9, name, sizeof name, "*", 1), 0);  // at the terminator
}

TEST(MatchFile, BadInputGivesZeroAndWritesNothingPastTheBuffer) {
    // Exactly sized on the heap, so that a read past the terminator shows
    // under a sanitizer.
    const char source[] = "ab\r\n";
    std::vector<char> text(source, source + sizeof source);
    char name[8];

    std::strcpy(name, "old");
    EXPECT_EQ(xfrMatchFile(nullptr, 0, name, sizeof name, "*", 1), 0);
    EXPECT_STREQ(name, "");

    std::strcpy(name, "old");
    EXPECT_EQ(xfrMatchFile(text.data(), 0, name, sizeof name, nullptr, 1), 0);
    EXPECT_STREQ(name, "");

    for (int32_t offset : {-1, INT32_MIN, 5, 1000, INT32_MAX}) {
        std::strcpy(name, "old");
        EXPECT_EQ(xfrMatchFile(text.data(), offset, name, sizeof name, "*", 1), 0)
            << "offset " << offset;
        EXPECT_STREQ(name, "") << "offset " << offset;
    }

    for (int32_t size : {0, -1, INT32_MIN}) {
        std::strcpy(name, "old");
        EXPECT_EQ(xfrMatchFile(text.data(), 0, name, size, "*", 1), 0) << "nameSize " << size;
        EXPECT_STREQ(name, "old") << "nameSize " << size;
    }
    EXPECT_EQ(xfrMatchFile(text.data(), 0, nullptr, 8, "*", 1), 0);
}
