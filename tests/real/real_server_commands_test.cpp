// Listings and server commands on each real server: one table of server,
// data-connection mode and case. The mode matters only to the listings, so
// the commands run in one mode.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utime.h>
#include <vector>

#include "support/library_test_support.h"
#include "support/real_servers.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

enum class Mode { Passive, Active };

// A case runs on a logged-in channel 0; `log` is the channel's log, for messages.
struct CommandCase {
    // Becomes the last part of the test's name through caseName, so it must be unique in the table
    // and hold only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    bool usesData;  // run in both modes
    // Returns void because the ASSERT macros need that. A failed ASSERT leaves only this function,
    // so the test body still goes on to close the channel.
    std::function<void(RealServer& server, const std::string& log)> run;
};

// The buffer works both ways: the argument goes in as a terminated string and the listing comes
// back over it. "sub" copies 4 bytes, an empty argument just the terminator. The returned string
// ends at the first NUL, so comparing its size with result checks that the reported count matches
// the terminated text. An argument must fit the 65536 bytes with its terminator.
std::string listing(int32_t type, const std::string& argument, int32_t& result) {
    std::vector<char> buffer(65536, '\0');
    std::memcpy(buffer.data(), argument.c_str(), argument.size() + 1);
    result = xfrGetList(0, type, buffer.data(), static_cast<int32_t>(buffer.size()));
    return buffer.data();
}

// The error_code overload doesn't throw; a path that can't be examined counts as absent.
bool exists(const RealServer& server, const std::string& name) {
    std::error_code ignored;
    return std::filesystem::exists(server.path(name), ignored);
}

const std::vector<CommandCase>& commandCases() {
    // Static because allCases keeps pointers to these elements: the vector must live as long as
    // the tests and never be resized.
    static const std::vector<CommandCase> cases = {
        {"List", true,
         [](RealServer& server, const std::string& log) {
             ASSERT_TRUE(server.writeFile("listed-file.txt", "hello\n"));
             int32_t result = 0;
             const std::string text = listing(XFR_LIST_FULL, "", result);
             EXPECT_EQ(result, static_cast<int32_t>(text.size())) << readFile(log);
             EXPECT_NE(text.find("listed-file.txt"), std::string::npos) << text;
             EXPECT_NE(text.find("\r\n"), std::string::npos) << text;
         }},
        {"Nlst", true,
         [](RealServer& server, const std::string& log) {
             ASSERT_TRUE(server.writeFile("named-file.txt", "x"));
             ASSERT_TRUE(server.makeDirectory("sub"));
             ASSERT_TRUE(server.writeFile("sub/inner.txt", "y"));
             int32_t result = 0;
             std::string text = listing(XFR_LIST_NAMES, "", result);
             EXPECT_EQ(result, static_cast<int32_t>(text.size())) << readFile(log);
             EXPECT_NE(text.find("named-file.txt"), std::string::npos) << text;
             // A full listing of a readable and writable file would show its permissions as "-rw",
             // so their absence tells a names listing from a full one.
             EXPECT_EQ(text.find("-rw"), std::string::npos) << "names only: " << text;
             // With an argument: the directory's names.
             text = listing(XFR_LIST_NAMES_ARG, "sub", result);
             EXPECT_EQ(result, static_cast<int32_t>(text.size())) << readFile(log);
             EXPECT_NE(text.find("inner.txt"), std::string::npos) << text;
             EXPECT_EQ(text.find("named-file.txt"), std::string::npos) << text;
         }},
        {"Size", false,
         [](RealServer& server, const std::string& log) {
             ASSERT_TRUE(server.writeFile("sized.bin", std::string(123457, 's')));
             // Some servers answer SIZE only in binary mode.
             ASSERT_EQ(xfrSetMode(0, 'B'), 0) << readFile(log);
             EXPECT_EQ(xfrGetFileSize(0, "sized.bin"), 123457) << readFile(log);
             EXPECT_EQ(xfrGetFileSize(0, "missing.bin"), XFR_SERVER_ERROR);
         }},
        {"Mdtm", false,
         [](RealServer& server, const std::string& log) {
             ASSERT_TRUE(server.writeFile("dated.txt", "d"));
             // The fields are access time, then modification time, and the second is the one MDTM
             // reports. The expected text is in UTC, so the result doesn't depend on the machine's
             // time zone. It has 19 characters, the return value checked below.
             const utimbuf times{1264930205, 1264930205};  // 2010-01-31 09:30:05 UTC
             ASSERT_EQ(::utime(server.path("dated.txt").c_str(), &times), 0);
             char text[32];
             EXPECT_EQ(xfrGetFileTime(0, "dated.txt", text, sizeof text), 19) << readFile(log);
             EXPECT_STREQ(text, "01/31/2010 09:30:05");
             EXPECT_EQ(xfrGetFileTime(0, "missing.txt", text, sizeof text), XFR_SERVER_ERROR);
         }},
        {"Mkd", false,
         [](RealServer& server, const std::string& log) {
             EXPECT_EQ(xfrMakeServerDir(0, "made"), 0) << readFile(log);
             // The reply code belongs to the latest command, so it is read before the second
             // xfrMakeServerDir replaces it.
             EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 257);
             EXPECT_TRUE(std::filesystem::is_directory(server.path("made")));
             EXPECT_EQ(xfrMakeServerDir(0, "made"), XFR_SERVER_ERROR);  // exists already
         }},
        {"Cwd", false,
         [](RealServer& server, const std::string& log) {
             ASSERT_TRUE(server.makeDirectory("sub"));
             EXPECT_EQ(xfrSetServerDir(0, "sub"), 0) << readFile(log);
             char directory[64];
             // The return value is the path's length: "/sub" gives 4, and the root in the Pwd case
             // gives 1.
             EXPECT_EQ(xfrGetServerDir(0, directory, 63), 4) << readFile(log);
             EXPECT_STREQ(directory, "/sub");
             EXPECT_EQ(xfrSetServerDir(0, "/no-such-dir"), XFR_SERVER_ERROR);
             EXPECT_EQ(xfrGetServerDir(0, directory, 63), 4) << "the refused CWD changed nothing";
         }},
        {"Pwd", false,
         [](RealServer&, const std::string& log) {
             char directory[64];
             EXPECT_EQ(xfrGetServerDir(0, directory, 63), 1) << readFile(log);
             EXPECT_STREQ(directory, "/");
             EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 257);
         }},
        {"Rmd", false,
         [](RealServer& server, const std::string& log) {
             ASSERT_TRUE(server.makeDirectory("doomed"));
             EXPECT_EQ(xfrDelServerDir(0, "doomed"), 0) << readFile(log);
             EXPECT_FALSE(exists(server, "doomed"));
             // The same call on the directory just removed makes the server refuse, which shows
             // how a refusal is reported.
             EXPECT_EQ(xfrDelServerDir(0, "doomed"), XFR_SERVER_ERROR);
         }},
        {"Dele", false,
         [](RealServer& server, const std::string& log) {
             ASSERT_TRUE(server.writeFile("doomed.txt", "bye"));
             EXPECT_EQ(xfrDelFile(0, "doomed.txt"), 0) << readFile(log);
             EXPECT_FALSE(exists(server, "doomed.txt"));
             EXPECT_EQ(xfrDelFile(0, "doomed.txt"), XFR_SERVER_ERROR);
             // The server's own code stays readable after the call has returned XFR_SERVER_ERROR.
             EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 550);
         }},
        {"TypeAscii", false,
         [](RealServer&, const std::string& log) {
             EXPECT_EQ(xfrSetMode(0, 'A'), 0) << readFile(log);
             EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 200);
         }},
        {"TypeBinary", false,
         [](RealServer&, const std::string& log) {
             EXPECT_EQ(xfrSetMode(0, 'B'), 0) << readFile(log);
             EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 200);
         }},
        {"RawCommand", false,
         [](RealServer&, const std::string& log) {
             EXPECT_EQ(xfrCommand(0, "SYST"), 0) << readFile(log);
             EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 215);
             // Only the first line goes out: the server sees NOOP, not DELE.
             EXPECT_EQ(xfrCommand(0, "NOOP\r\nDELE x"), 0) << readFile(log);
             EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 200);
         }},
    };
    return cases;
}

struct RealCase {
    ServerKind server;
    Mode mode;
    // Points into the static table of commandCases and owns nothing.
    const CommandCase* command;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in RealCase's namespace.
// Without it a failure would print the raw bytes of the struct, pointer included.
void PrintTo(const RealCase& c, std::ostream* out) {
    *out << serverName(c.server) << (c.mode == Mode::Passive ? " passive " : " active ") << c.command->name;
}

std::vector<RealCase> allCases() {
    std::vector<RealCase> cases;
    for (ServerKind kind : allServerKinds()) {
        // The loop variable must be a reference: its address is stored in the case, and the
        // address of a copy would dangle after the iteration. The twelve entries, two of them
        // using data, make 14 cases for a server.
        for (const CommandCase& command : commandCases()) {
            cases.push_back({kind, Mode::Passive, &command});
            if (command.usesData) cases.push_back({kind, Mode::Active, &command});
        }
    }
    return cases;
}

// The mode is part of the name because List and Nlst run twice on a server, for instance ending in
// "_Passive_List" and "_Active_List", and GoogleTest rejects duplicate names.
std::string caseName(const ::testing::TestParamInfo<RealCase>& info) {
    return std::string(serverName(info.param.server)) +
           (info.param.mode == Mode::Passive ? "_Passive_" : "_Active_") + info.param.command->name;
}

class RealServerCommands : public ::testing::TestWithParam<RealCase> {
protected:
    // As settingsGuard is a member, it is constructed before this call changes the waits and
    // destroyed after the test body has ended.
    RealServerCommands() { useShortWaits(5000); }
    SettingsGuard settingsGuard;
};

}  // namespace

// Each case logs in anew on channel 0, so a directory or transfer mode set by one case doesn't
// carry over to the next session. Port and passive mode are set before the case runs, the port
// even before xfrConnect, which takes no port argument.
TEST_P(RealServerCommands, Run) {
    RealServer server(GetParam().server);
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(1);
    TempDir dir;
    const std::string logPath = dir.file("commands.log");
    ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    xfrSetInteger(0, XFR_SET_PASSIVE, GetParam().mode == Mode::Passive ? 1 : 0);
    ASSERT_EQ(xfrConnect(0, server.host().c_str(), server.user().c_str(), server.password().c_str()), 0)
        << readFile(logPath);
    // The log path is handed over so that the case can print the log when a check fails.
    GetParam().command->run(server, logPath);
    EXPECT_EQ(xfrClose(0), 1);
}

INSTANTIATE_TEST_SUITE_P(All, RealServerCommands, ::testing::ValuesIn(allCases()), caseName);
