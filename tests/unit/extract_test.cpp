// xfrExtract and xfrFileLength: lines and fields of a listing, the size field
// of its last line, the cut of long texts and the trace lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/library_test_support.h"

using namespace xfrtest;

namespace {

const std::string kListing = "-rw-r--r--   1 user  group   1234 Jan 01 12:00 a.txt\r\n";

// What xfrExtract leaves in a buffer that was filled with '#'.
struct Extracted {
    int32_t result;
    std::string text;     // up to the zero byte; "<untouched>" when none was written
    bool wrotePastLimit;  // a byte behind size + 1 changed
};

Extracted extract(const char* text, int32_t line, int32_t field, int32_t size) {
    std::vector<char> buffer(128, '#');
    Extracted out{};
    out.result = xfrExtract(text, line, field, buffer.data(), size);
    const void* zero = std::memchr(buffer.data(), '\0', buffer.size());
    out.text = zero == nullptr ? "<untouched>" : std::string(buffer.data());
    const size_t room = size < 0 ? 0 : static_cast<size_t>(size) + 1;
    for (size_t i = room; i < buffer.size(); ++i) {
        if (buffer[i] != '#') out.wrotePastLimit = true;
    }
    return out;
}

}  // namespace

TEST(Extract, LinesAndFields) {
    struct Case {
        std::string text;
        int32_t line, field, size;
        int32_t result;
        const char* expected;
    };
    const std::string whole = kListing.substr(0, kListing.size() - 2);
    const Case cases[] = {
        {kListing, 1, 0, 100, static_cast<int32_t>(whole.size()), whole.c_str()},
        {kListing, 1, 1, 100, 10, "-rw-r--r--"},
        {kListing, 1, 2, 100, 1, "1"},
        {kListing, 1, 5, 100, 4, "1234"},
        {kListing, 1, 9, 100, 5, "a.txt"},
        {kListing, 1, 10, 100, 0, ""},  // a field the line does not have
        {kListing, 1, 11, 100, 0, ""},
        {kListing, 1, -1, 100, 0, ""},
        {kListing, 1, INT32_MAX, 100, 0, ""},
        {kListing, 1, 1, 4, 4, "-rw-"},  // size counts characters; the zero is the fifth byte
        {kListing, 1, 1, 0, 0, ""},
        {"a b\r\nc  d\r\n", 2, 2, 100, 1, "d"},
        {"a b\r\nc  d\r\n", 2, 0, 100, 4, "c  d"},
        {"a\rb\r", 2, 1, 100, 1, "b"},     // CR alone ends a line
        {"x\r\r\ny\r", 2, 0, 100, 0, ""},  // an empty second line
        {"x\r\r\ny\r", 3, 1, 100, 1, "y"},
        {"  \t a\t\tb \r\n", 1, 2, 100, 1, "b"},
        {"  \t a\t\tb \r\n", 1, 3, 100, 0, ""},
        {"x\ny z\r\n", 1, 1, 100, 3, "x\ny"},  // a lone LF is no separator here
        // Lines that do not exist: the buffer stays untouched.
        {kListing, 2, 0, 100, 0, "<untouched>"},
        {kListing, 0, 1, 100, 0, "<untouched>"},
        {kListing, -1, 1, 100, 0, "<untouched>"},
        {kListing, 1, 1, -1, 0, "<untouched>"},
        {"a b\r\nc d", 2, 1, 100, 0, "<untouched>"},
        {"a b\nc d\n", 1, 1, 100, 0, "<untouched>"},
        {"", 1, 0, 100, 0, "<untouched>"},
    };
    for (const Case& c : cases) {
        const Extracted got = extract(c.text.c_str(), c.line, c.field, c.size);
        const std::string where = "text '" + c.text + "' line " + std::to_string(c.line) +
                                  " field " + std::to_string(c.field) + " size " +
                                  std::to_string(c.size);
        EXPECT_EQ(got.result, c.result) << where;
        EXPECT_EQ(got.text, c.expected) << where;
        EXPECT_FALSE(got.wrotePastLimit) << where;
    }
}

TEST(Extract, NullArgumentsGiveZero) {
    char buffer[8] = "old";
    EXPECT_EQ(xfrExtract(nullptr, 1, 0, buffer, 7), 0);
    EXPECT_STREQ(buffer, "old");
    EXPECT_EQ(xfrExtract(kListing.c_str(), 1, 0, nullptr, 7), 0);
}

TEST(FileLength, FirstNumericFieldOfTheLastLine) {
    struct Case {
        std::string text;
        int32_t first, end;
        int32_t expected;
    };
    const Case cases[] = {
        {kListing, 5, 9, 1234},
        {kListing, 1, 9, 1},  // the link count is the first field of digits only
        {kListing, 6, 9, 1},  // from '01'
        {kListing, 8, 10, -1},
        {kListing, 5, 5, -1},
        {kListing, 6, 5, -1},
        {kListing, -5, 0, -1},
        {kListing, INT32_MIN, INT32_MAX, 1},
        {"1234\r\n", 0, 1, 1234},          // field 0 is the whole line
        {"1 2\r\nfoo bar\r\n", 0, 3, -1},  // only the last line counts
        {"foo bar\r\n1 22\r\n", 2, 3, 22},
        {"-5 +6 7x 8\r\n", 1, 5, 8},
        {"a 5\n", 0, 3, -1},  // no carriage return: no line
        {"a 5\r", 0, 3, -1},  // no line feed: line number 0
        {"", 0, 3, -1},
        {"x 4294967297\r\n", 1, 3, 1},  // wraps around in 32 bits
        {"x 2147483648\r\n", 1, 3, INT32_MIN},
    };
    for (const Case& c : cases) {
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        EXPECT_EQ(xfrFileLength(text.data(), c.first, c.end), c.expected)
            << "text '" << c.text << "' fields " << c.first << " to " << c.end;
    }
    EXPECT_EQ(xfrFileLength(nullptr, 0, 9), -1);
}

TEST(FileLength, CutsTheCallersTextAt511Characters) {
    for (size_t length : {600u, 512u, 511u, 10u}) {
        std::vector<char> text(length, 'x');
        text.push_back('\0');
        text.push_back('#');
        xfrFileLength(text.data(), 0, 3);
        EXPECT_EQ(std::strlen(text.data()), length < 511 ? length : 511u) << "length " << length;
        EXPECT_EQ(text.back(), '#');
    }
}

class FileLengthTrace : public ::testing::Test {
protected:
    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    std::string logPath = dir.file("trace.log");

    void SetUp() override { ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0); }
    void TearDown() override { xfrSetInteger(0, XFR_SET_CLOSE_LOG, 0); }

    // The log behind its banner and "Today is" line, each time stamp at the
    // start of a line shown as "@ ". The traced texts carry their own CR LF,
    // so the log is compared whole rather than line by line.
    std::string logTail() {
        const std::string text = readFile(logPath);
        const size_t today = text.find("Today is");
        if (today == std::string::npos) return "<no Today line>";
        size_t at = text.find("\r\n", today) + 2;
        std::string out;
        bool lineStart = true;
        while (at < text.size()) {
            if (lineStart && hasStamp(text.substr(at, 13))) {
                out += "@ ";
                at += 13;
            }
            lineStart = text.compare(at, 2, "\r\n") == 0;
            if (lineStart) {
                out += "\r\n";
                at += 2;
            } else {
                out += text[at++];
            }
        }
        return out;
    }
};

TEST_F(FileLengthTrace, WritesTheCallAndWithFieldTraceEachField) {
    std::vector<char> text(kListing.begin(), kListing.end());
    text.push_back('\0');
    EXPECT_EQ(xfrFileLength(text.data(), 4, 6), 1234);
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_FIELD_TRACE, 1), 1);
    EXPECT_EQ(xfrFileLength(text.data(), 4, 6), 1234);
    EXPECT_EQ(xfrFileLength(text.data(), 1, 1), -1);

    const std::string call = "@ *** xfrFileLength('" + kListing;
    const std::string expected = call + "',4,6)\r\n" + "@ *** xfrSetInteger(0,507,1)\r\n" + call +
                                 "',4,6)\r\n" +
                                 "---Line=1 Field=4, FieldBuf='group', Code=5\r\n"
                                 "---Line=1 Field=5, FieldBuf='1234', Code=4\r\n" +
                                 call + "',1,1)\r\n";
    EXPECT_EQ(logTail(), expected);
}

TEST_F(FileLengthTrace, AMissingLineIsTracedAsAnEmptyField) {
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_FIELD_TRACE, 1), 1);
    char text[] = "a b\r\nc d\n";  // line 2 has no carriage return
    EXPECT_EQ(xfrFileLength(text, 1, 2), -1);
    EXPECT_EQ(logTail(),
              "@ *** xfrSetInteger(0,507,1)\r\n"
              "@ *** xfrFileLength('a b\r\nc d\n',1,2)\r\n"
              "---Line=2 Field=1, FieldBuf='', Code=0\r\n");
}
