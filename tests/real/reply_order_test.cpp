// Every command takes its own reply. A reply that comes after its command
// gave up (a late answer, the final reply of a transfer that failed on our
// side) is read and dropped before the next command's reply, with AUTO_CALL
// on and off, against the scripted server and the real ones.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/settings.h"
#include "support/library_test_support.h"
#include "support/real_servers.h"
#include "support/scripted_server.h"
#include "support/test_sockets.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

// The result of an operation as the application sees it: what the function
// returns with AUTO_CALL on, the driver's last result with it off.
class ReplyOrder : public ::testing::TestWithParam<bool> {
protected:
    ReplyOrder() { useShortWaits(1000); }
    void SetUp() override {
        ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
        ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    }

    bool autoCall() const { return GetParam(); }
    xfr::ChannelRecord& record() { return library.record(0); }
    std::string log() { return readFile(logPath); }

    void login(uint16_t port, const char* user = "bob", const char* password = "secret") {
        xfrSetInteger(0, XFR_SET_SERVER_PORT, port);
        ASSERT_EQ(xfrConnect(0, "127.0.0.1", user, password), 0) << log();
        xfrSetInteger(0, XFR_SET_AUTO_CALL, autoCall() ? 1 : 0);
    }
    int32_t run(const std::function<int32_t()>& operation) {
        const int32_t result = operation();
        if (autoCall()) return result;
        EXPECT_EQ(result, 0) << "an operation only starts with AUTO_CALL off";
        const Deadline deadline = deadlineIn(10000);
        int32_t step = 1;
        while (step > 0 && msLeft(deadline) > 0) step = xfrDriver(0);
        return step;
    }
    std::string lastReply() { return record().recvText; }

    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    std::string logPath = dir.file("order.log");
};

std::string modeName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "AutoCallOn" : "AutoCallOff";
}

struct Command {
    const char* name;
    std::function<int32_t()> operation;
    int32_t resultAutoCallOn;   // the function's own result
    int32_t resultAutoCallOff;  // the driver's last result
    const char* reply;          // the final line the command must have read
};

char buffer[64];

TEST_P(ReplyOrder, LateAnswerIsNotTakenByTheNextCommands) {
    // SIZE is answered after the response wait; the next three commands
    // would each read the reply meant for the one before.
    ScriptedServer server(joinSteps({greetAndLogin(),
                                {Expect("SIZE a.txt"), Delay(1500), Send("213 5\r\n"), Expect("PWD"),
                                 Send("257 \"/home/bob\" is the current directory\r\n"), Expect("MDTM a.txt"),
                                 Send("213 20240102030405\r\n"), Expect("DELE a.txt"),
                                 Send("550 a.txt: No such file\r\n"), Expect("QUIT"), Send("221 Bye\r\n")}}));
    login(server.port());
    const std::vector<Command> commands = {
        {"SIZE", [] { return xfrGetFileSize(0, "a.txt"); }, XFR_TIMED_OUT, XFR_TIMED_OUT, ""},
        {"PWD", [] { return xfrGetServerDir(0, buffer, sizeof buffer - 1); }, 9, 0,
         "257 \"/home/bob\" is the current directory"},
        {"MDTM", [] { return xfrGetFileTime(0, "a.txt", buffer, sizeof buffer); }, 19, 0, "213 20240102030405"},
        {"DELE", [] { return xfrDelFile(0, "a.txt"); }, XFR_SERVER_ERROR, XFR_SERVER_ERROR,
         "550 a.txt: No such file"},
    };
    for (const Command& c : commands) {
        std::memset(buffer, 0, sizeof buffer);
        EXPECT_EQ(run(c.operation), autoCall() ? c.resultAutoCallOn : c.resultAutoCallOff) << c.name << "\n"
                                                                                        << log();
        if (c.reply[0] != '\0') {
            EXPECT_EQ(lastReply().substr(0, std::strlen(c.reply)), c.reply) << c.name;
        }
        if (autoCall() && std::string(c.name) == "PWD") {
            EXPECT_STREQ(buffer, "/home/bob");
        }
        if (autoCall() && std::string(c.name) == "MDTM") {
            EXPECT_STREQ(buffer, "01/02/2024 03:04:05");
        }
    }
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    EXPECT_EQ(xfrClose(0), 1);
    EXPECT_TRUE(server.waitFinished(3000)) << server.report();
}

TEST_P(ReplyOrder, FinalReplyOfAFailedDownloadIsNotTheNextCommands) {
    // The local file cannot be made; the server still ends the transfer with
    // 226, a moment after RETR's 150.
    for (bool passive : {true, false}) {
        ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(passive),
                                    {Expect("RETR big.bin"), Send("150 Opening data connection\r\n"),
                                     DataStall(300), Send("226 Transfer complete\r\n"), Expect("SIZE big.bin"),
                                     Send("213 3000000\r\n")}}));
        login(server.port());
        xfrSetInteger(0, XFR_SET_PASSIVE, passive ? 1 : 0);
        EXPECT_EQ(run([] { return xfrGetFile(0, "big.bin:missing/big.bin"); }), XFR_CANNOT_OPEN) << log();
        EXPECT_EQ(run([] { return xfrGetFileSize(0, "big.bin"); }), autoCall() ? 3000000 : 0) << log();
        EXPECT_EQ(lastReply().substr(0, 11), "213 3000000") << (passive ? "passive" : "active");
        EXPECT_TRUE(server.waitFinished(3000)) << server.report();
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
        EXPECT_EQ(xfrClose(0), 1);
    }
}

TEST_P(ReplyOrder, LateReplyOfAFailedDownloadReachesNeitherQuitNorTheNextSession) {
    // A download times out while its final reply is owed, and the server
    // sends it (426) only later. xfrClose must not take it for QUIT's reply,
    // and nothing of the old session may reach the next one: there a refused
    // login must read as refused, not as the old session's 221.
    xfr::settings.dataWait.set(400);
    struct Case {
        const char* what;
        std::vector<Step> end;
        bool lateReplyDropped;
    };
    const std::vector<Case> cases = {
        {"426 while xfrClose waits for it",
         {DataStall(700), Send("426 Transfer aborted\r\n"), Expect("QUIT"), Send("221 Bye\r\n")}, true},
        {"426 only after QUIT, the 221 in the same piece",
         {Expect("QUIT"), Send("426 Transfer aborted\r\n221 Bye\r\n"), Delay(200)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t logStart = log().size();
        ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(true),
                                         {Expect("RETR big.bin"), Send("150 Opening data connection\r\n")}, c.end}));
        login(server.port());
        xfrSetInteger(0, XFR_SET_PASSIVE, 1);
        EXPECT_EQ(run([] { return xfrGetFile(0, "big.bin"); }), XFR_TIMED_OUT) << log();
        run([] { return xfrClose(0); });
        EXPECT_TRUE(server.waitFinished(3000)) << server.report();
        EXPECT_EQ(log().find("Late reply dropped: [426", logStart) != std::string::npos, c.lateReplyDropped) << log();

        ScriptedServer next({Send("220 Second server\r\n"), Expect("USER bob"), Send("331 Password\r\n"),
                             Expect("PASS wrong"), Send("530 Login incorrect\r\n"), Delay(200)});
        xfrSetInteger(0, XFR_SET_SERVER_PORT, next.port());
        EXPECT_EQ(run([] { return xfrConnect(0, "127.0.0.1", "bob", "wrong"); }), XFR_SERVER_ERROR) << log();
        EXPECT_EQ(lastReply().substr(0, 3), "530") << log();
        EXPECT_TRUE(next.waitFinished(3000)) << next.report();
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
        xfrClose(0);
    }
}

TEST_P(ReplyOrder, RefusedRestartSendsNoRetr) {
    // RETR waits for the REST reply: a refused restart must not go on to
    // append the whole file to the local part.
    writeFile(dir.file("a.txt"), "01234");
    ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(true),
                                {Expect("REST 5"), Delay(300), Send("502 REST not implemented\r\n"),
                                 Expect("NOOP"), Send("200 NOOP ok\r\n")}}));
    login(server.port());
    xfrSetInteger(0, XFR_SET_PASSIVE, 1);
    xfrSetInteger(0, XFR_SET_RESTART_APPEND, 1);
    xfrSetInteger(0, XFR_SET_RESTART_OFFSET, 5);
    EXPECT_EQ(run([] { return xfrGetFile(0, "a.txt"); }), XFR_SERVER_ERROR) << log();
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 502);
    EXPECT_EQ(run([] { return xfrHello(0); }), 0) << log();
    EXPECT_TRUE(server.waitFinished(3000)) << server.report();
    EXPECT_EQ(readFile(dir.file("a.txt")), "01234");
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReplyOrder, ::testing::Values(true, false), modeName);

// ---- real servers ------------------------------------------------------------------------------

struct RealCase {
    ServerKind server;
    bool passive;
    bool autoCall;
};

std::string realCaseName(const ::testing::TestParamInfo<RealCase>& info) {
    return std::string(serverName(info.param.server)) + (info.param.passive ? "_Passive" : "_Active") +
           (info.param.autoCall ? "_AutoCallOn" : "_AutoCallOff");
}

void PrintTo(const RealCase& c, std::ostream* out) {
    *out << realCaseName(::testing::TestParamInfo<RealCase>(c, 0));
}

std::vector<RealCase> realCases() {
    std::vector<RealCase> cases;
    for (ServerKind kind : allServerKinds()) {
        for (bool passive : {true, false}) {
            for (bool autoCall : {true, false}) cases.push_back({kind, passive, autoCall});
        }
    }
    return cases;
}

class RealServerReplyOrder : public ::testing::TestWithParam<RealCase> {
protected:
    RealServerReplyOrder() { useShortWaits(3000); }

    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    std::string logPath = dir.file("order.log");
};

TEST_P(RealServerReplyOrder, FailedDownloadThenFileSize) {
    const RealCase& c = GetParam();
    RealServer server(c.server);
    XFR_REQUIRE_SERVER(server);
    const std::string data(3000000, 'x');
    ASSERT_TRUE(server.writeFile("big.bin", data));
    ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
    ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    ASSERT_EQ(xfrConnect(0, server.host().c_str(), server.user().c_str(), server.password().c_str()), 0)
        << readFile(logPath);
    xfrSetInteger(0, XFR_SET_PASSIVE, c.passive ? 1 : 0);
    ASSERT_EQ(xfrSetMode(0, 'B'), 0);  // some servers refuse SIZE in ASCII type
    xfrSetInteger(0, XFR_SET_AUTO_CALL, c.autoCall ? 1 : 0);
    auto run = [&c](const std::function<int32_t()>& operation) {
        const int32_t result = operation();
        if (c.autoCall) return result;
        const Deadline deadline = deadlineIn(20000);
        int32_t step = 1;
        while (step > 0 && msLeft(deadline) > 0) step = xfrDriver(0);
        return step;
    };

    EXPECT_EQ(run([] { return xfrGetFile(0, "big.bin:missing/big.bin"); }), XFR_CANNOT_OPEN)
        << readFile(logPath);
    const int32_t size = run([] { return xfrGetFileSize(0, "big.bin"); });
    if (c.autoCall) {
        EXPECT_EQ(size, 3000000) << readFile(logPath);
    } else {
        EXPECT_EQ(size, 0) << readFile(logPath);
        EXPECT_EQ(std::string(library.record(0).recvText).substr(0, 11), "213 3000000") << readFile(logPath);
    }
    // And the session goes on: the same file comes down whole.
    EXPECT_EQ(run([] { return xfrGetFile(0, "big.bin"); }), 0) << readFile(logPath);
    EXPECT_TRUE(readFile(dir.file("big.bin")) == data);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    EXPECT_EQ(xfrClose(0), 1);
}

INSTANTIATE_TEST_SUITE_P(All, RealServerReplyOrder, ::testing::ValuesIn(realCases()), realCaseName);

}  // namespace
