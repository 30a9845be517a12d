// What a download does to its local file: an existing file stays as it was
// until the first data comes (or the server confirms an empty file), and a
// channel can refuse to write through a symbolic link or over a name that
// exists. Against the scripted server, in both modes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/library_test_support.h"
#include "support/scripted_server.h"
#include "support/test_sockets.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

class DownloadFile : public ::testing::TestWithParam<bool> {
protected:
    DownloadFile() { useShortWaits(1500); }
    void SetUp() override {
        ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
        ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    }
    bool passive() const { return GetParam(); }
    std::string log() { return readFile(logPath); }

    // A session whose one download goes as `transfer` says (after RETR); in
    // active mode the server connects first.
    int32_t downloadFrom(std::vector<Step> transfer, const char* names) {
        if (!passive() && transfer.size() > 1) transfer.insert(transfer.begin() + 1, ActiveConnect());
        int32_t result = 0;
        {
            ScriptedServer server(joinSteps(
                {greetAndLogin(), dataSetup(passive()), {Expect(std::string("RETR ") + remoteOf(names))}, transfer}));
            xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
            EXPECT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << log();
            xfrSetInteger(0, XFR_SET_PASSIVE, passive() ? 1 : 0);
            result = xfrGetFile(0, names);
            EXPECT_TRUE(server.waitFinished(3000)) << server.report();
        }
        xfrClose(0);  // the server has gone: nothing to wait for
        xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str());
        return result;
    }
    static std::string remoteOf(const char* names) {
        const std::string text(names);
        return text.substr(0, text.find(':'));
    }

    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    TempDir outside;
    std::string logPath = dir.file("download.log");
};

std::string modeName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Passive" : "Active"; }

const std::string kOld = "the old contents, which a failed download must leave";

TEST_P(DownloadFile, FailureBeforeTheFirstByteLeavesTheOldFileAsItWas) {
    struct Case {
        const char* what;
        std::vector<Step> transfer;
    };
    const std::vector<Case> cases = {
        {"data connection reset", {Send("150 go\r\n"), DataReset(), Send("426 Connection reset\r\n")}},
        {"no data, then 426", {Send("150 go\r\n"), DataClose(), Send("426 Transfer aborted\r\n")}},
        {"RETR refused", {Send("550 No such file\r\n")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir.file("a.txt"), kOld);
        EXPECT_LT(downloadFrom(c.transfer, "a.txt"), 0) << log();
        EXPECT_EQ(readFile(dir.file("a.txt")), kOld);
    }
    // An empty file the server confirms is an empty file.
    writeFile(dir.file("a.txt"), kOld);
    EXPECT_EQ(downloadFrom({Send("150 go\r\n"), DataClose(), Send("226 Done\r\n")}, "a.txt"), 0) << log();
    EXPECT_EQ(readFile(dir.file("a.txt")), "");
    // Data replaces the old contents whole, also when shorter.
    writeFile(dir.file("a.txt"), kOld);
    EXPECT_EQ(downloadFrom({Send("150 go\r\n"), DataSend({"new"}), DataClose(), Send("226 Done\r\n")}, "a.txt"), 0)
        << log();
    EXPECT_EQ(readFile(dir.file("a.txt")), "new");
}

TEST_P(DownloadFile, NoFollowRefusesAFileThatIsASymbolicLink) {
    const std::string victim = outside.file("victim");
    writeFile(victim, kOld);
    ASSERT_EQ(::symlink(victim.c_str(), dir.file("ok.txt").c_str()), 0);
    const std::vector<Step> serve = {Send("150 go\r\n"), DataSend({"planted"}), DataClose(), Send("226 Done\r\n")};

    // By default a link is followed, as the system's own file calls do.
    EXPECT_EQ(downloadFrom(serve, "ok.txt"), 0) << log();
    EXPECT_EQ(readFile(victim), "planted");
    writeFile(victim, kOld);

    ASSERT_EQ(xfrSetInteger(0, XFR_SET_LOCAL_NO_FOLLOW, 1), 1);
    // The server ends the refused transfer once the data connection is gone.
    const std::vector<Step> refused = {Send("150 go\r\n"), DataStall(200), Send("226 Done\r\n")};
    EXPECT_EQ(downloadFrom(refused, "ok.txt"), XFR_CANNOT_OPEN) << log();
    // A restart opens the existing file: refused as well.
    xfrSetInteger(0, XFR_SET_RESTART_APPEND, 1);
    xfrSetInteger(0, XFR_SET_LOCAL_FILE_OFFSET, 3);
    xfrSetInteger(0, XFR_SET_RESTART_OFFSET, 3);
    ScriptedServer server(joinSteps({greetAndLogin(), dataSetup(passive()),
                                     {Expect("REST 3"), Send("350 Restarting at 3\r\n"), Expect("RETR ok.txt")},
                                     refused, {Expect("QUIT"), Send("221 Bye\r\n")}}));
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << log();
    xfrSetInteger(0, XFR_SET_PASSIVE, passive() ? 1 : 0);
    EXPECT_EQ(xfrGetFile(0, "ok.txt"), XFR_CANNOT_OPEN) << log();
    EXPECT_EQ(xfrClose(0), 1);
    EXPECT_TRUE(server.waitFinished(3000)) << server.report();
    EXPECT_EQ(readFile(victim), kOld);
    struct stat status {};
    ASSERT_EQ(::lstat(dir.file("ok.txt").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    // A plain file is written as ever.
    xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str());
    EXPECT_EQ(downloadFrom(serve, "ok.txt:plain.txt"), 0) << log();
    EXPECT_EQ(readFile(dir.file("plain.txt")), "planted");
}

TEST_P(DownloadFile, CreateNewRefusesANameThatExistsForOneDownload) {
    const std::vector<Step> serve = {Send("150 go\r\n"), DataSend({"fresh"}), DataClose(), Send("226 Done\r\n")};
    const std::vector<Step> refused = {Send("150 go\r\n"), DataStall(200), Send("226 Done\r\n")};
    writeFile(dir.file("a.txt"), kOld);
    const std::string victim = outside.file("victim");
    writeFile(victim, kOld);
    ASSERT_EQ(::symlink(victim.c_str(), dir.file("link.txt").c_str()), 0);
    ASSERT_EQ(::symlink(outside.file("none").c_str(), dir.file("dangling.txt").c_str()), 0);
    for (const char* names : {"a.txt", "a.txt:link.txt", "a.txt:dangling.txt"}) {
        SCOPED_TRACE(names);
        ASSERT_EQ(xfrSetInteger(0, XFR_SET_LOCAL_CREATE_NEW, 1), 1);
        EXPECT_EQ(downloadFrom(refused, names), XFR_CANNOT_OPEN) << log();
    }
    EXPECT_EQ(readFile(dir.file("a.txt")), kOld);
    EXPECT_EQ(readFile(victim), kOld);
    EXPECT_NE(::access(outside.file("none").c_str(), F_OK), 0);

    ASSERT_EQ(xfrSetInteger(0, XFR_SET_LOCAL_CREATE_NEW, 1), 1);
    EXPECT_EQ(downloadFrom(serve, "a.txt:new.txt"), 0) << log();
    EXPECT_EQ(readFile(dir.file("new.txt")), "fresh");
    // One download only: the next one replaces an existing file as ever.
    EXPECT_EQ(downloadFrom(serve, "a.txt"), 0) << log();
    EXPECT_EQ(readFile(dir.file("a.txt")), "fresh");
}

INSTANTIATE_TEST_SUITE_P(Modes, DownloadFile, ::testing::Values(true, false), modeName);

}  // namespace
