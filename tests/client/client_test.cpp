// The xfr command-line client, run as a child process against real servers
// on 127.0.0.1: the main subcommands, batch transfers, addresses (URLs,
// host:port, ~/.netrc), the progress line, and the messages and exit
// statuses of failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "client_runner.h"
#include "support/full_backlog_listener.h"
#include "support/library_test_support.h"
#include "net/tls.h"
#include "support/real_servers.h"
#include "support/scripted_server.h"

using namespace xfrtest;
using namespace xfr::test;

namespace {

// A client session against one real server: the server's address and
// credentials in the environment, short waits, a local directory, and a
// home directory of its own (no ~/.netrc but the test's).
class ClientSession : public ::testing::TestWithParam<ServerKind> {
protected:
    ClientSession() : server(GetParam()) {}

    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> variables = serverVariables(server);
        variables["HOME"] = home.path();
        return variables;
    }

    // ftp://user:password@127.0.0.1:port/ followed by `path`.
    std::string url(const std::string& path = "") const {
        return "ftp://" + server.user() + ":" + server.password() + "@" + server.host() + ":" +
               std::to_string(server.port()) + "/" + path;
    }

    ClientRun xfr(std::vector<std::string> arguments, const std::string& directory = "") {
        arguments.insert(arguments.begin(), {"--timeout", "5"});
        return runClient(arguments, environment(), directory.empty() ? local.path() : directory);
    }

    RealServer server;
    TempDir local;
    TempDir home;
};

TEST_P(ClientSession, MainSubcommandsInOrder) {
    XFR_REQUIRE_SERVER(server);
    const std::string bytes = randomBytes(200000, 1);
    writeFile(local.file("up.bin"), bytes);

    ClientRun run = xfr({"put", "up.bin", "data.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "200000 bytes")) << describe(run);
    std::string stored;
    ASSERT_TRUE(server.readFile("data.bin", stored));
    EXPECT_TRUE(stored == bytes) << "the server's copy differs; " << stored.size() << " bytes";

    run = xfr({"ls"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "data.bin")) << describe(run);
    EXPECT_FALSE(contains(run.out, "\r")) << describe(run);
    run = xfr({"-1", "ls"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "data.bin\n")) << describe(run);

    run = xfr({"size", "data.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "200000\n") << describe(run);
    run = xfr({"mtime", "data.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(std::regex_match(run.out, std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\n)"))) << describe(run);

    run = xfr({"get", "data.bin", "down.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(readFile(local.file("down.bin")) == bytes) << describe(run);
    // A device has no size to check the download by: what went into it counts.
    run = xfr({"get", "data.bin", "/dev/null"});
    EXPECT_EQ(run.status, 0) << describe(run);
    // A directory as the local name keeps the server's name.
    std::filesystem::create_directory(local.file("into"));
    run = xfr({"get", "data.bin", "into"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(readFile(local.file("into/data.bin")) == bytes) << describe(run);

    run = xfr({"mkdir", "sub"});
    ASSERT_EQ(run.status, 0) << describe(run);
    run = xfr({"quote", "CWD", "sub"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out.substr(0, 3), "250") << describe(run);
    run = xfr({"-C", "sub", "pwd"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "sub\n")) << describe(run);
    run = xfr({"mv", "data.bin", "sub/renamed.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(server.readFile("sub/renamed.bin", stored) && stored == bytes) << describe(run);
    run = xfr({"rm", "sub/renamed.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    run = xfr({"rmdir", "sub"});
    ASSERT_EQ(run.status, 0) << describe(run);
    run = xfr({"-1", "ls"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_FALSE(contains(run.out, "data.bin")) << describe(run);
    EXPECT_FALSE(contains(run.out, "sub")) << describe(run);
    run = xfr({"hello"});
    EXPECT_EQ(run.status, 0) << describe(run);
}

TEST_P(ClientSession, ActiveModeRoundTrip) {
    XFR_REQUIRE_SERVER(server);
    const std::string bytes = randomBytes(70000, 2);
    writeFile(local.file("a.bin"), bytes);
    ClientRun run = xfr({"--active", "put", "a.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    run = xfr({"--active", "get", "a.bin", "b.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(readFile(local.file("b.bin")) == bytes) << describe(run);
    run = xfr({"--active", "ls"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "a.bin")) << describe(run);
}

// --ascii: TYPE A for the session. The client moves the bytes as they are:
// the server stores the text it is sent, and what comes back has the line
// ends the server sends (CRLF from most, LF from vsftpd), which no size
// check may take for a short file.
TEST_P(ClientSession, AsciiTypeRoundTrip) {
    XFR_REQUIRE_SERVER(server);
    const std::string text = "first line\nsecond line\n\nlast\n";
    writeFile(local.file("notes.txt"), text);
    const std::string log = local.file("ascii.log");
    ClientRun run = xfr({"--ascii", "--log", log, "-e", "put notes.txt; get notes.txt back.txt"});
    ASSERT_EQ(run.status, 0) << describe(run);
    std::string stored;
    EXPECT_TRUE(server.readFile("notes.txt", stored) && stored == text) << describe(run);
    std::string back = readFile(local.file("back.txt"));
    back.erase(std::remove(back.begin(), back.end(), '\r'), back.end());
    EXPECT_EQ(back, text) << describe(run);
    EXPECT_TRUE(contains(readFile(log), "S: TYPE A\r\n")) << readFile(log);
    EXPECT_FALSE(contains(readFile(log), "S: TYPE I")) << readFile(log);
}

TEST_P(ClientSession, BatchTransfersPickTheMatchingNames) {
    XFR_REQUIRE_SERVER(server);
    std::filesystem::create_directory(local.file("out"));
    writeFile(local.file("out/a.txt"), "alpha\n");
    writeFile(local.file("out/b.TXT"), "bravo\n");
    writeFile(local.file("out/c.log"), "charlie\n");

    ClientRun run = xfr({"mput", "out/*.txt"});
    ASSERT_EQ(run.status, 0) << describe(run);
    std::string text;
    EXPECT_TRUE(server.readFile("a.txt", text) && text == "alpha\n") << describe(run);
    EXPECT_FALSE(server.readFile("b.TXT", text)) << "a case-sensitive pattern took b.TXT";
    run = xfr({"-i", "mput", "out/*.txt"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(server.readFile("b.TXT", text) && text == "bravo\n") << describe(run);
    EXPECT_FALSE(server.readFile("c.log", text)) << describe(run);

    // A directory among the names is no file to fetch.
    ASSERT_TRUE(server.makeDirectory("d.txt"));
    std::filesystem::create_directory(local.file("in"));
    run = xfr({"mget", "-i", "*.txt", "in"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(readFile(local.file("in/a.txt")), "alpha\n") << describe(run);
    EXPECT_EQ(readFile(local.file("in/b.TXT")), "bravo\n") << describe(run);
    EXPECT_FALSE(std::filesystem::exists(local.file("in/d.txt"))) << describe(run);

    run = xfr({"mget", "*.none"});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_TRUE(contains(run.err, "no server file matches '*.none'")) << describe(run);
}

TEST_P(ClientSession, UrlsNameTheServerAndTheFileFromTheLoginDirectory) {
    XFR_REQUIRE_SERVER(server);
    const std::string bytes = randomBytes(50000, 3);
    writeFile(local.file("\xC3\xBC a.txt"), bytes);
    // Nothing in the environment: the URL alone names server, user and password.
    std::map<std::string, std::string> bare{{"HOME", home.path()}};
    auto run = [&](const std::vector<std::string>& arguments) {
        std::vector<std::string> all{"--timeout", "5"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return runClient(all, bare, local.path());
    };

    ClientRun result = run({"mkdir", url("sub%20dir")});
    ASSERT_EQ(result.status, 0) << describe(result);
    result = run({"put", "\xC3\xBC a.txt", url("sub%20dir/%C3%BC%20a.txt")});
    ASSERT_EQ(result.status, 0) << describe(result);
    std::string stored;
    EXPECT_TRUE(server.readFile("sub dir/\xC3\xBC a.txt", stored) && stored == bytes) << describe(result);
    result = run({"ls", url("sub%20dir/")});
    ASSERT_EQ(result.status, 0) << describe(result);
    EXPECT_TRUE(contains(result.out, "\xC3\xBC a.txt")) << describe(result);
    result = run({"get", url("sub%20dir/%C3%BC%20a.txt"), "back.txt"});
    ASSERT_EQ(result.status, 0) << describe(result);
    EXPECT_TRUE(readFile(local.file("back.txt")) == bytes) << describe(result);

    // After a cd, a URL's path still counts from the login directory.
    result = run({"-e", "cd 'sub dir'; size " + url("sub%20dir/%C3%BC%20a.txt") + "; pwd", url()});
    ASSERT_EQ(result.status, 0) << describe(result);
    EXPECT_TRUE(contains(result.out, "50000\n")) << describe(result);
    // A URL alone names the server, and its path the first directory.
    result = run({"-e", "-1 ls", url("sub%20dir/")});
    EXPECT_EQ(result.status, 2) << describe(result);  // "-1" is no command: ls -1 is
    result = run({"-e", "ls -1", url("sub%20dir/")});
    ASSERT_EQ(result.status, 0) << describe(result);
    EXPECT_TRUE(contains(result.out, "\xC3\xBC a.txt\n")) << describe(result);

    // host:port in -H, the password from the option.
    result = run({"-H", server.host() + ":" + std::to_string(server.port()), "-u", server.user(), "-p",
                  server.password(), "size", "sub dir/\xC3\xBC a.txt"});
    ASSERT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "50000\n") << describe(result);

    // One server per run.
    result = run({"-e", "size ftp://elsewhere/x", url()});
    EXPECT_EQ(result.status, 2) << describe(result);
    EXPECT_TRUE(contains(result.err, "one server per run")) << describe(result);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientSession, ::testing::ValuesIn(allServerKinds()), ServerCaseName());

// The rest needs one server only.
class ClientOnPyftpdlib : public ClientSession {};

TEST_P(ClientOnPyftpdlib, ProgressLineComesFromTheByteCounter) {
    XFR_REQUIRE_SERVER(server);
    writeFile(local.file("big.bin"), randomBytes(300000, 3));
    ClientRun run = xfr({"--progress", "put", "big.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "\rbig.bin")) << describe(run);
    EXPECT_TRUE(contains(run.out, "100% [")) << describe(run);
    EXPECT_TRUE(contains(run.out, "293.0 KiB / 293.0 KiB")) << describe(run);
    // The size comes from SIZE before the download.
    run = xfr({"--progress", "get", "big.bin", "back.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "100% [")) << describe(run);
    EXPECT_EQ(readFile(local.file("back.bin")).size(), 300000u);

    run = xfr({"--quiet", "get", "big.bin", "quiet.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "") << describe(run);
}

TEST_P(ClientOnPyftpdlib, LogAndPasswordOption) {
    XFR_REQUIRE_SERVER(server);
    const std::string log = local.file("session.log");
    // The password from the option instead of the environment.
    std::map<std::string, std::string> variables = environment();
    variables.erase("XFR_PASSWORD");
    ClientRun run = runClient({"--timeout", "5", "--log", log, "-p", server.password(), "pwd"}, variables, local.path());
    ASSERT_EQ(run.status, 0) << describe(run);
    const std::string text = readFile(log);
    EXPECT_TRUE(contains(text, "*** xfrConnect\r\n")) << text;
    EXPECT_TRUE(contains(text, "S: PASS " + std::string(server.password().size(), '*') + "\r\n")) << text;
    EXPECT_FALSE(contains(text, server.password())) << text;

    // No password anywhere and no terminal to ask on.
    run = runClient({"--timeout", "5", "pwd"}, variables, local.path());
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_TRUE(contains(run.err, "no password")) << describe(run);
}

TEST_P(ClientOnPyftpdlib, NetrcGivesTheUserAndPassword) {
    XFR_REQUIRE_SERVER(server);
    const std::string netrc = home.file(".netrc");
    writeFile(netrc, "machine elsewhere login x password y\nmachine " + server.host() + "\n  login " + server.user() +
                         "\n  password " + server.password() + "\n");
    chmod(netrc.c_str(), 0600);
    // No user and no password but in ~/.netrc; it ranks above XFR_PASSWORD.
    const std::map<std::string, std::string> variables{{"HOME", home.path()}, {"XFR_PASSWORD", "wrong"}};
    const std::vector<std::string> arguments{"--timeout", "5", "-H",
                                             server.host() + ":" + std::to_string(server.port()), "pwd"};
    ClientRun run = runClient(arguments, variables, local.path());
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err, "") << describe(run);

    chmod(netrc.c_str(), 0644);
    run = runClient(arguments, variables, local.path());
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.err, ".netrc can be read by other users")) << describe(run);

    // A default entry, and a user the file does not know, who then needs
    // XFR_PASSWORD (wrong here).
    writeFile(netrc, "default login " + server.user() + " password " + server.password() + "\n");
    chmod(netrc.c_str(), 0600);
    run = runClient(arguments, variables, local.path());
    EXPECT_EQ(run.status, 0) << describe(run);
    std::vector<std::string> other = arguments;
    other.insert(other.begin(), {"-u", "someone"});
    run = runClient(other, variables, local.path());
    EXPECT_EQ(run.status, 4) << describe(run);
}

// With no password anywhere else, the client asks on the terminal, and
// what is typed there is not echoed; XFR_PASSWORD ranks above the prompt.
TEST_P(ClientOnPyftpdlib, PasswordPromptOnTheTerminalDoesNotEcho) {
    XFR_REQUIRE_SERVER(server);
    std::map<std::string, std::string> variables = environment();
    variables.erase("XFR_PASSWORD");
    ClientInput input;
    input.prompt = "Password for " + server.user() + "@" + server.host() + ": ";
    input.typed = server.password() + "\n";
    input.limitMs = 20000;
    ClientRun run = runClient({"--timeout", "5", "size", "nothing-here"}, variables, local.path(), input);
    EXPECT_EQ(run.status, 5) << describe(run) << "\nterminal:\n" << run.terminal;  // logged in, then 550
    EXPECT_TRUE(contains(run.err, input.prompt)) << describe(run);
    EXPECT_FALSE(contains(run.terminal, server.password())) << run.terminal;

    input.typed = "wrong\n";
    run = runClient({"--timeout", "5", "pwd"}, variables, local.path(), input);
    EXPECT_EQ(run.status, 4) << describe(run);

    run = runClient({"--timeout", "5", "pwd"}, environment(), local.path(), input);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_FALSE(contains(run.err, "Password for")) << describe(run);
}

TEST_P(ClientOnPyftpdlib, CtrlCAbortsTheTransferAndEndsTheSession) {
    XFR_REQUIRE_SERVER(server);
    ASSERT_TRUE(server.writeFile("slow.bin", randomBytes(2000000, 4)));
    // At 100 KiB a second the download needs some 20 s; Ctrl-C comes once
    // the first bytes are in the local file.
    const std::string partial = local.file("slow.bin");
    ClientInput input;
    input.interruptWhen = [&partial] {
        std::error_code error;
        const auto size = std::filesystem::file_size(partial, error);
        return !error && size > 0;
    };
    const ClientRun run =
        runClient({"--timeout", "5", "--limit-rate", "100K", "get", "slow.bin"}, environment(), local.path(), input);
    EXPECT_EQ(run.status, 130) << describe(run);
    EXPECT_EQ(run.err, "xfr: get slow.bin: interrupted\n") << describe(run);
    const size_t kept = readFile(local.file("slow.bin")).size();
    EXPECT_GT(kept, 0u) << describe(run);
    EXPECT_LT(kept, 2000000u) << describe(run);
    // The session after it is a fresh one, and works.
    const ClientRun after = xfr({"size", "slow.bin"});
    EXPECT_EQ(after.status, 0) << describe(after);
    EXPECT_EQ(after.out, "2000000\n") << describe(after);
}

struct FailureCase {
    std::vector<std::string> arguments;
    int status;
    std::string message;
};

TEST_P(ClientOnPyftpdlib, FailuresNameTheirCauseAndExitByIt) {
    XFR_REQUIRE_SERVER(server);
    ASSERT_TRUE(server.writeFile("data.bin", "data"));
    writeFile(local.file("keep.bin"), "keep");
    writeFile(local.file("plain"), "a file, no directory");
    const std::string where = server.host() + ":" + std::to_string(server.port());
    const std::vector<FailureCase> cases = {
        {{"get", "missing.bin", "keep.bin"}, 5,
         "xfr: get missing.bin: server said: 550 No such file or directory. [FTP server returned error. (error -18)]\n"},
        {{"rm", "missing.bin"}, 5, "rm missing.bin: server said: 550"},
        {{"size", "missing.bin"}, 5, "size missing.bin: server said: 550"},
        {{"rmdir", "missing"}, 5, "rmdir missing: server said: 550"},
        {{"-u", "nobody", "-p", "wrong", "get", "data.bin"}, 4,
         "xfr: login as nobody on " + where + ": server said: 530 Authentication failed. [FTP server returned error. (error -18)]\n"},
        {{"put", "missing.bin"}, 6, "xfr: cannot read missing.bin: no such file or directory\n"},
        {{"get", "data.bin", "nodir/x.bin"}, 6, "xfr: cannot write to nodir: no such file or directory\n"},
        {{"get", "data.bin", "plain/x.bin"}, 6, "xfr: cannot write to plain: not a directory\n"},
        {{"mget", "*.bin", "nodir"}, 6, "xfr: cannot write to nodir: no such file or directory\n"},
        {{"-e", "cd nowhere", server.host()}, 2, "only the server's URL may follow"},
        {{"chmod", "9x", "data.bin"}, 2, "chmod: the mode must be 1 to 4 octal digits"},
    };
    for (const FailureCase& failure : cases) {
        const ClientRun run = xfr(failure.arguments);
        EXPECT_EQ(run.status, failure.status) << describe(run);
        EXPECT_TRUE(contains(run.err, failure.message)) << "expected: " << failure.message << "\n" << describe(run);
    }
    // A refused download leaves the local file as it was.
    EXPECT_EQ(readFile(local.file("keep.bin")), "keep");
    EXPECT_FALSE(std::filesystem::exists(local.file("missing.bin")));
}

INSTANTIATE_TEST_SUITE_P(Pyftpdlib, ClientOnPyftpdlib, ::testing::Values(ServerKind::Pyftpdlib), ServerCaseName());

// A port on 127.0.0.1 that nothing listens on: bound once, then closed.
uint16_t closedPort() {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "no port to probe";
    }
    close(probe);
    return ntohs(address.sin_port);
}

TEST(Client, TlsOptionsProtectTheSessionAndCheckTheCertificate) {
    if (!xfr::tlsBuilt()) GTEST_SKIP() << "built without TLS";
    RealServer server(ServerKind::Vsftpd, ServerTls{ServerTls::Mode::Explicit});
    XFR_REQUIRE_SERVER(server);
    TempDir local;
    const std::map<std::string, std::string> variables = serverVariables(server);
    const std::string bytes = randomBytes(100000, 4);
    writeFile(local.file("up.bin"), bytes);
    const std::string log = local.file("xfr.log");
    const std::string ca = TestCertificates::get().caFile();
    ClientRun run = runClient({"--timeout", "5", "--tls", "--cacert", ca, "--log", log, "put", "up.bin"}, variables,
                              local.path());
    ASSERT_EQ(run.status, 0) << describe(run) << readFile(log);
    run = runClient({"--timeout", "5", "--tls", "--cacert", ca, "--active", "get", "up.bin", "down.bin"}, variables,
                    local.path());
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(readFile(local.file("down.bin")) == bytes) << describe(run);
    EXPECT_TRUE(contains(readFile(log), "TLS established (TLSv1.")) << readFile(log);

    // The test CA is in no system store: refused, unless told not to check.
    run = runClient({"--timeout", "5", "--tls", "pwd"}, variables, local.path());
    EXPECT_EQ(run.status, 3) << describe(run);  // the connect failed
    EXPECT_TRUE(contains(run.err, "(error " + std::to_string(XFR_TLS_UNTRUSTED) + ")")) << describe(run);
    run = runClient({"--timeout", "5", "--tls", "--insecure", "pwd"}, variables, local.path());
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.err, "warning: --insecure")) << describe(run);
    // An ftps:// URL is implicit TLS: this server speaks explicit TLS only.
    run = runClient({"--timeout", "5", "--cacert", ca, "ls", "ftps://127.0.0.1:" + std::to_string(server.port()) + "/"},
                    {{"XFR_USER", server.user()}, {"XFR_PASSWORD", server.password()}}, local.path());
    EXPECT_NE(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.err, "(error -")) << describe(run);
    // Without TLS the server refuses the login in the clear.
    run = runClient({"--timeout", "5", "pwd"}, variables, local.path());
    EXPECT_EQ(run.status, 4) << describe(run);  // the login was refused
}

TEST(Client, FtpsUrlIsImplicitTls) {
    if (!xfr::tlsBuilt()) GTEST_SKIP() << "built without TLS";
    RealServer server(ServerKind::Vsftpd, ServerTls{ServerTls::Mode::Implicit});
    XFR_REQUIRE_SERVER(server);
    TempDir local;
    ASSERT_TRUE(server.writeFile("in-tls.txt", "x"));
    const std::string url = "ftps://127.0.0.1:" + std::to_string(server.port()) + "/";
    const std::string log = local.file("xfr.log");
    const ClientRun run = runClient({"--timeout", "5", "--cacert", TestCertificates::get().caFile(), "--log", log,
                                     "-1", "ls", url},
                                    {{"XFR_USER", server.user()}, {"XFR_PASSWORD", server.password()}}, local.path());
    ASSERT_EQ(run.status, 0) << describe(run) << readFile(log);
    EXPECT_TRUE(contains(run.out, "in-tls.txt")) << describe(run);
    EXPECT_TRUE(contains(readFile(log), "TLS established (")) << readFile(log);
    EXPECT_FALSE(contains(readFile(log), "AUTH TLS")) << readFile(log);
}

// --tls-implicit is the ftps:// of a plain address; --tls-try protects the
// session where the server offers TLS and goes on in the clear where not.
TEST(Client, TlsImplicitAndTlsTryOptions) {
    if (!xfr::tlsBuilt()) GTEST_SKIP() << "built without TLS";
    TempDir local;
    const std::string ca = TestCertificates::get().caFile();
    const std::string log = local.file("xfr.log");
    const auto variablesOf = [](const RealServer& server) {
        std::map<std::string, std::string> variables = serverVariables(server);
        variables["HOME"] = "/nonexistent";
        return variables;
    };
    {
        RealServer implicit(ServerKind::Vsftpd, ServerTls{ServerTls::Mode::Implicit});
        XFR_REQUIRE_SERVER(implicit);
        ASSERT_TRUE(implicit.writeFile("in-tls.txt", "x"));
        const ClientRun run = runClient({"--timeout", "5", "--tls-implicit", "--cacert", ca, "--log", log, "-1", "ls"},
                                        variablesOf(implicit), local.path());
        ASSERT_EQ(run.status, 0) << describe(run) << readFile(log);
        EXPECT_TRUE(contains(run.out, "in-tls.txt")) << describe(run);
        EXPECT_TRUE(contains(readFile(log), "TLS established (")) << readFile(log);
    }
    {
        RealServer offered(ServerKind::Vsftpd, ServerTls{ServerTls::Mode::Explicit});
        XFR_REQUIRE_SERVER(offered);
        std::filesystem::remove(log);
        const ClientRun run = runClient({"--timeout", "5", "--tls-try", "--cacert", ca, "--log", log, "pwd"},
                                        variablesOf(offered), local.path());
        ASSERT_EQ(run.status, 0) << describe(run) << readFile(log);
        EXPECT_TRUE(contains(readFile(log), "TLS established (")) << readFile(log);
    }
    {
        RealServer plain(ServerKind::Pyftpdlib);
        XFR_REQUIRE_SERVER(plain);
        std::filesystem::remove(log);
        const ClientRun run = runClient({"--timeout", "5", "--tls-try", "--cacert", ca, "--log", log, "pwd"},
                                        variablesOf(plain), local.path());
        ASSERT_EQ(run.status, 0) << describe(run) << readFile(log);
        EXPECT_TRUE(contains(readFile(log), "AUTH TLS")) << readFile(log);
        EXPECT_FALSE(contains(readFile(log), "TLS established")) << readFile(log);
    }
}

TEST(Client, RefusedPortGivesAClearMessage) {
    TempDir local;
    const std::string port = std::to_string(closedPort());
    const ClientRun run = runClient({"--timeout", "2", "-H", "127.0.0.1:" + port, "-u", "u", "-p", "p", "ls"},
                                    {{"HOME", local.path()}}, local.path());
    EXPECT_EQ(run.status, 3) << describe(run);
    EXPECT_EQ(run.err, "xfr: connect to 127.0.0.1:" + port + ": Connection refused by remote host. (error " +
                           std::to_string(XFR_CONNECTION_REFUSED) + ")\n")
        << describe(run);
    EXPECT_EQ(run.out, "") << describe(run);
}

// A listener whose backlog is full: the kernel drops the client's SYN, so
// that its connect never completes; and a server that accepts and never
// greets. Either way the run ends at the connect time-out.
TEST(Client, ConnectTimeOutEndsTheRunWhateverTheServerDoes) {
    TempDir local;
    const FullBacklogListener full;
    ASSERT_NE(full.port(), 0);
    const uint16_t port = full.port();
    ScriptedServer silent({Silence()});

    // The last run with -P 4: the further channels wait for the first's
    // login, so that the run ends at its time-out all the same.
    for (const auto& [target, parallel] :
         std::vector<std::pair<uint16_t, const char*>>{{port, "1"}, {silent.port(), "1"}, {port, "4"}}) {
        ClientInput input;
        input.limitMs = 20000;
        const ClientRun run = runClient({"--connect-timeout", "2", "-P", parallel, "-H",
                                         "127.0.0.1:" + std::to_string(target), "-u", "u", "-p", "p", "ls"},
                                        {{"HOME", local.path()}}, local.path(), input);
        EXPECT_EQ(run.status, 3) << describe(run);
        EXPECT_TRUE(contains(run.err, "no session within 2 s")) << describe(run);
        EXPECT_LT(run.seconds, 3.0) << describe(run);
    }
}

TEST(Client, UsageErrorsExitWithTwo) {
    TempDir local;
    const std::vector<FailureCase> cases = {
        {{}, 2, "no command given"},
        {{"-H", "127.0.0.1", "frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"-H", "127.0.0.1", "get"}, 2, "wrong number of arguments for get"},
        {{"-H", "127.0.0.1", "size", "a", "b"}, 2, "wrong number of arguments for size"},
        {{"-H", "127.0.0.1", "get", "-x", "a"}, 2, "unknown option '-x' for get"},
        {{"-H", "127.0.0.1", "put", "-"}, 2, "put - needs the server file's name"},
        {{"-H", "127.0.0.1", "mget", "-P", "33", "*"}, 2, "-P must be a number from 1 to 32"},
        {{"-H", "127.0.0.1", "--port", "70000", "ls"}, 2, "--port must be a number from 1 to 65535"},
        {{"-H", "127.0.0.1:99999", "ls"}, 2, "the port must be a number from 1 to 65535"},
        {{"-H", "127.0.0.1", "--limit-rate", "fast", "ls"}, 2, "--limit-rate must be"},
        {{"-H", "127.0.0.1", "--bogus", "ls"}, 2, "unknown option"},
        {{"-H", "127.0.0.1", "-e", "ls\nfrob"}, 2, "line 2: unknown command 'frob'"},
        {{"-H", "127.0.0.1", "-e", "put 'x"}, 2, "-e: line 1: unclosed '"},
        {{"-e", "ls", "ftp://h/", "more"}, 2, "only the server's URL may follow"},
        {{"ftp://127.0.0.1/"}, 2, "a URL alone needs commands"},
        {{"get", "ftp://127.0.0.1:0/x"}, 2, "the port must be a number"},
        {{"-f", "/nonexistent/script"}, 2, "cannot read the script /nonexistent/script"},
        {{"ls"}, 2, "no server given"},
    };
    for (const FailureCase& failure : cases) {
        const ClientRun run = runClient(failure.arguments, {{"HOME", local.path()}}, local.path());
        EXPECT_EQ(run.status, failure.status) << describe(run);
        EXPECT_TRUE(contains(run.err, failure.message)) << "expected: " << failure.message << "\n" << describe(run);
    }
    const ClientRun help = runClient({"--help"}, {}, local.path());
    EXPECT_EQ(help.status, 0) << describe(help);
    EXPECT_TRUE(contains(help.out, "mirror [-R] [-P N] [--only-newer] [--dry-run] [--preserve|--no-preserve]\n"
                                        "         SOURCE [TARGET]")) << describe(help);
    EXPECT_TRUE(contains(help.out, "4 login refused")) << describe(help);
    const ClientRun version = runClient({"--version"}, {}, local.path());
    EXPECT_EQ(version.status, 0) << describe(version);
    EXPECT_EQ(version.out, "xfr on XFR32 3.2.0 build 5\n") << describe(version);
}

// Output and exit status of a shell command line.
std::pair<std::string, int> shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {"", -1};
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    const int status = pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The manual page is written from docs/client.md at build time: it must
// render without warnings and name every option that --help names.
TEST(ClientDocs, ManualPageRendersAndNamesEveryOption) {
    const std::string page = XFR_BINARY_DIR "/client/xfr.1";
    if (!std::filesystem::exists(page)) GTEST_SKIP() << "no xfr.1: the build found no Python 3";
    if (shell("command -v man groff >/dev/null 2>&1").second != 0) GTEST_SKIP() << "man or groff is not installed";
    const auto [warnings, groffStatus] = shell("groff -man -ww -z '" + page + "' 2>&1");
    EXPECT_EQ(groffStatus, 0);
    EXPECT_EQ(warnings, "");
    const auto [text, manStatus] = shell("MANWIDTH=100 man -l '" + page + "' 2>&1 | col -b");
    ASSERT_EQ(manStatus, 0) << text;
    for (const char* part : {"NAME", "xfr - command-line FTP client on the XFR32 library", "COMMANDS", "OPTIONS",
                             "ERRORS AND EXIT STATUS", "get [-c] REMOTE [LOCAL]", "130    interrupted with Ctrl-C"}) {
        EXPECT_TRUE(contains(text, part)) << part << "\n" << text;
    }
    TempDir local;
    const ClientRun help = runClient({"--help"}, {}, local.path());
    const std::regex option("--[a-z][a-z-]+");
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE(contains(text, it->str())) << it->str() << " is in --help but not in the manual page";
    }
}

}  // namespace
