// What a step waits for, as xfrGetInteger 670 to 675 tell it to a caller
// that drives the channel with AUTO_CALL off: the control socket while a
// reply is awaited, the data socket (writable) while an upload's socket is
// full, no socket but a time during a pause, nothing once the channel is
// idle; and a whole session driven by polls on what they name, in which
// every poll ends because its socket became ready.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/library_test_support.h"
#include "support/scripted_server.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

using Clock = std::chrono::steady_clock;

struct NamedWait {
    int32_t count;
    int32_t socket;
    int32_t mode;
    int32_t socket2;
    int32_t mode2;
    int32_t ms;
};

NamedWait namedWait(int32_t channel) {
    return {xfrGetInteger(channel, XFR_GET_WAIT_COUNT),    xfrGetInteger(channel, XFR_GET_WAIT_SOCKET),
            xfrGetInteger(channel, XFR_GET_WAIT_MODE),     xfrGetInteger(channel, XFR_GET_WAIT_SOCKET_2),
            xfrGetInteger(channel, XFR_GET_WAIT_MODE_2),   xfrGetInteger(channel, XFR_GET_WAIT_MS)};
}

std::string describe(const NamedWait& w) {
    return "count " + std::to_string(w.count) + ", socket " + std::to_string(w.socket) + " mode " +
           std::to_string(w.mode) + ", socket " + std::to_string(w.socket2) + " mode " + std::to_string(w.mode2) +
           ", " + std::to_string(w.ms) + " ms";
}

// The poll set of what the library names.
std::vector<pollfd> pollSet(const NamedWait& w) {
    std::vector<pollfd> set;
    const int32_t entries[2][2] = {{w.socket, w.mode}, {w.socket2, w.mode2}};
    for (int32_t i = 0; i < w.count && i < 2; ++i) {
        set.push_back(pollfd{entries[i][0], static_cast<short>(entries[i][1] == 1 ? POLLIN : POLLOUT), 0});
    }
    return set;
}

// An application's loop with AUTO_CALL off: after every call one poll on
// what the library names, for at most the time it gives.
struct CallerLoop {
    int calls = 0;
    int pollsTimedOut = 0;  // polls on a named socket that ended by their time, not by readiness
    int dataWaits = 0;      // waits that named a socket other than the control connection's
    std::vector<NamedWait> seen;

    int32_t drive(int32_t channel, int maxCalls = 3000) {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            const int32_t result = xfrDriver(channel);
            ++calls;
            if (result <= 0 || calls >= maxCalls || Clock::now() > end) return result;
            const NamedWait wait = namedWait(channel);
            seen.push_back(wait);
            if (wait.count > 0 && wait.socket != xfrGetInteger(channel, XFR_GET_CONTROL_SOCKET)) ++dataWaits;
            std::vector<pollfd> set = pollSet(wait);
            if (set.empty() && wait.ms == 0) continue;
            if (poll(set.data(), set.size(), wait.ms) == 0 && !set.empty()) ++pollsTimedOut;
        }
    }
};

class StepWait : public ::testing::Test {
protected:
    StepWait() {
        useShortWaits(2000);
        // Steps that cannot run yet return at once, as in a caller's loop
        // over many channels: the pause is the caller's to keep.
        xfrSetInteger(0, XFR_SET_SLEEP_TIME, 0);
    }

    void login(const ScriptedServer& server) {
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        xfrSetInteger(0, XFR_SET_PASSIVE, 1);
        ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server.report();
        ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
    }

    // Steps until the channel names something to wait for (a socket or a
    // time): what it names then.
    NamedWait firstNamedWait(const ScriptedServer& server) {
        for (int call = 0; call < 100; ++call) {
            const int32_t result = xfrDriver(0);
            EXPECT_GT(result, 0) << server.report();
            if (result <= 0) break;
            const NamedWait wait = namedWait(0);
            if (wait.count > 0 || wait.ms > 0) return wait;
        }
        return NamedWait{};
    }

    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
};

}  // namespace

TEST_F(StepWait, AnAwaitedReplyNamesTheControlSocketAndAnIdleChannelNothing) {
    ScriptedServer server(joinSteps({greetAndLogin(), {Expect("NOOP"), Delay(300), Send("200 late\r\n")}}));
    login(server);
    const NamedWait idle = namedWait(0);
    EXPECT_EQ(idle.count, 0) << describe(idle);
    EXPECT_EQ(idle.ms, 0) << describe(idle);

    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    ASSERT_EQ(xfrHello(0), 0);
    const NamedWait awaited = firstNamedWait(server);
    EXPECT_EQ(awaited.count, 1) << describe(awaited);
    EXPECT_EQ(awaited.socket, xfrGetInteger(0, XFR_GET_CONTROL_SOCKET)) << describe(awaited);
    EXPECT_EQ(awaited.mode, 1) << describe(awaited);
    EXPECT_EQ(awaited.socket2, 0) << describe(awaited);
    // Bounded by the response wait (2000 ms) and the AUTO_CALL loop's second.
    EXPECT_GT(awaited.ms, 0) << describe(awaited);
    EXPECT_LE(awaited.ms, 1000) << describe(awaited);

    CallerLoop loop;
    EXPECT_EQ(loop.drive(0), 0) << server.report();
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 200);
    // A call per poll of at most a second, not one per millisecond of the 300.
    EXPECT_LE(loop.calls, 5);
    const NamedWait after = namedWait(0);
    EXPECT_EQ(after.count, 0) << describe(after);
    EXPECT_EQ(after.ms, 0) << describe(after);
    EXPECT_EQ(xfrGetInteger(32, XFR_GET_WAIT_COUNT), XFR_CHANNEL_RANGE);
}

TEST_F(StepWait, AFullUploadSocketIsNamedWritableUntilTheAbort) {
    const std::string big(8 << 20, 'u');
    writeFile(dir.file("big.bin"), big);
    ScriptedServer server(joinSteps({greetAndLogin(),
                                     {Expect("PASV"), PassiveReply(), Expect("STOR big.bin"), Send("150 go\r\n"),
                                      DataStall(4000)}}),
                          8000);
    login(server);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    ASSERT_EQ(xfrPutFile(0, "big.bin"), 0);
    // Steps until the data socket takes no more; the server reads nothing.
    NamedWait full{};
    for (int call = 0; call < 2000; ++call) {
        ASSERT_GT(xfrDriver(0), 0) << server.report();
        full = namedWait(0);
        if (full.count == 1 && full.mode == 2 && full.socket != xfrGetInteger(0, XFR_GET_CONTROL_SOCKET)) break;
        std::vector<pollfd> set = pollSet(full);
        poll(set.data(), set.size(), full.ms);
    }
    ASSERT_EQ(full.count, 1) << describe(full);
    EXPECT_EQ(full.mode, 2) << describe(full);
    EXPECT_EQ(static_cast<uint32_t>(full.socket), library.record(0).data.socket) << describe(full);
    EXPECT_GT(full.ms, 0) << describe(full);
    // Named because it is full: it does not poll writable, and a step finds no room.
    pollfd data{full.socket, POLLOUT, 0};
    EXPECT_EQ(poll(&data, 1, 0), 0);
    const uint32_t sent = static_cast<uint32_t>(xfrGetInteger(0, XFR_GET_FILE_BYTES_SENT));
    EXPECT_GT(xfrDriver(0), 0);
    EXPECT_EQ(static_cast<uint32_t>(xfrGetInteger(0, XFR_GET_FILE_BYTES_SENT)), sent);
    EXPECT_LT(sent, big.size());

    xfrAbort(0);
    const NamedWait aborted = namedWait(0);
    EXPECT_EQ(aborted.count, 0) << describe(aborted);
    EXPECT_EQ(aborted.socket, 0) << describe(aborted);
    EXPECT_EQ(aborted.ms, 0) << describe(aborted);
}

TEST_F(StepWait, PausesGiveTheirTimeAndTheSocketThatEndsThemEarly) {
    // The caller's response delay is exact: no socket, only the time left.
    {
        SCOPED_TRACE("response delay");
        ScriptedServer server(joinSteps(
            {greetAndLogin(), {Expect("NOOP"), Send("200 at once\r\n"), Expect("QUIT"), Send("221 bye\r\n")}}));
        login(server);
        xfrSetInteger(0, XFR_SET_RESPONSE_DELAY, 300);
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
        ASSERT_EQ(xfrHello(0), 0);
        const NamedWait pause = firstNamedWait(server);  // NOOP has gone
        EXPECT_EQ(pause.count, 0) << describe(pause);
        EXPECT_GT(pause.ms, 0) << describe(pause);
        EXPECT_LE(pause.ms, 300) << describe(pause);
        CallerLoop loop;
        EXPECT_EQ(loop.drive(0), 0) << server.report();
        EXPECT_LE(loop.calls, 5);
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 200);
        xfrSetInteger(0, XFR_SET_RESPONSE_DELAY, 0);
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
        xfrClose(0);
    }
    // The greeting delay ends as soon as the greeting is there: its socket is named.
    {
        SCOPED_TRACE("greeting delay");
        ScriptedServer server(greetAndLogin());
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        xfrSetInteger(0, XFR_SET_GREETING_DELAY, 400);
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
        ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0);
        NamedWait pause{};
        for (int call = 0; call < 100; ++call) {
            ASSERT_GT(xfrDriver(0), 0) << server.report();
            pause = namedWait(0);
            if (pause.count == 1 && pause.mode == 1) break;  // connected: the greeting delay
            std::vector<pollfd> set = pollSet(pause);
            poll(set.data(), set.size(), pause.ms);
        }
        EXPECT_EQ(pause.count, 1) << describe(pause);
        EXPECT_EQ(pause.socket, xfrGetInteger(0, XFR_GET_CONTROL_SOCKET)) << describe(pause);
        EXPECT_EQ(pause.mode, 1) << describe(pause);
        EXPECT_GT(pause.ms, 0) << describe(pause);
        EXPECT_LE(pause.ms, 400) << describe(pause);
        CallerLoop loop;
        EXPECT_EQ(loop.drive(0), 0) << server.report();
        EXPECT_EQ(loop.pollsTimedOut, 0);
    }
}

TEST_F(StepWait, ASessionDrivenByTheNamedWaitsEndsEachPollByReadiness) {
    // A poll that runs out its time on a named socket means the library named
    // one that was not what the step waited for.
    const std::string down = randomBytes(600000, 71);
    const std::string up = randomBytes(3 << 20, 72);
    writeFile(dir.file("up.bin"), up);
    ScriptedServer server(joinSteps({greetAndLogin(),
                                     {Expect("TYPE I"), Send("200 binary\r\n"), Expect("PASV"), PassiveReply(),
                                      Expect("RETR down.bin"), Send("150 here\r\n"), DataSend(Pieces(down, 50000), 20),
                                      DataClose(), Send("226 done\r\n"), Expect("PASV"), PassiveReply(),
                                      Expect("STOR up.bin"), Send("150 go\r\n"), DataReceive(), Send("226 stored\r\n"),
                                      Expect("QUIT"), Send("221 bye\r\n")}}));
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    xfrSetInteger(0, XFR_SET_PASSIVE, 1);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
    CallerLoop loop;
    struct Operation {
        const char* what;
        int32_t (*start)();
    };
    const Operation operations[] = {
        {"connect", [] { return xfrConnect(0, "127.0.0.1", "bob", "secret"); }},
        {"TYPE I", [] { return xfrSetMode(0, 'B'); }},
        {"download", [] { return xfrGetFile(0, "down.bin"); }},
        {"upload", [] { return xfrPutFile(0, "up.bin"); }},
        {"close", [] { return xfrClose(0); }},
    };
    for (const Operation& operation : operations) {
        SCOPED_TRACE(operation.what);
        ASSERT_EQ(operation.start(), 0);
        ASSERT_EQ(loop.drive(0), 0) << server.report();
    }
    EXPECT_TRUE(server.waitFinished(5000)) << server.report();
    EXPECT_TRUE(readFile(dir.file("down.bin")) == down);
    ASSERT_EQ(server.dataReceived().size(), 1u);
    EXPECT_TRUE(server.dataReceived()[0] == up);
    EXPECT_EQ(loop.pollsTimedOut, 0);
    // No spin: a download in 12 pieces 20 ms apart, an upload of 3 MiB.
    EXPECT_LT(loop.calls, 400);
    for (const NamedWait& w : loop.seen) {
        EXPECT_TRUE(w.count >= 0 && w.count <= 2 && w.ms >= 0 && w.ms <= 1000) << describe(w);
    }
    EXPECT_GT(loop.dataWaits, 0) << "the data socket was never waited on";
}
