// The library-wide trace log against logs opened and closed on other
// threads: a trace line goes to the trace log or nowhere, never into the
// descriptor that a closed log's number was given to next (a socket, a file).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/platform.h"
#include "support/library_test_support.h"
#include "support/scripted_server.h"
#include "support/system_calls.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

// Restores every platform hook when the test ends.
struct HookGuard {
    ~HookGuard() { xfrtest::restoreSystemCalls(); }
};

// A trace write that stops inside the write call until the test lets it go
// (or a bounded wait has passed), then writes to the descriptor it was given.
std::atomic<bool> traceWriteHeld{false};
std::atomic<bool> traceWriteReleased{false};

int32_t holdTraceWrites(xfr::platform::FileHandle file, const void* buffer, uint32_t count) {
    const std::string text(static_cast<const char*>(buffer), count);
    if (text.find("recv(") != std::string::npos) {
        traceWriteHeld = true;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!traceWriteReleased && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return static_cast<int32_t>(::write(static_cast<int>(file), buffer, count));
}

// Every trace write pauses a moment inside the write call: the other
// threads' log closes and opens fall into that window far more often.
int32_t slowTraceWrites(xfr::platform::FileHandle file, const void* buffer, uint32_t count) {
    const std::string text(static_cast<const char*>(buffer), count);
    if (text.find("recv(") != std::string::npos || text.find("send(") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return static_cast<int32_t>(::write(static_cast<int>(file), buffer, count));
}

bool waitUntil(const std::atomic<bool>& flag, int milliseconds) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!flag && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flag;
}

}  // namespace

// The worst interleaving, made certain: a trace line is on its way into the
// log's descriptor when another thread closes the log and the number is
// reused for a file. The line must land in the log, not in that file.
TEST(LogThreads, TraceWriteUnderWayWhenTheLogClosesStaysInTheLog) {
    HookGuard hookGuard;
    AttachedLibrary library(1);
    TempDir dir;
    const std::string logPath = dir.file("trace.log");
    const std::string otherPath = dir.file("other.bin");
    const int32_t log = xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str());
    ASSERT_GT(log, 0);
    const int other = ::open(otherPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(other, 0);

    traceWriteHeld = false;
    traceWriteReleased = false;
    xfr::platform::systemCalls.fileWrite = holdTraceWrites;
    std::thread writer([] { xfr::traceFormat("recv(%d):%d\r\n", 7, 99); });
    ASSERT_TRUE(waitUntil(traceWriteHeld, 2000));

    // Close the log, then give its number to the other file, as the next
    // socket or file opened anywhere in the process would take it.
    std::thread closer([&] {
        xfrSetInteger(0, XFR_SET_CLOSE_LOG, 0);
        ::dup2(other, log);
        traceWriteReleased = true;
    });
    writer.join();
    closer.join();
    xfrtest::restoreSystemCalls();
    ::close(log);
    ::close(other);

    EXPECT_EQ(readFile(otherPath), "") << "a trace line went into another descriptor";
    EXPECT_NE(readFile(logPath).find("recv(7):99\r\n"), std::string::npos) << readFile(logPath);
}

// Channels that toggle their logs while others download: every downloaded
// file byte-exact and every server sees only its own commands.
TEST(LogThreads, LogsToggledWhileOthersDownloadLeaveTheTransfersAlone) {
    constexpr int kTogglers = 4;
    constexpr int kDownloaders = 4;
    constexpr int kFilesEach = 6;
    constexpr size_t kFileSize = 40000;

    HookGuard hookGuard;
    SettingsGuard settingsGuard;
    useShortWaits(5000);
    AttachedLibrary library(kTogglers + kDownloaders);
    TempDir dir;
    ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);

    std::vector<std::string> contents;
    for (int k = 0; k < kFilesEach; ++k) {
        std::mt19937 generator(static_cast<uint32_t>(k + 1));
        std::string bytes(kFileSize, '\0');
        for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
        contents.push_back(bytes);
    }

    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (int d = 0; d < kDownloaders; ++d) {
        std::vector<Step> steps = {Send("220 Ready\r\n"), Login("bob", "secret")};
        for (int k = 0; k < kFilesEach; ++k) {
            const std::vector<Step> download = {
                Expect("PASV"), PassiveReply(),
                Expect("RETR f" + std::to_string(d) + "_" + std::to_string(k)),
                Send("150 Opening data connection\r\n"), DataSend(Pieces(contents[k], 1000)),
                DataClose(), Send("226 Transfer complete\r\n")};
            steps.insert(steps.end(), download.begin(), download.end());
        }
        steps.push_back(Expect("QUIT"));
        steps.push_back(Send("221 Bye\r\n"));
        servers.push_back(std::make_unique<ScriptedServer>(steps, 10000));
    }

    // Before the threads start: the directory's write test is not made for
    // several channels at once.
    for (int d = 0; d < kDownloaders; ++d) ASSERT_EQ(xfrSetLocalDir(kTogglers + d, dir.path().c_str()), 0);
    xfr::platform::systemCalls.fileWrite = slowTraceWrites;
    std::atomic<int> downloadersLeft{kDownloaders};
    std::vector<std::thread> threads;
    std::vector<int32_t> toggles(kTogglers, 0);
    for (int t = 0; t < kTogglers; ++t) {
        threads.emplace_back([&, t] {
            const std::string path = dir.file("toggle" + std::to_string(t) + ".log");
            // Bounded: the downloads end long before this many rounds.
            for (int round = 0; round < 20000 && downloadersLeft > 0; ++round) {
                if (xfrSetString(t, XFR_SET_LOG_FILE, path.c_str()) > 0) ++toggles[t];
                xfrSetString(t, XFR_SET_LOG_TEXT, "toggling");
                xfrSetInteger(t, XFR_SET_CLOSE_LOG, 0);
            }
        });
    }
    std::vector<std::vector<int32_t>> results(kDownloaders);
    for (int d = 0; d < kDownloaders; ++d) {
        threads.emplace_back([&, d] {
            const int32_t channel = kTogglers + d;
            xfrSetInteger(channel, XFR_SET_SERVER_PORT, servers[d]->port());
            results[d].push_back(xfrConnect(channel, "127.0.0.1", "bob", "secret"));
            xfrSetInteger(channel, XFR_SET_PASSIVE, 1);
            for (int k = 0; k < kFilesEach; ++k) {
                const std::string name = "f" + std::to_string(d) + "_" + std::to_string(k);
                results[d].push_back(xfrGetFile(channel, name.c_str()));
            }
            results[d].push_back(xfrClose(channel));
            --downloadersLeft;
        });
    }
    for (std::thread& thread : threads) thread.join();
    xfrtest::restoreSystemCalls();

    for (int t = 0; t < kTogglers; ++t) EXPECT_GT(toggles[t], 0) << "toggler " << t;
    for (int d = 0; d < kDownloaders; ++d) {
        ASSERT_EQ(results[d].size(), static_cast<size_t>(kFilesEach + 2));
        EXPECT_EQ(results[d].front(), 0) << "connect of downloader " << d;
        for (int k = 0; k < kFilesEach; ++k) {
            const std::string name = "f" + std::to_string(d) + "_" + std::to_string(k);
            EXPECT_EQ(results[d][k + 1], 0) << name << "\n" << servers[d]->report();
            const std::string got = readFile(dir.file(name));
            EXPECT_EQ(got.size(), kFileSize) << name;
            EXPECT_TRUE(got == contents[k]) << name << " differs from what the server sent";
        }
        EXPECT_TRUE(servers[d]->waitFinished(5000)) << servers[d]->report();
        EXPECT_TRUE(servers[d]->failures().empty()) << servers[d]->report();
    }
}
