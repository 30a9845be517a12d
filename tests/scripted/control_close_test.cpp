// The server closes the control connection while a reply is awaited: no reply
// can come any more, so the operation ends at once with -1, the session counts
// as closed, and nothing polls the dead connection until the time stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/library_test_support.h"
#include "support/scripted_server.h"
#include "support/test_sockets.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

constexpr uint32_t kWait = 4000;  // every wait of the library, ms

struct CloseCase {
    const char* name;
    std::vector<Step> script;  // ends with the command the server answers by closing
    bool loggedIn;             // the operation runs on a logged-in session
    bool passive;
    std::function<int32_t()> operation;
    int32_t result;
};

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

char listBuffer[256];

std::vector<CloseCase> closeCases() {
    const std::vector<Step> login = greetAndLogin();
    const std::vector<Step> passive = dataSetup(true);
    const std::vector<Step> active = {ExpectPrefix("PORT "), Send("200 PORT ok\r\n")};
    auto connect = [] { return xfrConnect(0, "127.0.0.1", "bob", "secret"); };
    return {
        {"USER", {Send("220 Ready\r\n"), Expect("USER bob"), Close()}, false, true, connect, -1},
        {"PASS", {Send("220 Ready\r\n"), Expect("USER bob"), Send("331 Password\r\n"), Expect("PASS secret"), Close()},
         false, true, connect, -1},
        {"CWD", joinSteps({login, {Expect("CWD /x"), Close()}}), true, true, [] { return xfrSetServerDir(0, "/x"); }, -1},
        {"NOOP", joinSteps({login, {Expect("NOOP"), Close()}}), true, true, [] { return xfrHello(0); }, -1},
        {"RETR passive", joinSteps({login, passive, {Expect("RETR a.txt"), Close()}}), true, true,
         [] { return xfrGetFile(0, "a.txt"); }, -1},
        {"RETR active", joinSteps({login, active, {Expect("RETR a.txt"), Close()}}), true, false,
         [] { return xfrGetFile(0, "a.txt"); }, -1},
        {"STOR", joinSteps({login, passive, {Expect("STOR up.txt"), Close()}}), true, true,
         [] { return xfrPutFile(0, "up.txt"); }, -1},
        {"LIST", joinSteps({login, passive, {Expect("LIST"), Close()}}), true, true,
         [] { return xfrGetList(0, XFR_LIST_FULL, listBuffer, sizeof listBuffer); }, -1},
        // xfrClose reports the end of the session, not how QUIT went.
        {"QUIT", joinSteps({login, {Expect("QUIT"), Close()}}), true, true, [] { return xfrClose(0); }, 1},
    };
}

class ControlClosed : public ::testing::TestWithParam<CloseCase> {
protected:
    ControlClosed() {
        useShortWaits(kWait);
        xfr::settings.transferWait.set(kWait);
        xfr::settings.dataWait.set(kWait);
    }
    void SetUp() override {
        ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
        writeFile(dir.file("up.txt"), "abc");
        ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    }
    // The first lines of the log, for a failure message: a log that grew
    // without bound must not flood the output.
    std::string logHead() {
        const std::vector<std::string> lines = readLogLines(logPath);
        std::string head;
        for (size_t i = 0; i < lines.size() && i < 80; ++i) head += lines[i] + "\n";
        return head + "(" + std::to_string(lines.size()) + " lines)";
    }
    std::vector<std::string> logTexts() {
        std::vector<std::string> texts;
        for (const std::string& line : readLogLines(logPath)) texts.push_back(hasStamp(line) ? line.substr(13) : line);
        return texts;
    }

    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    std::string logPath = dir.file("close.log");
};

}  // namespace

TEST_P(ControlClosed, EndsAtOnceWithMinusOne) {
    const CloseCase& c = GetParam();
    ScriptedServer server(c.script);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    if (c.loggedIn) {
        ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server.report();
        xfrSetInteger(0, XFR_SET_PASSIVE, c.passive ? 1 : 0);
    }

    const auto start = Clock::now();
    EXPECT_EQ(c.operation(), c.result) << logHead();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // Not the time stop: well before the response wait.
    EXPECT_LT(elapsed.count(), kWait / 2) << logHead();
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();

    // The session counts as closed: xfrClose sends nothing and says so.
    if (c.result < 0) {
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_SOCKET_STATUS), XFR_SOCKET_CLOSED);
        EXPECT_EQ(xfrClose(0), XFR_SOCKET_CLOSED);
    }
    const std::vector<std::string> log = logTexts();
    const auto emptyReceives = std::count_if(log.begin(), log.end(), [](const std::string& line) {
        return line.rfind("recv(", 0) == 0 && line.size() > 2 && line.compare(line.size() - 2, 2, ":0") == 0;
    });
    EXPECT_LE(emptyReceives, 3) << "the closed connection was polled on and on";
    EXPECT_LT(log.size(), 200u) << "a log of " << log.size() << " lines";
}

INSTANTIATE_TEST_SUITE_P(AfterEachCommand, ControlClosed, ::testing::ValuesIn(closeCases()),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });
