// What a channel holds ends with it: xfrClose and xfrRelease close every
// socket of the channel, also the data socket of a transfer that failed or
// was abandoned; and a thousand failing operations leave the process with
// the descriptors it had.
#include <gtest/gtest.h>

#include <dirent.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/channel.h"
#include "support/library_test_support.h"
#include "support/scripted_server.h"
#include "support/test_sockets.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

// The process's open descriptors.
int openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

int32_t socketsOpen() {
    return xfr::library.dataSocketsOpen.load() + xfr::library.listenSocketsOpen.load() +
           xfr::library.controlSocketsOpen.load();
}

// A transfer that does not end well and leaves its data connection open.
struct FailedTransfer {
    const char* name;
    std::vector<Step> script;            // behind the login
    std::function<void()> run;           // on a logged-in passive session
};

void PrintTo(const FailedTransfer& c, std::ostream* out) { *out << c.name; }

char listBuffer[65536];

std::vector<FailedTransfer> failedTransfers() {
    const std::string big(4 * 1024 * 1024, 'u');
    return {
        {"StalledDownload",
         {Expect("PASV"), PassiveReply(), Expect("RETR a.txt"), Send("150 go\r\n"), DataSend({"abc"}),
          DataStall(4000)},
         [] { EXPECT_EQ(xfrGetFile(0, "a.txt"), XFR_TIMED_OUT); }},
        {"EndlessListing",
         {Expect("PASV"), PassiveReply(), Expect("LIST"), Send("150 here\r\n"), DataSend({"a.txt\r\n", "b.txt\r\n"}),
          DataStall(4000)},
         [] { EXPECT_EQ(xfrGetList(0, XFR_LIST_FULL, listBuffer, sizeof listBuffer), XFR_TIMED_OUT); }},
        // The application stops driving an upload the server no longer reads.
        {"StalledUpload",
         {Expect("PASV"), PassiveReply(), Expect("STOR up.bin"), Send("150 send\r\n"), DataStall(4000)},
         [] {
             xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
             ASSERT_EQ(xfrPutFile(0, "up.bin"), 0);
             const Deadline deadline = deadlineIn(5000);
             while (xfrGetInteger(0, XFR_GET_FILE_BYTES_SENT) < 8192 && msLeft(deadline) > 0) {
                 ASSERT_GT(xfrDriver(0), 0);
             }
             ASSERT_NE(xfr::library.dataSocketsOpen.load(), 0);
             xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
         }},
    };
}

class ChannelEnd : public ::testing::TestWithParam<FailedTransfer> {
protected:
    ChannelEnd() {
        useShortWaits(600);
        xfr::settings.dataWait.set(300);
    }
    void connect(const ScriptedServer& server) {
        ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
        writeFile(dir.file("up.bin"), std::string(4 * 1024 * 1024, 'u'));
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server.report();
        xfrSetInteger(0, XFR_SET_PASSIVE, 1);
    }

    SettingsGuard settingsGuard;
    TempDir dir;
};

TEST_P(ChannelEnd, CloseClosesTheDataSocketOfAFailedTransfer) {
    AttachedLibrary library{1};
    ScriptedServer server(joinSteps({greetAndLogin(), GetParam().script}));
    connect(server);
    GetParam().run();
    EXPECT_EQ(xfrClose(0), 1);
    EXPECT_EQ(xfr::library.dataSocketsOpen.load(), 0);
    EXPECT_EQ(socketsOpen(), 0);
}

TEST_P(ChannelEnd, ReleaseClosesEverySocketOfTheChannel) {
    const int before = openDescriptors();
    ASSERT_GT(before, 0);
    {
        auto server = std::make_unique<ScriptedServer>(joinSteps({greetAndLogin(), GetParam().script}));
        ASSERT_EQ(xfrAttach(1, 0), 1);
        connect(*server);
        GetParam().run();
        // No xfrClose: the application releases the library at once.
        EXPECT_EQ(xfrRelease(), 1);
        EXPECT_EQ(socketsOpen(), 0);
    }
    EXPECT_EQ(openDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(Failures, ChannelEnd, ::testing::ValuesIn(failedTransfers()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a thousand failing operations ---------------------------------------------------------------

TEST(DescriptorLeak, AThousandFailingOperationsLeaveTheCountUnchanged) {
    SettingsGuard settingsGuard;
    useShortWaits(2000);
    TempDir dir;
    writeFile(dir.file("up.txt"), "abc");
    const int before = openDescriptors();
    ASSERT_GT(before, 0);
    {
        AttachedLibrary library{1};
        ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
        int failures = 0;

        // Connects that are refused (each pauses after the close: a few do).
        xfrSetInteger(0, XFR_SET_SERVER_PORT, unusedPort());
        for (int i = 0; i < 20; ++i) {
            failures += xfrConnect(0, "127.0.0.1", "bob", "secret") < 0;
            xfrClose(0);
        }

        using Steps = std::vector<Step>;
        const Steps passive = {Expect("PASV"), PassiveReply()};
        const Steps refused = {Send("550 No such file\r\n")};
        struct Session {
            int times;
            bool passive;
            Steps each;  // the server's side of one operation
            std::function<int32_t()> operation;
            int32_t result;
        };
        const Session sessions[] = {
            // Refused downloads, each with a listener opened.
            {80, false, joinSteps({{ExpectPrefix("PORT "), Send("200 ok\r\n"), Expect("RETR gone")}, refused}),
             [] { return xfrGetFile(0, "gone"); }, XFR_SERVER_ERROR},
            // Downloads into a missing local directory, the server's 226 following.
            {225, true,
             joinSteps({passive, {Expect("RETR a.txt"), Send("150 go\r\n"), DataStall(0), Send("226 done\r\n")}}),
             [] { return xfrGetFile(0, "a.txt:missing/a.txt"); }, XFR_CANNOT_OPEN},
            // Refused downloads, listings and uploads, each with a passive connection made;
            // the last one's is still open when the session is closed.
            {225, true, joinSteps({passive, {Expect("RETR gone")}, refused}), [] { return xfrGetFile(0, "gone"); },
             XFR_SERVER_ERROR},
            {225, true, joinSteps({passive, {Expect("LIST")}, refused}),
             [] { return xfrGetList(0, XFR_LIST_FULL, listBuffer, sizeof listBuffer); }, XFR_SERVER_ERROR},
            {225, true, joinSteps({passive, {Expect("STOR up.txt")}, refused}), [] { return xfrPutFile(0, "up.txt"); },
             XFR_SERVER_ERROR},
        };
        int operations = 20;
        for (const Session& session : sessions) {
            Steps script = greetAndLogin();
            for (int i = 0; i < session.times; ++i) script.insert(script.end(), session.each.begin(), session.each.end());
            ScriptedServer server(script);
            xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
            ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server.report();
            xfrSetInteger(0, XFR_SET_PASSIVE, session.passive ? 1 : 0);
            for (int i = 0; i < session.times; ++i) {
                const int32_t result = session.operation();
                if (result != session.result) {
                    ADD_FAILURE() << "operation " << i << ": " << result << "\n" << server.report();
                    break;
                }
                ++failures;
            }
            operations += session.times;
            EXPECT_TRUE(server.waitFinished(5000)) << server.report();
            xfrClose(0);
        }
        EXPECT_EQ(operations, 1000);
        EXPECT_EQ(failures, operations);
        EXPECT_EQ(socketsOpen(), 0);
    }
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
