// Batch downloads and uploads: the scripted server for exact conversations
// and unsafe names, a real server for the round trip.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/library_test_support.h"
#include "support/real_servers.h"
#include "support/scripted_server.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

// NLST over a passive data connection.
std::vector<Step> nameListing(const std::string& names) {
    return {Expect("PASV"), PassiveReply(), Expect("NLST"), Send("150 Here it comes\r\n"),
            DataSend({names}), DataClose(), Send("226 Done\r\n")};
}

std::vector<Step> download(const std::string& name, const std::string& data) {
    return {Expect("PASV"), PassiveReply(), Expect("RETR " + name), Send("150 Sending\r\n"),
            DataSend({data}), DataClose(), Send("226 Done\r\n")};
}

class Batch : public ::testing::Test {
protected:
    Batch() {
        useShortWaits(1500);
        xfrSetInteger(0, XFR_SET_PASSIVE, 1);
        localDir = dir.path() + "/local";
        std::filesystem::create_directory(localDir);
        xfrSetLocalDir(0, localDir.c_str());
    }
    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    std::string localDir;
    char listing[4096] = {};

    void login(const ScriptedServer& server) {
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0);
    }
};

}  // namespace

TEST_F(Batch, TheFirstFailureEndsTheBatch) {
    ScriptedServer server(joinSteps({greetAndLogin(), nameListing("a.txt\r\nb.txt\r\nc.txt\r\n"),
                                  download("a.txt", "first"),
                                  {Expect("PASV"), PassiveReply(), Expect("RETR b.txt"),
                                   Send("550 No access\r\n")},
                                  {Silence()}}));
    login(server);
    EXPECT_EQ(xfrGetDirFiles(0, "*.txt", listing, sizeof listing, 1), XFR_SERVER_ERROR);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(readFile(localDir + "/a.txt"), "first");
    EXPECT_FALSE(std::filesystem::exists(localDir + "/b.txt"));
    EXPECT_FALSE(std::filesystem::exists(localDir + "/c.txt"));
    EXPECT_EQ(server.received().back(), "RETR b.txt");  // c.txt never tried
}

TEST_F(Batch, AnEmptyLineEndsTheBatchWithTheCountSoFar) {
    ScriptedServer server(joinSteps({greetAndLogin(), nameListing("a.txt\r\n\r\nb.txt\r\n"),
                                  download("a.txt", "first"), {Silence()}}));
    login(server);
    EXPECT_EQ(xfrGetDirFiles(0, "*", listing, sizeof listing, 1), 1);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

TEST_F(Batch, NamesThatLeaveTheLocalDirectoryAreSkipped) {
    const std::string names =
        "../evil.txt\r\n/tmp/abs.txt\r\nsub/x.txt\r\n..\r\n.\r\nback\\slash.txt\r\n"
        "x:../y.txt\r\nz:/abs2.txt\r\nok.txt\r\nsrc:fine.txt\r\n";
    ScriptedServer server(joinSteps({greetAndLogin(), nameListing(names), download("ok.txt", "safe"),
                                  download("src", "renamed"), {Silence()}}));
    const std::string logPath = dir.file("batch.log");
    ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    login(server);
    EXPECT_EQ(xfrGetDirFiles(0, "*", listing, sizeof listing, 1), 2);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(readFile(localDir + "/ok.txt"), "safe");
    EXPECT_EQ(readFile(localDir + "/fine.txt"), "renamed");
    // Nothing was written anywhere but the local directory.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 4u);  // local/, local/ok.txt, local/fine.txt, batch.log
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/evil.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/y.txt"));
    const std::string log = readFile(logPath);
    EXPECT_NE(log.find("Skipping unsafe name '../evil.txt'\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Skipping unsafe name 'x:../y.txt'\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Downloading file 'ok.txt'\r\n"), std::string::npos) << log;
}

// A zero byte would end the text of the listing: the name that holds it is
// skipped, and the batch goes on with the names behind it.
TEST_F(Batch, NameWithAZeroByteIsSkipped) {
    const std::string names = std::string("a.txt\r\nb\0d.txt\r\nc.txt\r\n", 23);
    ScriptedServer server(joinSteps({greetAndLogin(), nameListing(names), download("a.txt", "first"),
                                  download("c.txt", "third"), {Silence()}}));
    const std::string logPath = dir.file("batch.log");
    ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    login(server);
    EXPECT_EQ(xfrGetDirFiles(0, "*", listing, sizeof listing, 1), 2);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(readFile(localDir + "/a.txt"), "first");
    EXPECT_EQ(readFile(localDir + "/c.txt"), "third");
    EXPECT_NE(readFile(logPath).find("Skipping a name with a zero byte\r\n"), std::string::npos);
}

TEST_F(Batch, RunsToTheEndWithAutoCallOff) {
    ScriptedServer server(joinSteps({greetAndLogin(), nameListing("a.txt\r\n"), download("a.txt", "x"),
                                  {Silence()}}));
    login(server);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    EXPECT_EQ(xfrGetDirFiles(0, "*", listing, sizeof listing, 1), 1);
    EXPECT_EQ(library.record().options.autoCall, 0u);
    EXPECT_EQ(readFile(localDir + "/a.txt"), "x");
}

TEST_F(Batch, BadArguments) {
    EXPECT_EQ(xfrGetDirFiles(0, "*", nullptr, 10, 0), XFR_BUFFER_SMALL);
    EXPECT_EQ(xfrPutDirFiles(0, nullptr, listing, 10, 0), XFR_BUFFER_SMALL);
    EXPECT_EQ(xfrGetDirFiles(1, "*", listing, 10, 0), XFR_CHANNEL_RANGE);
}

namespace {

class RealServerBatch : public ::testing::TestWithParam<std::tuple<ServerKind, bool>> {
protected:
    RealServerBatch() { useShortWaits(5000); }
    SettingsGuard settingsGuard;
};

}  // namespace

TEST_P(RealServerBatch, PutAndGetBackEveryTextFile) {
    const auto [kind, passive] = GetParam();
    RealServer server(kind);
    XFR_REQUIRE_SERVER(server);
    AttachedLibrary library(1);
    TempDir dir;
    const std::string up = dir.path() + "/up", down = dir.path() + "/down", empty = dir.path() + "/empty";
    for (const std::string& d : {up, down, empty}) std::filesystem::create_directory(d);
    const std::vector<std::string> names = {"one.txt", "two.txt", "three.txt"};
    for (size_t i = 0; i < names.size(); ++i) {
        writeFile(up + "/" + names[i], std::string(1000 * (i + 1), static_cast<char>('a' + i)));
    }
    writeFile(up + "/skip.bin", "not a text file");

    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    xfrSetInteger(0, XFR_SET_PASSIVE, passive ? 1 : 0);
    ASSERT_EQ(xfrConnect(0, server.host().c_str(), server.user().c_str(), server.password().c_str()), 0);
    ASSERT_EQ(xfrSetMode(0, 'B'), 0);
    char listing[8192];

    ASSERT_EQ(xfrSetLocalDir(0, empty.c_str()), 0);
    EXPECT_EQ(xfrPutDirFiles(0, "*.txt", listing, sizeof listing, 0), 0);  // empty directory

    ASSERT_EQ(xfrSetLocalDir(0, up.c_str()), 0);
    EXPECT_EQ(xfrPutDirFiles(0, "*.txt", listing, sizeof listing, 0), 3);
    EXPECT_EQ(xfrPutDirFiles(0, "*.none", listing, sizeof listing, 0), 0);

    ASSERT_EQ(xfrSetLocalDir(0, down.c_str()), 0);
    char tiny[8];
    EXPECT_EQ(xfrGetDirFiles(0, "*.TXT", tiny, sizeof tiny, 0), XFR_LIST_OVERFLOW);
    EXPECT_TRUE(std::filesystem::is_empty(down));
    EXPECT_EQ(xfrGetDirFiles(0, "*.TXT", listing, sizeof listing, 1), 0);  // case matters
    EXPECT_EQ(xfrGetDirFiles(0, "*.TXT", listing, sizeof listing, 0), 3);
    for (const std::string& name : names) {
        EXPECT_EQ(readFile(down + "/" + name), readFile(up + "/" + name)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(down + "/skip.bin"));
    EXPECT_EQ(xfrClose(0), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RealServerBatch,
    ::testing::Combine(::testing::Values(ServerKind::Vsftpd, ServerKind::Pyftpdlib), ::testing::Bool()),
    [](const auto& info) {
        return std::string(serverName(std::get<0>(info.param))) +
               (std::get<1>(info.param) ? "_Passive" : "_Active");
    });
