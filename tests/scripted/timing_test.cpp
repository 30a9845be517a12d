// Waits that end on readiness and pauses that end with their reason: a
// silent server costs no processor time, no driver step blocks with
// AUTO_CALL off, every wait stays within its bound (a listener that never
// accepts, a server that stops reading an upload), classic timing keeps every
// pause whole, and a response wait shorter than a built-in pause still works.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "support/library_test_support.h"
#include "support/scripted_server.h"
#include "support/system_calls.h"
#include "support/full_backlog_listener.h"
#include "support/test_sockets.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the calling thread: the scripted server's own thread is not in it.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

class Timing : public ::testing::Test {
protected:
    Timing() { useShortWaits(2000); }

    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;

    xfr::ChannelRecord& record() { return library.record(0); }
    void login(const ScriptedServer& server) {
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server.report();
        ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
    }
    // Drives the channel to its end; the longest single call in *longest.
    int32_t drive(double* longest) {
        int32_t result = 1;
        *longest = 0;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
        while (result > 0 && Clock::now() < end) {
            const Clock::time_point call = Clock::now();
            result = xfrDriver(0);
            *longest = std::max(*longest, msSince(call));
        }
        return result;
    }
};

}  // namespace

// ---- no spinning, no blocking ---------------------------------------------------

TEST_F(Timing, WaitingTwoSecondsForASilentServerCostsAlmostNoCpu) {
    struct Case {
        const char* what;
        bool greets;
    };
    for (const Case c : {Case{"the greeting", false}, Case{"the NOOP reply", true}}) {
        SCOPED_TRACE(c.what);
        std::vector<Step> steps = c.greets ? greetAndLogin() : std::vector<Step>{};
        if (c.greets) steps.push_back(Expect("NOOP"));
        steps.push_back(Silence());
        ScriptedServer server(steps);
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        if (c.greets) {
            ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server.report();
        }
        const Clock::time_point start = Clock::now();
        const double cpuBefore = threadCpuMs();
        const int32_t result = c.greets ? xfrHello(0) : xfrConnect(0, "127.0.0.1", "bob", "secret");
        const double cpu = threadCpuMs() - cpuBefore;
        EXPECT_EQ(result, XFR_TIMED_OUT) << server.report();
        EXPECT_GE(msSince(start), 1900);
        // Spinning on the socket costs the whole wait: ~2000 ms.
        EXPECT_LT(cpu, 50) << "ms of CPU while waiting";
        xfrClose(0);
    }
}

TEST_F(Timing, NoDriverCallBlocksWithAutoCallOff) {
    // Each case ends by its time stop; no step may wait for it inside a call.
    struct Case {
        const char* what;
        bool silentGreeting;
    };
    const std::string big(8 << 20, 'u');
    writeFile(dir.file("big.bin"), big);
    for (const Case c : {Case{"silent greeting", true}, Case{"upload the server stops reading", false}}) {
        SCOPED_TRACE(c.what);
        xfr::settings.responseWait.set(1000);
        xfr::settings.dataWait.set(1000);
        std::vector<Step> steps;
        if (c.silentGreeting) {
            steps = {Silence()};
        } else {
            steps = greetAndLogin();
            for (const Step& s : {Expect("PASV"), PassiveReply(), Expect("STOR big.bin"),
                                  Send("150 go\r\n"), DataStall(6000)}) {
                steps.push_back(s);
            }
        }
        ScriptedServer server(steps, 8000);
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        double longest = 0;
        if (c.silentGreeting) {
            xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
            ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0);
        } else {
            login(server);
            xfrSetInteger(0, XFR_SET_PASSIVE, 1);
            xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
            ASSERT_EQ(xfrPutFile(0, "big.bin"), 0);
        }
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(drive(&longest), XFR_TIMED_OUT) << server.report();
        EXPECT_LT(msSince(start), 4000);
        // The sleep time is 2 ms; a step that waited would take the whole 1 s.
        EXPECT_LT(longest, 800) << "ms in one xfrDriver call";
        xfrAbort(0);
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
        xfrClose(0);
    }
}

TEST_F(Timing, NoDriverCallWaitsForTheRestOfAReply) {
    // Each reply's first line comes at once, its end 700 ms later: the
    // greeting, a command's reply, and the late reply of a command that gave
    // up, which the next command drops first.
    xfr::settings.responseWait.set(400);
    ScriptedServer server(
        {Send("220-Welcome\r\n"), Delay(700), Send("220 Ready\r\n"), Expect("USER bob"), Send("331 Password\r\n"),
         Expect("PASS secret"), Send("230 Logged in\r\n"), Expect("STAT"), Send("211-Status\r\n"), Delay(700),
         Send("211 End\r\n"), Expect("SIZE a.txt"), Send("213-"), Delay(700), Send("Size\r\n213 5\r\n"),
         Expect("PWD"), Send("257 \"/\" is current\r\n"), Expect("QUIT"), Send("221 Bye\r\n")},
        8000);
    xfr::settings.responseWait.set(2000);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    double longest = 0;
    ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0);
    EXPECT_EQ(drive(&longest), 0) << server.report();
    EXPECT_LT(longest, 300) << "ms in one xfrDriver call, connect";
    ASSERT_EQ(xfrCommand(0, "STAT"), 0);
    EXPECT_EQ(drive(&longest), 0) << server.report();
    EXPECT_LT(longest, 300) << "ms in one xfrDriver call, STAT";
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 211);
    // SIZE gives up before its reply has ended; PWD takes only its own.
    xfr::settings.responseWait.set(300);
    ASSERT_EQ(xfrGetFileSize(0, "a.txt"), 0);
    EXPECT_EQ(drive(&longest), XFR_TIMED_OUT) << server.report();
    xfr::settings.responseWait.set(2000);
    ASSERT_EQ(xfrGetServerDir(0, nullptr, 0), 0);
    EXPECT_EQ(drive(&longest), 0) << server.report();
    EXPECT_LT(longest, 300) << "ms in one xfrDriver call, the late reply dropped";
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 257);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    EXPECT_EQ(xfrClose(0), 1);
    EXPECT_TRUE(server.waitFinished(3000)) << server.report();
}

TEST_F(Timing, AnUploadTheServerStopsReadingEndsWithinItsWaits) {
    xfr::settings.responseWait.set(1000);
    xfr::settings.dataWait.set(1000);
    writeFile(dir.file("big.bin"), std::string(16 << 20, 'v'));
    ScriptedServer server(
        [] {
            std::vector<Step> steps = greetAndLogin();
            for (const Step& s : {Expect("PASV"), PassiveReply(), Expect("STOR big.bin"),
                                  Send("150 go\r\n"), DataStall(8000)}) {
                steps.push_back(s);
            }
            return steps;
        }(),
        10000);
    login(server);
    xfrSetInteger(0, XFR_SET_PASSIVE, 1);
    const Clock::time_point start = Clock::now();
    EXPECT_LT(xfrPutFile(0, "big.bin"), 0) << server.report();
    // Before: every one of 100 send attempts waited the whole response wait.
    EXPECT_LT(msSince(start), 5000);
    xfrAbort(0);
}

// ---- connects to a listener that never accepts ------------------------------------------

TEST_F(Timing, ControlConnectsEndWithinTheConnectWaitAndCloseAtOnce) {
    FullBacklogListener quiet;
    ASSERT_TRUE(quiet.full());
    struct Case {
        const char* what;
        int32_t blocking;
        int32_t connectResult;
        int32_t closeResult;
    };
    constexpr int32_t kTimedOutConnect = xfr::platform::NetError::kTimedOut;
    for (const Case c : {Case{"blocking", 1, kTimedOutConnect, kTimedOutConnect},
                         Case{"non-blocking", 0, XFR_TIMED_OUT, 1}}) {
        SCOPED_TRACE(c.what);
        xfr::settings.connectWait.set(500);
        xfrSetInteger(0, XFR_SET_SERVER_PORT, quiet.port());
        xfrSetInteger(0, XFR_SET_BLOCKING_CONNECT, c.blocking);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), c.connectResult);
        EXPECT_LT(msSince(start), 3000);
        // Nothing to QUIT on a connection that never greeted: no wait at all.
        start = Clock::now();
        EXPECT_EQ(xfrClose(0), c.closeResult);
        EXPECT_LT(msSince(start), 1000);
        EXPECT_EQ(record().control.socket, 0u);
    }
}

TEST_F(Timing, APassiveDataConnectEndsWithinTheConnectWait) {
    FullBacklogListener quiet;
    ASSERT_TRUE(quiet.full());
    xfr::settings.connectWait.set(500);
    const std::string pasv = "227 Entering Passive Mode (127,0,0,1," + std::to_string(quiet.port() / 256) +
                             "," + std::to_string(quiet.port() % 256) + ")\r\n";
    std::vector<Step> steps = greetAndLogin();
    steps.push_back(Expect("PASV"));
    steps.push_back(Send(pasv));
    steps.push_back(Silence());
    for (const bool autoCall : {true, false}) {
        SCOPED_TRACE(autoCall ? "AUTO_CALL on" : "AUTO_CALL off");
        ScriptedServer server(steps);
        login(server);
        xfrSetInteger(0, XFR_SET_PASSIVE, 1);
        xfrSetInteger(0, XFR_SET_AUTO_CALL, autoCall ? 1 : 0);
        const Clock::time_point start = Clock::now();
        int32_t result = xfrGetFile(0, "a.bin");
        double longest = 0;
        if (!autoCall) result = drive(&longest);
        EXPECT_EQ(result, xfr::platform::NetError::kTimedOut) << server.report();
        EXPECT_LT(msSince(start), 3000);
        // The connect runs across steps: none of them waits for it.
        EXPECT_LT(longest, 300) << "ms in one xfrDriver call";
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
        xfrClose(0);
    }
}

// ---- the two timings ------------------------------------------------------------

TEST_F(Timing, AResponseWaitShorterThanTheBuiltInPausesStillLogsIn) {
    for (const uint32_t classic : {0u, 1u}) {
        SCOPED_TRACE(classic != 0 ? "classic timing" : "default timing");
        xfr::settings.classicTiming.set(classic);
        xfr::settings.responseWait.set(100);  // below the 200 ms pause after PASS
        ScriptedServer server({Send("220 Ready\r\n"), Login("bob", "secret"), Expect("QUIT"),
                               Send("221 Bye\r\n")});
        login(server);
        EXPECT_EQ(xfrClose(0), 1);
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    }
}

namespace {

std::vector<uint32_t> sleepsAsked;

void recordAndSleep(uint32_t ms) {
    sleepsAsked.push_back(ms);
    xfr::platform::defaultSystemCalls().sleepMs(ms);
}

}  // namespace

// A whole session, each pause as the server answers at once: in classic
// timing every pause lasts its full length, by default none is slept.
TEST_F(Timing, ClassicTimingSleepsEveryPauseWhole) {
    writeFile(dir.file("up.bin"), "12345");
    for (const uint32_t classic : {1u, 0u}) {
        SCOPED_TRACE(classic != 0 ? "classic timing" : "default timing");
        xfr::settings.classicTiming.set(classic);
        xfr::settings.sleepTime.set(12);
        xfr::settings.greetingDelay.set(100);
        xfr::settings.uploadEofDelay.set(50);
        ScriptedServer server({Send("220 Ready\r\n"), Login("bob", "secret"), Expect("PASV"),
                               PassiveReply(), Expect("RETR down.bin"), Send("150 go\r\n"),
                               DataSend({"abc"}), DataClose(), Send("226 done\r\n"), Expect("PASV"),
                               PassiveReply(), Expect("STOR up.bin"), Send("150 go\r\n"),
                               DataReceive(), Send("226 done\r\n"), Expect("QUIT"),
                               Send("221 Bye\r\n")});
        sleepsAsked.clear();
        ScopedSystemCall sleep(&xfr::platform::SystemCalls::sleepMs, &recordAndSleep);
        const Clock::time_point start = Clock::now();
        login(server);
        xfrSetInteger(0, XFR_SET_PASSIVE, 1);
        ASSERT_EQ(xfrGetFile(0, "down.bin"), 0) << server.report();
        ASSERT_EQ(xfrPutFile(0, "up.bin"), 0) << server.report();
        ASSERT_EQ(xfrClose(0), 1);
        const double elapsed = msSince(start);
        EXPECT_EQ(server.dataReceived(), std::vector<std::string>{"12345"});
        uint32_t slept = 0;
        for (uint32_t ms : sleepsAsked) slept += ms;
        if (classic != 0) {
            // 112 per look at the PASS reply, 62 and 250 after the data
            // sockets' closes, 250 after the control socket's; the greeting
            // delay (100), the 200 ms before the PASS reply, the upload end
            // delay (50) in sleep-time slices.
            for (uint32_t pause : {112u, 62u, 250u}) {
                EXPECT_NE(std::find(sleepsAsked.begin(), sleepsAsked.end(), pause), sleepsAsked.end())
                    << pause;
            }
            EXPECT_EQ(std::count(sleepsAsked.begin(), sleepsAsked.end(), 250u), 2);
            // The sliced pauses end on the clock: on a loaded machine each
            // slice oversleeps, and fewer are asked for. The clock shows them.
            EXPECT_GE(slept, 112u + 62u + 250u + 250u);
            EXPECT_GE(elapsed, 100 + 200 + 112 + 62 + 50 + 250 + 250);
        } else {
            for (uint32_t ms : sleepsAsked) EXPECT_LE(ms, 12u);
            EXPECT_LT(slept, 100u);
        }
    }
}

// ---- many channels ------------------------------------------------------------------

// One thread, AUTO_CALL off: a silent server on one channel does not hold up
// the session of the other.
TEST(TimingChannels, ASilentServerDoesNotStallTheOtherChannelsOfItsThread) {
    SettingsGuard settingsGuard;
    useShortWaits(3000);
    AttachedLibrary library(2);
    TempDir dir;
    ScriptedServer silent({Silence()});
    ScriptedServer busy({Send("220 Ready\r\n"), Login("bob", "secret"), Expect("PASV"), PassiveReply(),
                         Expect("RETR a.bin"), Send("150 go\r\n"), DataSend({"abc"}), DataClose(),
                         Send("226 done\r\n"), Silence()});
    for (int32_t channel : {0, 1}) {
        xfrSetInteger(channel, XFR_SET_SERVER_PORT, channel == 0 ? silent.port() : busy.port());
        xfrSetInteger(channel, XFR_SET_AUTO_CALL, 0);
        xfrSetInteger(channel, XFR_SET_PASSIVE, 1);
        ASSERT_EQ(xfrSetLocalDir(channel, dir.path().c_str()), 0);
        ASSERT_EQ(xfrConnect(channel, "127.0.0.1", "bob", "secret"), 0);
    }
    const Clock::time_point start = Clock::now();
    int32_t results[2] = {1, 1};
    bool downloadStarted = false;
    double busyDone = 0;
    while ((results[0] > 0 || results[1] > 0) && msSince(start) < 10000) {
        for (int32_t channel : {0, 1}) {
            if (results[channel] > 0) results[channel] = xfrDriver(channel);
        }
        if (results[1] == 0 && !downloadStarted) {
            downloadStarted = true;
            ASSERT_EQ(xfrGetFile(1, "a.bin"), 0);
            results[1] = 1;
        } else if (results[1] <= 0 && busyDone == 0) {
            busyDone = msSince(start);
        }
    }
    EXPECT_EQ(results[1], 0) << busy.report();
    EXPECT_EQ(readFile(dir.file("a.bin")), "abc");
    EXPECT_EQ(results[0], XFR_TIMED_OUT);
    // The silent channel waits out its 3 s; the other one is done long before.
    EXPECT_LT(busyDone, 1500);
    EXPECT_GE(msSince(start), 2900);
}

// 32 channels on 32 threads, each a whole session: TSan runs this one.
TEST(TimingThreads, ThirtyTwoChannelsOnThirtyTwoThreads) {
    constexpr int kChannels = 32;
    SettingsGuard settingsGuard;
    useShortWaits(5000);
    AttachedLibrary library(kChannels);
    TempDir dir;
    writeFile(dir.file("up.bin"), std::string(3000, 'w'));
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (int c = 0; c < kChannels; ++c) {
        servers.push_back(std::make_unique<ScriptedServer>(
            std::vector<Step>{Send("220 Ready\r\n"), Login("bob", "secret"), Expect("PASV"),
                              PassiveReply(), Expect("RETR d.bin"), Send("150 go\r\n"),
                              DataSend(Pieces(std::string(5000, static_cast<char>('a' + c % 26)), 700)),
                              DataClose(), Send("226 done\r\n"), Expect("PASV"), PassiveReply(),
                              Expect("STOR up.bin"), Send("150 go\r\n"), DataReceive(),
                              Send("226 done\r\n"), Expect("QUIT"), Send("221 Bye\r\n")},
            10000));
    }
    for (int c = 0; c < kChannels; ++c) ASSERT_EQ(xfrSetLocalDir(c, dir.path().c_str()), 0);
    std::vector<std::vector<int32_t>> results(kChannels);
    std::vector<std::thread> threads;
    for (int c = 0; c < kChannels; ++c) {
        threads.emplace_back([&, c] {
            xfrSetInteger(c, XFR_SET_SERVER_PORT, servers[c]->port());
            results[c].push_back(xfrConnect(c, "127.0.0.1", "bob", "secret"));
            xfrSetInteger(c, XFR_SET_PASSIVE, 1);
            const std::string names = "d.bin:d" + std::to_string(c) + ".bin";
            results[c].push_back(xfrGetFile(c, names.c_str()));
            results[c].push_back(xfrPutFile(c, "up.bin"));
            results[c].push_back(xfrClose(c));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int c = 0; c < kChannels; ++c) {
        EXPECT_EQ(results[c], (std::vector<int32_t>{0, 0, 0, 1})) << servers[c]->report();
        EXPECT_EQ(readFile(dir.file("d" + std::to_string(c) + ".bin")),
                  std::string(5000, static_cast<char>('a' + c % 26)));
        EXPECT_EQ(servers[c]->dataReceived(), std::vector<std::string>{std::string(3000, 'w')});
    }
    EXPECT_EQ(xfrDebug(0, 0, 0, 9903), 0) << "data sockets left open";
}
