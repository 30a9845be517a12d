// Server file and directory commands against the scripted server: the exact
// command lines, the replies turned into results, and the argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ftp/states.h"
#include "support/library_test_support.h"
#include "support/scripted_server.h"

using xfr::State;
using namespace xfrtest;
using namespace xfr::test;

namespace {

class Commands : public ::testing::Test {
protected:
    Commands() { useShortWaits(1500); }
    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    std::string logPath = dir.file("commands.log");

    xfr::ChannelRecord& record() { return library.record(0); }

    // Greets, logs in, then plays `steps`, then keeps the connection open.
    static std::vector<Step> session(std::vector<Step> steps) {
        return joinSteps({greetAndLogin(), steps, {Silence()}});
    }
    void connect(const ScriptedServer& server) {
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server.report();
    }
    void openLog() { ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0); }
    std::vector<std::string> logTexts() {
        std::vector<std::string> texts;
        for (const std::string& line : readLogLines(logPath)) {
            texts.push_back(hasStamp(line) ? unstamped(line) : line);
        }
        return texts;
    }
    // The lines the client sent after USER and PASS.
    static std::vector<std::string> commandsSent(const ScriptedServer& server) {
        std::vector<std::string> lines = server.received();
        lines.erase(lines.begin(), lines.begin() + std::min<size_t>(2, lines.size()));
        return lines;
    }
};

struct CommandCase {
    const char* what;
    std::function<int32_t()> call;
    std::string line;   // the command the server must receive
    std::string reply;  // what it answers
    int32_t result;
    const char* logLine;
};

}  // namespace

TEST_F(Commands, EachFunctionSendsItsCommandAndReportsTheReply) {
    const std::string longName(300, 'n');
    char directory[64];
    char time[32];
    const std::vector<CommandCase> cases = {
        {"CWD", [] { return xfrSetServerDir(0, "/pub/data"); }, "CWD /pub/data", "250 OK\r\n", 0,
         "*** xfrSetServerDir"},
        {"PWD", [&] { return xfrGetServerDir(0, directory, 63); }, "PWD", "257 \"/pub\"\r\n", 4,
         "*** xfrGetServerDir"},
        {"DELE 250", [] { return xfrDelFile(0, "a.txt"); }, "DELE a.txt", "250 Deleted\r\n", 0,
         "*** xfrDelFile"},
        {"DELE 550", [] { return xfrDelFile(0, "gone.txt"); }, "DELE gone.txt",
         "550 No such file\r\n", XFR_SERVER_ERROR, "*** xfrDelFile"},
        {"SIZE", [] { return xfrGetFileSize(0, "a.txt"); }, "SIZE a.txt", "213 1048576\r\n", 1048576,
         "*** xfrFileSize"},
        {"MDTM", [&] { return xfrGetFileTime(0, "a.txt", time, 32); }, "MDTM a.txt",
         "213 20100131093005\r\n", 19, "*** xfrFileTime"},
        {"RMD", [] { return xfrDelServerDir(0, "old"); }, "RMD old", "250 Removed\r\n", 0,
         "*** xfrRemoveServerDir"},
        {"MKD", [] { return xfrMakeServerDir(0, "new dir"); }, "MKD new dir",
         "257 \"/new dir\" created\r\n", 0, "*** xfrMakeServerDir"},
        {"TYPE A", [] { return xfrSetMode(0, 'A'); }, "TYPE A", "200 Type A\r\n", 0, "*** xfrSetMode"},
        {"TYPE I", [] { return xfrSetMode(0, 'B'); }, "TYPE I", "200 Type I\r\n", 0, "*** xfrSetMode"},
        {"raw", [] { return xfrCommand(0, "NOOP"); }, "NOOP", "200 OK\r\n", 0, "*** xfrCommand"},
        // Only the first line of an argument is ever sent.
        {"raw LF", [] { return xfrCommand(0, "SITE IDLE 60\nDELE a.txt"); }, "SITE IDLE 60",
         "200 OK\r\n", 0, "*** xfrCommand"},
        {"raw CR LF", [] { return xfrCommand(0, "STAT\r\nQUIT"); }, "STAT", "211 Fine\r\n", 0,
         "*** xfrCommand"},
        // A 1xx or 3xx reply is not an error.
        {"raw 3xx", [] { return xfrCommand(0, "RNFR a.txt"); }, "RNFR a.txt", "350 Ready\r\n", 0,
         "*** xfrCommand"},
        // Names are cut at 255 characters.
        {"long", [&] { return xfrDelFile(0, longName.c_str()); }, "DELE " + longName.substr(0, 255),
         "250 OK\r\n", 0, "*** xfrDelFile"},
    };
    std::vector<Step> steps;
    std::string wantedBytes;
    for (const CommandCase& c : cases) {
        steps.push_back(Expect(c.line));
        steps.push_back(Send(c.reply));
        wantedBytes += c.line + "\r\n";
    }
    ScriptedServer server(session(steps));
    openLog();
    connect(server);
    for (const CommandCase& c : cases) {
        EXPECT_EQ(c.call(), c.result) << c.what << ": sent " << c.line << ", reply " << c.reply;
    }
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    const std::string bytes = server.receivedBytes();
    EXPECT_NE(bytes.find(wantedBytes), std::string::npos) << "sent:\n" << bytes;
    EXPECT_STREQ(directory, "/pub");
    EXPECT_STREQ(time, "01/31/2010 09:30:05");

    // Each function's log line, in order, each followed by its command.
    const std::vector<std::string> log = logTexts();
    size_t at = 0;
    for (const CommandCase& c : cases) {
        at = std::find(log.begin() + static_cast<long>(at), log.end(), c.logLine) - log.begin();
        ASSERT_LT(at, log.size()) << c.what << ": no log line " << c.logLine << "\n" << readFile(logPath);
        const auto sent = std::find(log.begin() + static_cast<long>(at), log.end(), "S: " + c.line);
        EXPECT_NE(sent, log.end()) << c.what << "\n" << readFile(logPath);
    }
    for (const char* line : {"Server directory is '/pub/data'", "Server directory is '/pub'", "'NOOP'",
                             "'SITE IDLE 60'"}) {
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line << "\n" << readFile(logPath);
    }
}

TEST_F(Commands, PwdReplyGivesTheServerDirectory) {
    struct Case {
        std::string reply;
        std::string directory;
        int32_t result;
    };
    const std::vector<Case> cases = {
        {"257 \"/pub/data\" is the current directory\r\n", "/pub/data", 9},
        {"257 /pub/data\r\n", "/pub/data", 9},
        {"257 \"/\"\r\n", "/", 1},
        {"257-Working in\r\n257 \"/multi\" now\r\n", "/multi", 6},
        {"257 /bare-lf\n", "/bare-lf", 8},
        // A refusal keeps the directory the previous PWD gave.
        {"550 Not allowed\r\n", "/bare-lf", XFR_SERVER_ERROR},
        {"257 \"\"\r\n", "", 0},
    };
    std::vector<Step> steps;
    for (const Case& c : cases) {
        steps.push_back(Expect("PWD"));
        steps.push_back(Send(c.reply));
    }
    ScriptedServer server(session(steps));
    connect(server);
    for (const Case& c : cases) {
        char buffer[64];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(xfrGetServerDir(0, buffer, 63), c.result) << c.reply;
        if (c.result >= 0) {
            EXPECT_STREQ(buffer, c.directory.c_str()) << c.reply;
        } else {
            EXPECT_EQ(buffer[0], 'X') << "refused: nothing copied";
        }
        EXPECT_STREQ(record().serverDir, c.directory.c_str()) << c.reply;
    }
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

TEST_F(Commands, ServerDirectoryCopyStaysWithinTheCallersLimit) {
    std::vector<Step> steps;
    for (int i = 0; i < 5; ++i) {
        steps.push_back(Expect("PWD"));
        steps.push_back(Send("257 \"/pub/data\"\r\n"));
    }
    steps.push_back(Expect("CWD /new/place"));
    steps.push_back(Send("550 No such directory\r\n"));
    ScriptedServer server(session(steps));
    connect(server);

    char buffer[16];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(xfrGetServerDir(0, buffer, 5), 9);  // 5 characters and a zero
    EXPECT_EQ(std::string(buffer, 7), std::string("/pub/\0X", 7));
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(xfrGetServerDir(0, buffer, 0), 9);
    EXPECT_EQ(std::string(buffer, 2), std::string("\0X", 2));
    // No buffer, or a negative size: only the length, nothing written.
    EXPECT_EQ(xfrGetServerDir(0, nullptr, 100), 9);
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(xfrGetServerDir(0, buffer, -1), 9);
    EXPECT_EQ(buffer[0], 'X');
    EXPECT_EQ(xfrGetServerDir(0, buffer, 9), 9);
    EXPECT_STREQ(buffer, "/pub/data");

    // A refused CWD leaves the directory that was asked for.
    EXPECT_EQ(xfrSetServerDir(0, "/new/place"), XFR_SERVER_ERROR);
    EXPECT_STREQ(record().serverDir, "/new/place");
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

TEST_F(Commands, FileSizeFromTheReply) {
    struct Case {
        std::string reply;
        int32_t result;
    };
    const std::vector<Case> cases = {
        {"213 1048576\r\n", 1048576},
        {"213 0\r\n", 0},
        {"213 unknown\r\n", 0},  // no digits: 0, like 213 0
        {"213 12 bytes\r\n", 12},
        {"213 2147483647\r\n", 2147483647},
        // Sizes from 2^31 on cannot be a 32-bit result: refused, never cut.
        {"213 2147483648\r\n", XFR_CANNOT_COMPLY},
        {"213 4294967297\r\n", XFR_CANNOT_COMPLY},
        {"213 123456789012345\r\n", XFR_CANNOT_COMPLY},
        {"213 000000000000042\r\n", 42},
        {"550 No such file\r\n", XFR_SERVER_ERROR},
    };
    std::vector<Step> steps;
    for (const Case& c : cases) {
        steps.push_back(Expect("SIZE big.iso"));
        steps.push_back(Send(c.reply));
    }
    ScriptedServer server(session(steps));
    connect(server);
    for (const Case& c : cases) {
        EXPECT_EQ(xfrGetFileSize(0, "big.iso"), c.result) << c.reply;
    }
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

TEST_F(Commands, FileTimeFormatAndBufferSizes) {
    struct Case {
        std::string reply;
        int32_t size;
        int32_t result;
        std::string text;  // what the buffer holds up to its zero
    };
    const std::vector<Case> cases = {
        {"213 20100131093005\r\n", 20, 19, "01/31/2010 09:30:05"},
        {"213 20100131093005.123\r\n", 20, 19, "01/31/2010 09:30:05"},  // fraction ignored
        {"213 19991231235959 extra\r\n", 64, 19, "12/31/1999 23:59:59"},
        {"213 2010\r\n", 20, 19, "00/00/2010 00:00:00"},      // missing fields give 0
        {"213 201001xx093005\r\n", 20, 19, "01/00/2010 09:30:05"},  // a field stops at a non-digit
        // 16 to 19 bytes: the text is cut to size - 1 characters and a zero.
        {"213 20100131093005\r\n", 16, 19, "01/31/2010 09:3"},
        {"213 20100131093005\r\n", 19, 19, "01/31/2010 09:30:0"},
        {"550 No such file\r\n", 20, XFR_SERVER_ERROR, ""},
    };
    std::vector<Step> steps;
    for (const Case& c : cases) {
        steps.push_back(Expect("MDTM a.txt"));
        steps.push_back(Send(c.reply));
    }
    ScriptedServer server(session(steps));
    connect(server);
    for (const Case& c : cases) {
        char buffer[80];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(xfrGetFileTime(0, "a.txt", buffer, c.size), c.result) << c.reply << " size " << c.size;
        if (c.result < 0) {
            EXPECT_EQ(buffer[0], 'X');
            continue;
        }
        EXPECT_STREQ(buffer, c.text.c_str()) << c.reply << " size " << c.size;
        // Nothing beyond the stated size.
        for (int32_t i = c.size; i < static_cast<int32_t>(sizeof buffer); ++i) {
            ASSERT_EQ(buffer[i], 'X') << "byte " << i << " written with size " << c.size;
        }
    }
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

TEST_F(Commands, ArgumentChecksSendNothing) {
    ScriptedServer server(session({Expect("TYPE I"), Send("200 OK\r\n")}));
    openLog();
    connect(server);
    char buffer[32];
    EXPECT_EQ(xfrGetFileTime(0, "a.txt", buffer, 15), XFR_BUFFER_SMALL);
    EXPECT_EQ(xfrGetFileTime(0, "a.txt", nullptr, 32), XFR_BUFFER_SMALL);
    EXPECT_EQ(xfrSetMode(0, 'a'), XFR_BAD_MODE);
    EXPECT_EQ(xfrSetMode(0, 'I'), XFR_BAD_MODE);
    EXPECT_EQ(record().options.binaryMode, 0u);
    EXPECT_EQ(record().step.nextState, stateNumber(State::Idle));
    EXPECT_EQ(xfrSetMode(0, 'B'), 0);
    EXPECT_EQ(record().options.binaryMode, 1u);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(commandsSent(server), std::vector<std::string>{"TYPE I"});

    const std::vector<std::string> log = logTexts();
    // The time's size check comes before its log line; the mode's after it.
    EXPECT_EQ(std::count(log.begin(), log.end(), "*** xfrFileTime"), 0) << readFile(logPath);
    EXPECT_EQ(std::count(log.begin(), log.end(), "*** xfrSetMode"), 3) << readFile(logPath);

    for (auto call : std::vector<std::function<int32_t()>>{
             [] { return xfrSetServerDir(7, "/"); }, [] { return xfrGetServerDir(7, nullptr, 0); },
             [] { return xfrDelFile(7, "a"); }, [] { return xfrGetFileSize(7, "a"); },
             [] { return xfrGetFileTime(7, "a", nullptr, 0); }, [] { return xfrMakeServerDir(7, "a"); },
             [] { return xfrDelServerDir(7, "a"); }, [] { return xfrSetMode(7, 'A'); },
             [] { return xfrCommand(7, "NOOP"); }}) {
        EXPECT_EQ(call(), XFR_CHANNEL_RANGE);
    }
}

TEST_F(Commands, RefusalsTimeOutsAndTheErrorLevel) {
    xfr::settings.responseWait.set(400);
    ScriptedServer server(session({Expect("MKD x"), Send("550 Exists\r\n"), Expect("RMD x"), Delay(600),
                                   Send("250 Removed, late\r\n"), Expect("NOOP"), Send("200 NOOP ok\r\n"),
                                   Expect("SITE X"), Send("500 Unknown\r\n")}));
    connect(server);
    EXPECT_EQ(xfrMakeServerDir(0, "x"), XFR_SERVER_ERROR);
    char text[128];
    xfrGetString(0, XFR_GET_ERROR_REPLY, text, 127);
    EXPECT_STREQ(text, "550 Exists\r\n");
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 550);
    // No reply within the response wait.
    EXPECT_EQ(xfrDelServerDir(0, "x"), XFR_TIMED_OUT);
    // The late RMD reply is dropped: NOOP takes its own.
    EXPECT_EQ(xfrCommand(0, "NOOP"), 0);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 200);
    // With the error level raised, a 500 reply is accepted.
    xfr::settings.errorReplyLevel.set(600);
    EXPECT_EQ(xfrCommand(0, "SITE X"), 0);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 500);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

TEST_F(Commands, AutoCallOffLeavesTheResultToTheApplication) {
    ScriptedServer server(session({Expect("PWD"), Send("257 \"/home\"\r\n"), Expect("SIZE a"),
                                   Send("213 77\r\n")}));
    connect(server);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    char buffer[32];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(xfrGetServerDir(0, buffer, 31), 0);
    EXPECT_EQ(record().step.nextState, stateNumber(State::SendPwd));
    // Bounded by time, not by a count of calls: a loaded machine may take
    // many calls before the scripted reply arrives.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<int32_t> results;
    int32_t result = 1;
    while (result > 0 && std::chrono::steady_clock::now() < until) results.push_back(result = xfrDriver(0));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(results.front(), stateNumber(State::PwdReply));
    EXPECT_EQ(buffer[0], 'X');  // nothing copied with AUTO_CALL off
    EXPECT_STREQ(record().serverDir, "/home");

    EXPECT_EQ(xfrGetFileSize(0, "a"), 0);
    const auto sizeUntil = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((result = xfrDriver(0)) > 0 && std::chrono::steady_clock::now() < sizeUntil) {
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 213);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}
