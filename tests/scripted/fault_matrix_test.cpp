// A hostile or broken server, one scenario a row: each ends with its
// expected result within the waits that apply plus a slack, with AUTO_CALL
// on and off; where the session can go on, the next command still takes its
// own reply.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "net/sockets.h"
#include "support/library_test_support.h"
#include "support/scripted_server.h"
#include "support/full_backlog_listener.h"
#include "support/test_sockets.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

constexpr uint32_t kWait = 1000;   // every configured wait, ms
constexpr int64_t kSlack = 1000;   // ms beyond the waits that apply
constexpr int32_t kAnyError = 1;   // any negative result

struct Row {
    const char* name;
    const char* skip;            // why the row waits for another change; null when it runs
    std::vector<Step> script;    // behind the login; empty: no session (the full backlog)
    std::function<int32_t()> operation;
    int32_t resultAutoCallOn;    // what the function returns; kAnyError for any error
    int32_t resultAutoCallOff;   // the driver's last result
    uint32_t waits;              // how many configured waits may pass
    // The session goes on: the next command and the reply it must take.
    std::function<int32_t()> next = nullptr;
    const char* nextReply = "";
    bool blockingConnect = true;  // XFR_SET_BLOCKING_CONNECT for the rows without a session
};

char buffer[65536];

std::vector<Row> rows() {
    const auto size = [] { return xfrGetFileSize(0, "a.txt"); };
    const auto pwd = [] { return xfrGetServerDir(0, buffer, 255); };
    const auto download = [] { return xfrGetFile(0, "a.txt"); };
    const auto connect = [] { return xfrConnect(0, "127.0.0.1", "bob", "secret"); };
    std::string endless = "257-";
    endless.append(512 * 1024, 'x');  // and never a line end
    std::string huge;
    for (int i = 0; i < 20000; ++i) huge += "257-a line of a very long reply, number " + std::to_string(i) + "\r\n";
    huge += "257 \"/dir\" is the current directory\r\n";
    return {
        {"ControlReset", nullptr, {Expect("SIZE a.txt"), Reset()}, size, XFR_SOCKET_CLOSED, XFR_SOCKET_CLOSED, 0},
        {"ControlClose", nullptr, {Expect("SIZE a.txt"), Close()}, size, XFR_SOCKET_CLOSED, XFR_SOCKET_CLOSED, 0},
        {"SilentServer", nullptr, {Expect("SIZE a.txt"), Silence()}, size, XFR_TIMED_OUT, XFR_TIMED_OUT, 1},
        {"EndlessLine", nullptr, {Expect("PWD"), Send(endless), Silence()}, pwd, XFR_TIMED_OUT, XFR_TIMED_OUT, 1},
        {"HugeReply", nullptr, {Expect("PWD"), Send(huge), Expect("SIZE a.txt"), Send("213 77\r\n")}, pwd, 4, 0, 1,
         size, "213 77"},
        {"LateReply", nullptr,
         {Expect("SIZE a.txt"), Delay(kWait + 500), Send("213 5\r\n"), Expect("PWD"), Send("257 \"/dir\"\r\n")},
         size, XFR_TIMED_OUT, XFR_TIMED_OUT, 1, pwd, "257 \"/dir\""},
        {"DataStall", nullptr,
         joinSteps({dataSetup(true), {Expect("RETR a.txt"), Send("150 go\r\n"), DataSend({"abc"}), DataStall(8000)}}),
         download, XFR_TIMED_OUT, XFR_TIMED_OUT, 1},
        {"DataResetThen226", nullptr,
         joinSteps({dataSetup(true),
               {Expect("RETR a.txt"), Send("150 go\r\n"), DataSend({std::string(65536, 'd')}), DataReset(),
                Send("226 done\r\n")}}),
         download, kAnyError, kAnyError, 1},
        {"StalledUpload", nullptr,
         joinSteps({dataSetup(true), {Expect("STOR big.bin"), Send("150 go\r\n"), DataStall(10000)}}),
         [] { return xfrPutFile(0, "big.bin"); }, kAnyError, XFR_TIMED_OUT, 2},
        {"FullBacklogNonBlocking", nullptr, {}, connect, XFR_TIMED_OUT, XFR_TIMED_OUT, 1, nullptr, "", false},
        {"FullBacklogBlocking", nullptr, {}, connect,
         kAnyError, kAnyError, 1},
    };
}

struct Case {
    Row row;
    bool autoCall;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.row.name) + (info.param.autoCall ? "_AutoCallOn" : "_AutoCallOff");
}

void PrintTo(const Case& c, std::ostream* out) { *out << caseName(::testing::TestParamInfo<Case>(c, 0)); }

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Row& row : rows()) {
        for (bool autoCall : {true, false}) all.push_back({row, autoCall});
    }
    return all;
}

class FaultMatrix : public ::testing::TestWithParam<Case> {
protected:
    FaultMatrix() {
        auto& s = xfr::settings;
        useShortWaits(kWait);
        s.connectWait.set(kWait);
        s.dataWait.set(kWait);
        s.transferWait.set(kWait);
        s.lineWait.set(300);
    }
    void SetUp() override {
        ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
        writeFile(dir.file("big.bin"), std::string(8 << 20, 'u'));
    }

    // The application's result: the function's with AUTO_CALL on, the
    // driver's last with it off.
    int32_t run(const std::function<int32_t()>& operation, bool autoCall) {
        xfrSetInteger(0, XFR_SET_AUTO_CALL, autoCall ? 1 : 0);
        int32_t result = operation();
        if (!autoCall && result == 0) {
            const Deadline deadline = deadlineIn(30000);
            int32_t last = 0;
            result = 1;
            while (result > 0 && msLeft(deadline) > 0) {
                result = xfrDriver(0);
                if (result == last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                last = result;
            }
        }
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
        return result;
    }

    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
};

void expectResult(int32_t actual, int32_t expected, const char* what) {
    if (expected == kAnyError) {
        EXPECT_LT(actual, 0) << what;
    } else {
        EXPECT_EQ(actual, expected) << what;
    }
}

TEST_P(FaultMatrix, EndsWithItsResultWithinTheWaits) {
    const Row& row = GetParam().row;
    const bool autoCall = GetParam().autoCall;
    if (row.skip != nullptr) GTEST_SKIP() << row.skip;

    FullBacklogListener quiet;
    std::unique_ptr<ScriptedServer> server;
    if (row.script.empty()) {
        ASSERT_TRUE(quiet.full());
        xfrSetInteger(0, XFR_SET_SERVER_PORT, quiet.port());
        xfrSetInteger(0, XFR_SET_BLOCKING_CONNECT, row.blockingConnect ? 1 : 0);
    } else {
        server = std::make_unique<ScriptedServer>(joinSteps({greetAndLogin(), row.script}), 15000);
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server->port());
        ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server->report();
        xfrSetInteger(0, XFR_SET_PASSIVE, 1);
    }

    const auto start = Clock::now();
    const int32_t result = run(row.operation, autoCall);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    expectResult(result, autoCall ? row.resultAutoCallOn : row.resultAutoCallOff, "the operation");
    EXPECT_LE(elapsed, static_cast<int64_t>(row.waits) * kWait + kSlack) << "ms";

    if (row.next) {
        const int32_t nextResult = run(row.next, autoCall);
        EXPECT_GE(nextResult, 0) << (server ? server->report() : "");
        const std::string reply = library.record(0).recvText;
        EXPECT_EQ(reply.substr(0, std::strlen(row.nextReply)), row.nextReply) << "the next command's reply";
    }
    // Dropped at once: how QUIT fares after each fault is not this test's.
    xfr::closeChannelSocket(library.record(0), 0, xfr::SocketKind::Control);
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(cases()), caseName);

}  // namespace
