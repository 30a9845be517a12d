// The diagnostic log: banner, stamped lines, application text, closing, the
// library-wide trace log, and xfrDebug.
#include <gtest/gtest.h>

#include <ctime>
#include <iterator>
#include <string>

#include "core/log.h"
#include "support/library_test_support.h"

using namespace xfrtest;

TEST(Log, OpensWithBannerAndDateAndTakesApplicationText) {
    AttachedLibrary library(1);
    TempDir dir;
    const std::string path = dir.file("a.log");
    const int32_t handle = xfrSetString(0, XFR_SET_LOG_FILE, path.c_str());
    ASSERT_GT(handle, 0);
    EXPECT_EQ(library.record().logFile, handle);
    EXPECT_EQ(xfrSetString(0, XFR_SET_LOG_TEXT, "hello"), handle);
    EXPECT_EQ(xfrDebug(0, 7, 8, 1), 1);
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_CLOSE_LOG, 0), 0);
    EXPECT_EQ(library.record().logFile, 0);
    EXPECT_EQ(xfrSetString(0, XFR_SET_LOG_TEXT, "not written"), 0);

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char today[64];
    std::snprintf(today, sizeof today, "Today is %02d-%02d-%04d", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900);

    const std::vector<std::string> lines = readLogLines(path);
    const std::vector<std::string> expected = {
        "*** Korvel Tessera ***",
        today,
        "*** xfrSetString(0,21,'hello')",
        "hello",
        "*** xfrDebug",
        "*** xfrSetInteger(0,25,0)",
    };
    ASSERT_EQ(lines.size(), expected.size()) << readFile(path);
    EXPECT_EQ(lines[0], expected[0]);  // the banner has no stamp
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(unstamped(lines[i]), expected[i]) << "line " << i;
    }
}

TEST(Log, NothingIsWrittenWithoutALogAndABadPathFails) {
    AttachedLibrary library(1);
    EXPECT_EQ(xfrSetString(0, XFR_SET_LOG_TEXT, "hello"), 0);
    EXPECT_EQ(xfrSetString(0, XFR_SET_LOG_FILE, "/nonexistent-dir/x/y.log"), -1);
    EXPECT_EQ(library.record().logFile, 0);
    EXPECT_EQ(xfr::traceFile.load(), 0);
}

TEST(Log, TraceLogFollowsTheLogOpenedLastAndStopsWhenAnyCloses) {
    AttachedLibrary library(2);
    TempDir dir;
    const int32_t first = xfrSetString(0, XFR_SET_LOG_FILE, dir.file("0.log").c_str());
    const int32_t second = xfrSetString(1, XFR_SET_LOG_FILE, dir.file("1.log").c_str());
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(xfr::traceFile.load(), second);
    xfr::traceFormat("recv(%d):%d\r\n", 5, 12);
    xfrSetInteger(0, XFR_SET_CLOSE_LOG, 0);
    EXPECT_EQ(xfr::traceFile.load(), 0);
    xfr::traceFormat("recv(%d):%d\r\n", 5, 13);  // goes nowhere
    EXPECT_EQ(library.record(1).logFile, second);
    const int32_t third = xfrSetString(0, XFR_SET_LOG_FILE, dir.file("0b.log").c_str());
    EXPECT_EQ(xfr::traceFile.load(), third);
    xfrSetInteger(0, XFR_SET_CLOSE_LOG, 0);
    xfrSetInteger(1, XFR_SET_CLOSE_LOG, 0);

    const std::string log = readFile(dir.file("1.log"));
    EXPECT_NE(log.find("recv(5):12\r\n"), std::string::npos);
    EXPECT_EQ(log.find("recv(5):13"), std::string::npos);
}

TEST(Log, LongFormattedLinesAreCutAt1024Characters) {
    AttachedLibrary library(1);
    TempDir dir;
    const std::string path = dir.file("long.log");
    ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, path.c_str()), 0);
    const std::string text(2000, 'q');
    xfrSetString(0, XFR_SET_LOG_TEXT, text.c_str());
    xfrSetInteger(0, XFR_SET_CLOSE_LOG, 0);
    const std::string log = readFile(path);
    // Both the call line and the text line are cut: no CR LF behind them.
    EXPECT_EQ(log.find(std::string(1025, 'q')), std::string::npos);
    EXPECT_NE(log.find(std::string(1024 - 2, 'q')), std::string::npos);
}

// An application's text cannot end its log line and forge one of the
// library's: CR, LF and the other control characters are escaped, on the
// call's line and on the text's own line.
TEST(Log, ApplicationTextCannotForgeALine) {
    AttachedLibrary library(1);
    TempDir dir;
    const std::string path = dir.file("forged.log");
    ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, path.c_str()), 0);
    struct Case {
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"done\r\n12:00:00.000 *** xfrConnect", "done\\r\\n12:00:00.000 *** xfrConnect"},
        {"lf\nalone", "lf\\nalone"},
        {"cr\ralone", "cr\\ralone"},
        {"bell\a esc\x1b[2K del\x7f vt\v ff\f", "bell\\x07 esc\\x1B[2K del\\x7F vt\\x0B ff\\x0C"},
        {"tab\tand back\\slash \xE9", "tab\tand back\\slash \xE9"},
    };
    for (const Case& c : cases) xfrSetString(0, XFR_SET_LOG_TEXT, c.text.c_str());
    // A long text of line ends: its two lines are cut at 1024 characters,
    // without their CR LF, so the close's line follows on the same line.
    xfrSetString(0, XFR_SET_LOG_TEXT, std::string(600, '\n').c_str());
    xfrSetInteger(0, XFR_SET_CLOSE_LOG, 0);

    const std::vector<std::string> lines = readLogLines(path);
    ASSERT_EQ(lines.size(), 2 + 2 * std::size(cases) + 1) << readFile(path);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(unstamped(lines[2 + 2 * i]), "*** xfrSetString(0,21,'" + cases[i].logged + "')");
        EXPECT_EQ(unstamped(lines[3 + 2 * i]), cases[i].logged);
    }
    EXPECT_EQ(unstamped(lines.back()).rfind("*** xfrSetString(0,21,'\\n\\n\\n", 0), 0u);
    // No CR or LF of the texts reached the file: every line ends in CR LF.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
}

TEST(Debug, SocketCountersNeedNoAttach) {
    EXPECT_EQ(xfrDebug(55, 0, 0, 9901), 0);
    EXPECT_EQ(xfrDebug(55, 0, 0, 9902), 0);
    EXPECT_EQ(xfrDebug(55, 0, 0, 9903), 0);
    EXPECT_EQ(xfrDebug(0, 0, 0, 1), XFR_NOT_ATTACHED);
    AttachedLibrary library(1);
    EXPECT_EQ(xfrDebug(1, 0, 0, 1), XFR_CHANNEL_RANGE);
    EXPECT_EQ(xfrDebug(0, 0, 0, 1), 1);
}
