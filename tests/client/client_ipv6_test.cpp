// The xfr client on today's servers: files and listings over
// ftp://[::1]:PORT/ URLs on the four real servers, -4 and -6 against a server
// that listens on one family, the data connection's commands (EPSV and EPRT
// first, PASV and PORT after a refusal or with --no-epsv), and MLSD: mirror
// both ways with the files' times to the second, ls --machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <sstream>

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
        // A command without an argument has no space, so find gives npos and substr keeps the
        // whole rest: "EPSV" stays EPSV, while "RETR a.txt" becomes RETR. Arguments are dropped,
        // so the counts below tell how often a command went out, not for which file.
        verbs.push_back(command.substr(0, command.find(' ')));
    }
    return verbs;
}

// Whole verbs are compared, case included, so a count for LIST takes in neither MLSD nor NLST.
size_t countOf(const std::vector<std::string>& verbs, const std::string& verb) {
    size_t count = 0;
    for (const std::string& each : verbs) count += each == verb ? 1 : 0;
    return count;
}

// Runs the client against one kind of real server that listens on ::1. The directory local is HOME
// and the place where the client runs, so a bare name in the arguments, such as up.bin, is the
// file local.file("up.bin") that the test writes or reads.
class ClientOnIpv6 : public ::testing::TestWithParam<ServerKind> {
protected:
    ClientOnIpv6() : server(GetParam(), Loopback::V6) {}

    // The server's URL with the user and password in it: no XFR_ variable
    // names the server, the URL alone does.
    std::string url(const std::string& path = "") const {
        // The brackets keep the colons of the address apart from the one before the port. With no
        // path the URL ends in the slash and names a directory, as the ls run needs.
        return "ftp://" + server.user() + ":" + server.password() + "@[::1]:" + std::to_string(server.port()) + "/" +
               path;
    }
    // The common options go in front of the subcommand. The list is taken by value, so the
    // caller's own stays as it was.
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
    // Gathers the verbs of all four runs in one list; the counts at the end of the transfers are
    // sums over put, ls, get and the active get.
    auto logged = [&](const std::string& log) {
        const std::vector<std::string> more = sentVerbs(log);
        verbs.insert(verbs.end(), more.begin(), more.end());
    };

    // The later runs list and fetch the file stored here, so a failure ends the test with ASSERT;
    // with EXPECT each of them would fail again for the same reason.
    ClientRun run = xfr({"--log", local.file("put.log"), "put", "up.bin", url("up.bin")});
    ASSERT_EQ(run.status, 0) << describe(run) << logTail(local.file("put.log"));
    logged(local.file("put.log"));
    std::string stored;
    // The file is read on the server's side without the client, so an upload that damages data
    // can't be hidden by a download that damages it back.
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

    // One data connection for each run: put, ls and get are passive and send EPSV once each, which
    // makes 3, and the active get sends the one EPRT. PASV and PORT can carry only an IPv4
    // address, so one of them here would mean a wrong fallback.
    EXPECT_EQ(countOf(verbs, "EPSV"), 3u) << ::testing::PrintToString(verbs);
    EXPECT_EQ(countOf(verbs, "EPRT"), 1u) << ::testing::PrintToString(verbs);
    EXPECT_EQ(countOf(verbs, "PASV") + countOf(verbs, "PORT"), 0u) << ::testing::PrintToString(verbs);

    // A failure names the server as [ADDRESS]:PORT, and never the password.
    const std::string closed = std::to_string(unusedPort());
    // Status 3 is the failed connection. The password is a string that occurs nowhere else in the
    // command, so finding it in the error text could only mean that the URL was echoed with its
    // login.
    run = xfr({"--connect-timeout", "5", "ls", "ftp://" + server.user() + ":wrong-secret@[::1]:" + closed + "/"});
    EXPECT_EQ(run.status, 3) << describe(run);
    EXPECT_TRUE(contains(run.err, "xfr: connect to [::1]:" + closed + ": ")) << describe(run);
    EXPECT_FALSE(contains(run.err, "wrong-secret")) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientOnIpv6, ::testing::ValuesIn(allServerKinds()), ServerCaseName());

// localhost names 127.0.0.1 on the test machines, ::1 not at all: -6 leaves
// it no address, while the literal ::1 reaches the server on ::1.
TEST(ClientAddressFamily, OnlyTheChosenFamilyIsUsed) {
    // Both servers are of the same kind and differ only in the loopback address, so a different
    // outcome below comes from the address family and not from the server's behaviour.
    RealServer inet(ServerKind::Pyftpdlib, Loopback::V4);
    XFR_REQUIRE_SERVER(inet);
    RealServer inet6(ServerKind::Pyftpdlib, Loopback::V6);
    XFR_REQUIRE_SERVER(inet6);
    TempDir local;
    // Login and port go in as options, which leaves the family option and the host to each case.
    // As the port has an option of its own, ::1 can be given without brackets.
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
    // A literal address of the other family contradicts the option, and this is reported as an
    // error in the arguments, status 2. The localhost case above is a failed connection instead,
    // status 3, because a name may have addresses of either family.
    result = run(inet6, {"-4", "-H", "::1", "hello"});
    EXPECT_EQ(result.status, 2) << describe(result);
    EXPECT_TRUE(contains(result.err, "-4 does not go with the IPv6 address ::1")) << describe(result);
}

// On IPv4 the data connections start with EPSV and EPRT; --no-epsv keeps
// to PASV and PORT on every channel of a batch.
class ClientExtendedData : public ::testing::TestWithParam<ServerKind> {
protected:
    ClientExtendedData() : server(GetParam()) {}

    // The server and the login reach the client through variables, so a case lists only the
    // options it is about. HOME is set after the map is filled, so the temporary directory wins
    // over a HOME that might already be in it.
    ClientRun xfr(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--timeout", "15", "--no-progress"});
        std::map<std::string, std::string> variables = serverVariables(server);
        variables["HOME"] = local.path();
        return runClient(arguments, variables, local.path());
    }

    RealServer server;
    TempDir local;
};

TEST_P(ClientExtendedData, EpsvFirstAndPasvWithNoEpsv) {
    XFR_REQUIRE_SERVER(server);
    // Three files and one listing make four data connections in each case, however the files are
    // spread over the channels. The check of the count 4 below depends on this number of files.
    ASSERT_TRUE(server.writeFile("a.txt", "alpha\n"));
    ASSERT_TRUE(server.writeFile("b.txt", "beta\n"));
    ASSERT_TRUE(server.writeFile("c.txt", "gamma\n"));
    // The target directory of mget, made once and kept for all cases; only the files in it are
    // removed between them.
    ASSERT_EQ(mkdir(local.file("in").c_str(), 0700), 0);
    // The verb in used must account for every data connection of the run, and the one in unused
    // must not be sent at all, not even as a first try that is then refused.
    struct Case {
        std::vector<std::string> options;
        const char* used;
        const char* unused;
    };
    const Case cases[] = {
        {{"--passive"}, "EPSV", "PASV"},
        {{"--no-epsv"}, "PASV", "EPSV"},
        {{"--active"}, "EPRT", "PORT"},
        {{"--active", "--no-epsv"}, "PORT", "EPRT"},
    };
    for (const Case& c : cases) {
        const std::string log = local.file("data.log");
        std::vector<std::string> arguments = c.options;
        // pyftpdlib connects in active mode before it answers PORT or EPRT,
        // and now and then (1 run in 30 or so, with other servers' tests
        // beside it) answered neither for 15 s while another session's
        // active connect was under way: its active cases use one channel.
        const bool active = c.options.front() == std::string("--active");
        const char* channels = active && GetParam() == ServerKind::Pyftpdlib ? "1" : "3";
        arguments.insert(arguments.end(), {"--log", log, "-P", channels, "mget", "*.txt", "in"});
        const ClientRun run = xfr(arguments);
        ASSERT_EQ(run.status, 0) << describe(run) << logTail(log) << "\n--- channel 1:\n"
                                 << logTail(log + ".1") << "\n--- channel 2:\n" << logTail(log + ".2");
        EXPECT_EQ(readFile(local.file("in/c.txt")), "gamma\n") << describe(run);
        // The listing and any transfers of channel 0, the transfers of the others.
        size_t used = 0;
        // Channel 0 writes to the log's own name, channels 1 and 2 to the name with .1 and .2
        // added. With one channel the whole count comes from the first log.
        for (const std::string& name : {log, log + ".1", log + ".2"}) {
            const std::vector<std::string> verbs = sentVerbs(name);
            used += countOf(verbs, c.used);
            EXPECT_EQ(countOf(verbs, c.unused), 0u) << name << ":\n" << logTail(name);
        }
        // One listing plus three files gives 4. A smaller sum would mean a data connection opened
        // in some other way, a larger one a command that had to be repeated.
        EXPECT_EQ(used, 4u) << describe(run) << logTail(log);
        // The next case uses the same names. A channel log left behind would be counted as part of
        // it, and a c.txt left in the directory would satisfy the content check even if nothing
        // had been copied.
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
    // The part of the script that is the same for each file, from RETR to the closing reply. The
    // data connection's command comes before it and is written out by the caller, as it differs
    // between the first file and the second.
    auto download = [](const std::string& name, const std::string& bytes) {
        return std::vector<Step>{Expect("RETR " + name), Send("150 here\r\n"), DataSend({bytes}), DataClose(),
                                 Send("226 done\r\n")};
    };
    // The script holds the client to this order. EPSV is expected once, before a.txt; for b.txt
    // PASV must follow SIZE directly, so a second try of EPSV would break the script. The sizes
    // are those of the data: "alpha\n" has 6 bytes, "beta\n" 5.
    ScriptedServer server(joinSteps({greetAndLogin(),
                                     {Expect("TYPE I"), Send("200 ok\r\n"), Expect("SIZE a.txt"), Send("213 6\r\n"),
                                      Expect("EPSV"), Send("500 EPSV not understood\r\n"), Expect("PASV"),
                                      PassiveReply()},
                                     download("a.txt", "alpha\n"),
                                     {Expect("SIZE b.txt"), Send("213 5\r\n"), Expect("PASV"), PassiveReply()},
                                     download("b.txt", "beta\n"),
                                     {Expect("QUIT"), Send("221 bye\r\n")}}));
    TempDir local;
    // Both downloads are in one -e line so that they share a session. Two runs of the client would
    // each log in anew and could not show that the refusal is remembered.
    const ClientRun run = runClient({"--timeout", "5", "--no-progress", "-H", "127.0.0.1:" + std::to_string(server.port()),
                                     "-u", "bob", "-p", "secret", "-e", "get a.txt; get b.txt"},
                                    {{"HOME", local.path()}}, local.path());
    EXPECT_EQ(run.status, 0) << describe(run) << server.report();
    // Status 0 speaks for the client's side only; this makes sure that the script was played to
    // its last step, QUIT included.
    EXPECT_TRUE(server.waitFinished(5000)) << server.report();
    EXPECT_EQ(readFile(local.file("a.txt")), "alpha\n");
    EXPECT_EQ(readFile(local.file("b.txt")), "beta\n");
}

// ---- MLSD: mirror with the files' times, ls --machine ----------------------------------

// A file's modification time, and one set on it (seconds since 1970).
int64_t mtimeOf(const std::string& path) {
    // A file that is missing gives -1, which equals none of the times used here and lies below
    // every lower bound, so a copy that was never made fails the check.
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_mtime) : -1;
}
// The first entry is the access time, the second the modification time, both with zero
// nanoseconds. ASSERT needs a function that returns void, and it leaves only this function: after
// a failure the calling test is marked as failed but goes on.
void setMtime(const std::string& path, int64_t seconds) {
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class ClientMirrorTimes : public ::testing::TestWithParam<ServerKind> {
protected:
    ClientMirrorTimes() : server(GetParam()) {}

    ClientRun xfr(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--timeout", "5", "--no-progress"});
        std::map<std::string, std::string> variables = serverVariables(server);
        variables["HOME"] = local.path();
        return runClient(arguments, variables, local.path());
    }

    RealServer server;
    TempDir local;
};

// Odd seconds, years apart: a time kept to the minute or taken from the
// transfer shows.
constexpr int64_t kFirstTime = 1600000017;   // 2020-09-13 12:26:57 UTC
// The earlier of the two, by 99999976 seconds or a little over three years, so a file that got the
// other one's time can't pass for right.
constexpr int64_t kSecondTime = 1500000041;  // 2017-07-14 02:40:41 UTC

// The steps build on each other: the first download makes the directory copy, the later runs
// compare with it, and the upload takes it as its source. A step moved or left out changes what
// the following ones find.
TEST_P(ClientMirrorTimes, BothWaysToTheSecondAndNothingAgain) {
    XFR_REQUIRE_SERVER(server);
    ASSERT_TRUE(server.makeDirectory("d") && server.makeDirectory("d/sub"));
    ASSERT_TRUE(server.writeFile("d/a.txt", "alpha\n") && server.writeFile("d/sub/b c.bin", randomBytes(5000, 3)));
    // The times are set after the files are written, since writing would set them to the present
    // again.
    setMtime(server.path("d/a.txt"), kFirstTime);
    setMtime(server.path("d/sub/b c.bin"), kSecondTime);

    const std::string log = local.file("down.log");
    ClientRun run = xfr({"--log", log, "mirror", "d", "copy"});
    ASSERT_EQ(run.status, 0) << describe(run) << logTail(log);
    std::vector<std::string> verbs = sentVerbs(log);
    EXPECT_EQ(countOf(verbs, "FEAT"), 1u) << logTail(log);
    // One listing for d and one for d/sub. The times come with these listings, which is why no
    // MDTM may be needed for the two files.
    EXPECT_EQ(countOf(verbs, "MLSD"), 2u) << logTail(log);
    EXPECT_EQ(countOf(verbs, "LIST") + countOf(verbs, "MDTM"), 0u) << logTail(log);
    EXPECT_EQ(readFile(local.file("copy/a.txt")), "alpha\n");
    EXPECT_EQ(mtimeOf(local.file("copy/a.txt")), kFirstTime);
    EXPECT_EQ(mtimeOf(local.file("copy/sub/b c.bin")), kSecondTime);

    run = xfr({"--log", log, "mirror", "--only-newer", "d", "copy"});
    ASSERT_EQ(run.status, 0) << describe(run);
    // The first mirror wrote two RETR to this same log, so a count of 0 also relies on each run
    // starting its log afresh.
    EXPECT_EQ(countOf(sentVerbs(log), "RETR"), 0u) << logTail(log);
    // A server file one second newer is copied again.
    setMtime(server.path("d/a.txt"), kFirstTime + 1);
    run = xfr({"--log", log, "mirror", "--only-newer", "d", "copy"});
    ASSERT_EQ(run.status, 0) << describe(run);
    // Only a.txt was touched on the server; the file in the subdirectory still has equal times on
    // both sides and is left alone.
    EXPECT_EQ(countOf(sentVerbs(log), "RETR"), 1u) << logTail(log);
    EXPECT_EQ(mtimeOf(local.file("copy/a.txt")), kFirstTime + 1);

    // The other way: MFMT gives the server's copies the local times.
    setMtime(local.file("copy/a.txt"), kSecondTime);
    // The two files have swapped their times since the download, so the right times under up can
    // only come from the local files as they are now.
    setMtime(local.file("copy/sub/b c.bin"), kFirstTime);
    const std::string upLog = local.file("up.log");
    run = xfr({"--log", upLog, "mirror", "-R", "copy", "up"});
    ASSERT_EQ(run.status, 0) << describe(run) << logTail(upLog);
    verbs = sentVerbs(upLog);
    // One MFMT for each of the two files; the subdirectory gets none.
    EXPECT_EQ(countOf(verbs, "MFMT"), 2u) << logTail(upLog);
    EXPECT_EQ(countOf(verbs, "LIST"), 0u) << logTail(upLog);
    EXPECT_EQ(mtimeOf(server.path("up/a.txt")), kSecondTime);
    EXPECT_EQ(mtimeOf(server.path("up/sub/b c.bin")), kFirstTime);

    run = xfr({"--log", upLog, "mirror", "-R", "--only-newer", "copy", "up"});
    ASSERT_EQ(run.status, 0) << describe(run);
    verbs = sentVerbs(upLog);
    // Equal times must save the MFMT as well as the upload. This also depends on the upload before
    // having set the server's times: with the time of the transfer there, the comparison would not
    // be between equals.
    EXPECT_EQ(countOf(verbs, "STOR") + countOf(verbs, "MFMT"), 0u) << logTail(upLog);
    EXPECT_TRUE(contains(run.out, "2 files up to date")) << describe(run);
    setMtime(local.file("copy/sub/b c.bin"), kFirstTime + 1);
    run = xfr({"--log", upLog, "mirror", "-R", "--only-newer", "copy", "up"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(countOf(sentVerbs(upLog), "STOR"), 1u) << logTail(upLog);
    EXPECT_EQ(mtimeOf(server.path("up/sub/b c.bin")), kFirstTime + 1);

    // --no-preserve: no times, either way.
    const int64_t before = static_cast<int64_t>(std::time(nullptr)) - 5;
    run = xfr({"--log", log, "mirror", "--no-preserve", "d", "fresh"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_GE(mtimeOf(local.file("fresh/a.txt")), before);
    run = xfr({"--log", upLog, "mirror", "-R", "--no-preserve", "copy", "up2"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(countOf(sentVerbs(upLog), "MFMT"), 0u) << logTail(upLog);
    EXPECT_GE(mtimeOf(server.path("up2/a.txt")), before);
}

// The test counts on both MLSD and MFMT, so a server kind that lacks either can't be added here.
// One that only has LIST needs a test like the next one.
INSTANTIATE_TEST_SUITE_P(Servers, ClientMirrorTimes, ::testing::Values(ServerKind::Proftpd, ServerKind::Pyftpdlib),
                         ServerCaseName());

// vsftpd has no MLSD: LIST lists, and MDTM gives each download its time.
TEST(ClientMirrorListOnly, DownloadsTakeTheirTimeFromMdtm) {
    RealServer server(ServerKind::Vsftpd);
    XFR_REQUIRE_SERVER(server);
    TempDir local;
    ASSERT_TRUE(server.makeDirectory("d") && server.writeFile("d/a.txt", "alpha\n"));
    setMtime(server.path("d/a.txt"), kFirstTime);
    std::map<std::string, std::string> variables = serverVariables(server);
    variables["HOME"] = local.path();
    const std::string log = local.file("mirror.log");
    ClientRun run = runClient({"--timeout", "5", "--log", log, "mirror", "d", "copy"}, variables, local.path());
    ASSERT_EQ(run.status, 0) << describe(run) << logTail(log);
    const std::vector<std::string> verbs = sentVerbs(log);
    EXPECT_EQ(countOf(verbs, "MLSD"), 0u) << logTail(log);
    // One directory without subdirectories gives one LIST, and its one file gives one MDTM.
    EXPECT_EQ(countOf(verbs, "LIST"), 1u) << logTail(log);
    EXPECT_EQ(countOf(verbs, "MDTM"), 1u) << logTail(log);
    EXPECT_EQ(mtimeOf(local.file("copy/a.txt")), kFirstTime);
    run = runClient({"--timeout", "5", "--log", log, "mirror", "--only-newer", "d", "copy"}, variables, local.path());
    ASSERT_EQ(run.status, 0) << describe(run);
    // In the usual form of LIST an old file shows its day without a time. Even read as midnight,
    // 2020-09-13 is earlier than the copy's 12:26:57, so the file does not count as newer.
    EXPECT_EQ(countOf(sentVerbs(log), "RETR"), 0u) << logTail(log);
}

TEST(ClientMachineListing, MlsdLinesOnPureFtpdAndARefusalOnVsftpd) {
    TempDir local;
    RealServer pure(ServerKind::PureFtpd);
    XFR_REQUIRE_SERVER(pure);
    ASSERT_TRUE(pure.makeDirectory("d") && pure.writeFile("d/a b.txt", "alpha\n"));
    setMtime(pure.path("d/a b.txt"), kFirstTime);
    std::map<std::string, std::string> variables = serverVariables(pure);
    variables["HOME"] = local.path();
    ClientRun run = runClient({"--timeout", "5", "ls", "--machine", "d"}, variables, local.path());
    ASSERT_EQ(run.status, 0) << describe(run);
    bool found = false;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // An MLSD line is facts, one space, then the name, which may hold spaces itself; so the
        // line is matched at its end, with 8 characters for the space and "a b.txt". The length
        // check comes first because size() - 8 would wrap around on a shorter line and make
        // compare throw.
        if (line.size() < 8 || line.compare(line.size() - 8, 8, " a b.txt") != 0) continue;
        found = true;
        // The size is that of "alpha\n", and the time is kFirstTime in UTC, 2020-09-13 12:26:57.
        // No semicolon is asked after it, so a fraction of a second would pass too.
        for (const char* fact : {"type=file;", "size=6;", "modify=20200913122657"}) {
            EXPECT_TRUE(contains(line, fact)) << fact << " in " << line;
        }
    }
    // Without this the test would pass when no line matched, as the facts are checked only inside
    // the loop.
    EXPECT_TRUE(found) << describe(run);

    RealServer vsftpd(ServerKind::Vsftpd);
    XFR_REQUIRE_SERVER(vsftpd);
    variables = serverVariables(vsftpd);
    variables["HOME"] = local.path();
    const std::string log = local.file("vsftpd.log");
    run = runClient({"--timeout", "5", "--log", log, "ls", "--machine"}, variables, local.path());
    EXPECT_EQ(run.status, 5) << describe(run);
    EXPECT_TRUE(contains(run.err, "xfr: ls --machine: the server has no MLSD (its FEAT lists no MLST)"))
        << describe(run);
    // The client must conclude from FEAT alone that the listing can't be had; a refusal by the
    // server after MLSD was sent would be a different case, the one of the scripted test below.
    EXPECT_EQ(countOf(sentVerbs(log), "MLSD"), 0u) << logTail(log);
}

// Where FEAT is refused, the client tries what it needs: MLSD is refused as
// any command is (status 5), and a mirror falls back to LIST with MDTM
// until MDTM is refused as unknown.
TEST(ClientMachineListingScripted, ARefusedFeatLeavesMlsdAndMdtmToBeTried) {
    // The start of both scripts: FEAT is refused, so the client knows nothing of the server's
    // extensions when the commands under test come up.
    const std::vector<Step> login = joinSteps({greetAndLogin(),
                                               {Expect("FEAT"), Send("500 FEAT not understood\r\n"),
                                                Expect("TYPE I"), Send("200 binary\r\n")}});
    TempDir local;
    {
        // The passive connection is arranged before MLSD goes out, so the refusal comes with a
        // data connection ready but no data: the next command expected is QUIT, with no LIST in
        // its place.
        ScriptedServer server(joinSteps({login,
                                         {Expect("EPSV"), ExtendedPassiveReply(), Expect("MLSD pub"),
                                          Send("500 MLSD not understood\r\n"), Expect("QUIT"), Send("221 bye\r\n")}}));
        const ClientRun run = runClient({"--timeout", "5", "-H", "127.0.0.1:" + std::to_string(server.port()), "-u",
                                         "bob", "-p", "secret", "ls", "--machine", "pub"},
                                        {{"HOME", local.path()}}, local.path());
        EXPECT_EQ(run.status, 5) << describe(run) << server.report();
        EXPECT_TRUE(contains(run.err, "xfr: ls --machine pub: server said: 500 MLSD not understood")) << describe(run);
        EXPECT_TRUE(server.waitFinished(5000)) << server.report();
    }
    // The common start of the listing's lines, up to the size. "1 Jan 02  2024 a" added to it
    // gives size 1, a date with a year but no time of day, and the name.
    const std::string line = "-rw-r--r--   1 ftp      ftp      ";
    auto retrieval = [](const std::string& path, const std::string& bytes) {
        return std::vector<Step>{Expect("EPSV"), ExtendedPassiveReply(), Expect("RETR " + path), Send("150 here\r\n"),
                                 DataSend({bytes}), DataClose(), Send("226 done\r\n")};
    };
    // The order shows when MDTM is given up: a is answered, b gets 502, and c is not asked about.
    // The listing is taken inside /pub and the client then goes back to /, so the transfers name
    // full paths, each with an EPSV of its own.
    ScriptedServer server(joinSteps({login,
                                     {Expect("PWD"), Send("257 \"/\" is here\r\n"), Expect("CWD /pub"),
                                      Send("250 ok\r\n"), Expect("EPSV"), ExtendedPassiveReply(), Expect("LIST"),
                                      Send("150 list\r\n"),
                                      DataSend({line + "1 Jan 02  2024 a\r\n" + line + "1 Jan 03  2024 b\r\n" + line +
                                                "1 Jan 04  2024 c\r\n"}),
                                      DataClose(), Send("226 done\r\n"), Expect("MDTM /pub/a"),
                                      Send("213 20240102103117\r\n"), Expect("MDTM /pub/b"),
                                      Send("502 not implemented\r\n"), Expect("CWD /"), Send("250 ok\r\n")},
                                     retrieval("/pub/a", "1"), retrieval("/pub/b", "2"), retrieval("/pub/c", "3"),
                                     {Expect("QUIT"), Send("221 bye\r\n")}}));
    const ClientRun run = runClient({"--timeout", "5", "--no-progress", "-H",
                                     "127.0.0.1:" + std::to_string(server.port()), "-u", "bob", "-p", "secret",
                                     "mirror", "pub"},
                                    {{"HOME", local.path()}}, local.path());
    // The refused MDTM costs only precision, so the mirror still ends with status 0 and all three
    // files copied.
    EXPECT_EQ(run.status, 0) << describe(run) << server.report();
    EXPECT_TRUE(server.waitFinished(5000)) << server.report();
    EXPECT_EQ(mtimeOf(local.file("pub/a")), 1704191477);  // 2024-01-02 10:31:17 UTC, from MDTM
    // Midnight UTC of the listed day. The next file's time is exactly 86400 seconds later, while
    // a's lies 37877 seconds after its own midnight, which is 10:31:17.
    EXPECT_EQ(mtimeOf(local.file("pub/b")), 1704240000);  // 2024-01-03, the listing's day
    EXPECT_EQ(mtimeOf(local.file("pub/c")), 1704326400);  // 2024-01-04, no MDTM asked
}

}  // namespace
