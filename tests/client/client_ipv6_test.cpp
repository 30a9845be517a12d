// The xfr client on servers of either family: files and listings over
// ftp://[::1]:PORT/ URLs on the four real servers, -4 and -6 against a server
// that listens on one family, and the data connection's commands (EPSV and
// EPRT first, PASV and PORT after a refusal or with --no-epsv).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "client_runner.h"
#include "support/library_test_support.h"
#include "support/real_servers.h"
#include "support/scripted_server.h"
#include "support/test_sockets.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

// The commands of the library's log as sent ("S: EPSV"), the first word each.
std::vector<std::string> sentVerbs(const std::string& log) {
    std::vector<std::string> verbs;
    for (const std::string& line : readLogLines(log)) {
        const size_t at = line.find("S: ");
        if (at == std::string::npos) continue;
        const std::string command = line.substr(at + 3);
        verbs.push_back(command.substr(0, command.find(' ')));
    }
    return verbs;
}

size_t countOf(const std::vector<std::string>& verbs, const std::string& verb) {
    size_t count = 0;
    for (const std::string& each : verbs) count += each == verb ? 1 : 0;
    return count;
}

class ClientOnIpv6 : public ::testing::TestWithParam<ServerKind> {
protected:
    ClientOnIpv6() : server(GetParam(), Loopback::V6) {}

    // The server's URL with the user and password in it: no XFR_ variable
    // names the server, the URL alone does.
    std::string url(const std::string& path = "") const {
        return "ftp://" + server.user() + ":" + server.password() + "@[::1]:" + std::to_string(server.port()) + "/" +
               path;
    }
    ClientRun xfr(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--timeout", "5", "--no-progress"});
        return runClient(arguments, {{"HOME", local.path()}}, local.path());
    }

    RealServer server;
    TempDir local;
};

TEST_P(ClientOnIpv6, FilesAndListingsOverAnIpv6Url) {
    XFR_REQUIRE_SERVER(server);
    const std::string data = randomBytes(300000, 61);
    writeFile(local.file("up.bin"), data);
    // Each run writes a log of its own.
    std::vector<std::string> verbs;
    auto logged = [&](const std::string& log) {
        const std::vector<std::string> more = sentVerbs(log);
        verbs.insert(verbs.end(), more.begin(), more.end());
    };

    ClientRun run = xfr({"--log", local.file("put.log"), "put", "up.bin", url("up.bin")});
    ASSERT_EQ(run.status, 0) << describe(run) << logTail(local.file("put.log"));
    logged(local.file("put.log"));
    std::string stored;
    EXPECT_TRUE(server.readFile("up.bin", stored) && stored == data) << describe(run);

    run = xfr({"--log", local.file("ls.log"), "ls", url()});
    ASSERT_EQ(run.status, 0) << describe(run);
    logged(local.file("ls.log"));
    EXPECT_TRUE(contains(run.out, "up.bin")) << describe(run);

    run = xfr({"--log", local.file("get.log"), "get", url("up.bin"), "down.bin"});
    ASSERT_EQ(run.status, 0) << describe(run) << logTail(local.file("get.log"));
    logged(local.file("get.log"));
    EXPECT_EQ(readFile(local.file("down.bin")), data);

    // Active: EPRT names this side's IPv6 address; the host in brackets in -H.
    run = xfr({"--log", local.file("active.log"), "--active", "-H", "[::1]:" + std::to_string(server.port()), "-u",
               server.user(), "-p", server.password(), "get", "up.bin", "active.bin"});
    ASSERT_EQ(run.status, 0) << describe(run) << logTail(local.file("active.log"));
    logged(local.file("active.log"));
    EXPECT_EQ(readFile(local.file("active.bin")), data);

    EXPECT_EQ(countOf(verbs, "EPSV"), 3u) << ::testing::PrintToString(verbs);
    EXPECT_EQ(countOf(verbs, "EPRT"), 1u) << ::testing::PrintToString(verbs);
    EXPECT_EQ(countOf(verbs, "PASV") + countOf(verbs, "PORT"), 0u) << ::testing::PrintToString(verbs);

    // A failure names the server as [ADDRESS]:PORT, and never the password.
    const std::string closed = std::to_string(unusedPort());
    run = xfr({"--connect-timeout", "5", "ls", "ftp://" + server.user() + ":wrong-secret@[::1]:" + closed + "/"});
    EXPECT_EQ(run.status, 3) << describe(run);
    EXPECT_TRUE(contains(run.err, "xfr: connect to [::1]:" + closed + ": ")) << describe(run);
    EXPECT_FALSE(contains(run.err, "wrong-secret")) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientOnIpv6, ::testing::ValuesIn(allServerKinds()), ServerCaseName());

// localhost names 127.0.0.1 on the test machines, ::1 not at all: -6 leaves
// it no address, while the literal ::1 reaches the server on ::1.
TEST(ClientAddressFamily, OnlyTheChosenFamilyIsUsed) {
    RealServer inet(ServerKind::Pyftpdlib, Loopback::V4);
    XFR_REQUIRE_SERVER(inet);
    RealServer inet6(ServerKind::Pyftpdlib, Loopback::V6);
    XFR_REQUIRE_SERVER(inet6);
    TempDir local;
    auto run = [&](const RealServer& server, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--timeout", "5", "--connect-timeout", "5", "-u", server.user(), "-p",
                                             server.password(), "--port", std::to_string(server.port())});
        return runClient(arguments, {{"HOME", local.path()}}, local.path());
    };

    ClientRun result = run(inet, {"-4", "-H", "localhost", "hello"});
    EXPECT_EQ(result.status, 0) << describe(result);
    result = run(inet, {"-H", "localhost", "hello"});
    EXPECT_EQ(result.status, 0) << describe(result);
    result = run(inet, {"-6", "-H", "localhost", "hello"});
    EXPECT_EQ(result.status, 3) << describe(result);
    EXPECT_TRUE(contains(result.err, "connect to localhost:" + std::to_string(inet.port()))) << describe(result);

    result = run(inet6, {"-6", "-H", "::1", "hello"});
    EXPECT_EQ(result.status, 0) << describe(result);
    // Nothing of this server listens on 127.0.0.1.
    result = run(inet6, {"-4", "-H", "localhost", "hello"});
    EXPECT_EQ(result.status, 3) << describe(result);
    result = run(inet6, {"-4", "-H", "::1", "hello"});
    EXPECT_EQ(result.status, 2) << describe(result);
    EXPECT_TRUE(contains(result.err, "-4 does not go with the IPv6 address ::1")) << describe(result);
}

// On IPv4 the data connections start with EPSV and EPRT; --no-epsv keeps
// to PASV and PORT on every channel of a batch.
class ClientExtendedData : public ::testing::TestWithParam<ServerKind> {
protected:
    ClientExtendedData() : server(GetParam()) {}

    ClientRun xfr(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--timeout", "5", "--no-progress"});
        std::map<std::string, std::string> variables = serverVariables(server);
        variables["HOME"] = local.path();
        return runClient(arguments, variables, local.path());
    }

    RealServer server;
    TempDir local;
};

TEST_P(ClientExtendedData, EpsvFirstAndPasvWithNoEpsv) {
    XFR_REQUIRE_SERVER(server);
    ASSERT_TRUE(server.writeFile("a.txt", "alpha\n"));
    ASSERT_TRUE(server.writeFile("b.txt", "beta\n"));
    ASSERT_TRUE(server.writeFile("c.txt", "gamma\n"));
    ASSERT_EQ(mkdir(local.file("in").c_str(), 0700), 0);
    struct Case {
        std::vector<std::string> options;
        const char* used;
        const char* unused;
    };
    const Case cases[] = {
        {{}, "EPSV", "PASV"},
        {{"--no-epsv"}, "PASV", "EPSV"},
        {{"--active"}, "EPRT", "PORT"},
        {{"--active", "--no-epsv"}, "PORT", "EPRT"},
    };
    for (const Case& c : cases) {
        const std::string log = local.file("data.log");
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"--log", log, "-P", "3", "mget", "*.txt", "in"});
        const ClientRun run = xfr(arguments);
        ASSERT_EQ(run.status, 0) << describe(run) << logTail(log);
        EXPECT_EQ(readFile(local.file("in/c.txt")), "gamma\n") << describe(run);
        // The listing and any transfers of channel 0, the transfers of the others.
        size_t used = 0;
        for (const std::string& name : {log, log + ".1", log + ".2"}) {
            const std::vector<std::string> verbs = sentVerbs(name);
            used += countOf(verbs, c.used);
            EXPECT_EQ(countOf(verbs, c.unused), 0u) << name << ":\n" << logTail(name);
        }
        EXPECT_EQ(used, 4u) << describe(run) << logTail(log);
        for (const std::string& name : {log, log + ".1", log + ".2"}) std::remove(name.c_str());
        std::remove(local.file("in/a.txt").c_str());
        std::remove(local.file("in/b.txt").c_str());
        std::remove(local.file("in/c.txt").c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientExtendedData, ::testing::ValuesIn(allServerKinds()), ServerCaseName());

// A server that does not know EPSV (500) gets PASV at once and for the rest
// of the session: one refusal, not one per transfer.
TEST(ClientExtendedDataScripted, ARefusedEpsvFallsBackToPasvForTheSession) {
    auto download = [](const std::string& name, const std::string& bytes) {
        return std::vector<Step>{Expect("RETR " + name), Send("150 here\r\n"), DataSend({bytes}), DataClose(),
                                 Send("226 done\r\n")};
    };
    ScriptedServer server(joinSteps({greetAndLogin(),
                                     {Expect("TYPE I"), Send("200 ok\r\n"), Expect("SIZE a.txt"), Send("213 6\r\n"),
                                      Expect("EPSV"), Send("500 EPSV not understood\r\n"), Expect("PASV"),
                                      PassiveReply()},
                                     download("a.txt", "alpha\n"),
                                     {Expect("SIZE b.txt"), Send("213 5\r\n"), Expect("PASV"), PassiveReply()},
                                     download("b.txt", "beta\n"),
                                     {Expect("QUIT"), Send("221 bye\r\n")}}));
    TempDir local;
    const ClientRun run = runClient({"--timeout", "5", "--no-progress", "-H", "127.0.0.1:" + std::to_string(server.port()),
                                     "-u", "bob", "-p", "secret", "-e", "get a.txt; get b.txt"},
                                    {{"HOME", local.path()}}, local.path());
    EXPECT_EQ(run.status, 0) << describe(run) << server.report();
    EXPECT_TRUE(server.waitFinished(5000)) << server.report();
    EXPECT_EQ(readFile(local.file("a.txt")), "alpha\n");
    EXPECT_EQ(readFile(local.file("b.txt")), "beta\n");
}

}  // namespace
