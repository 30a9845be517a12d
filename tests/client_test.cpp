// The xfr command-line client, run as a child process against real servers
// on 127.0.0.1: the main subcommands, batch transfers, the step-driven
// progress line, and the messages and exit codes of failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/library_test_support.h"
#include "net/tls.h"
#include "support/real_servers.h"

// Runs the xfr program as a separate process and judges it by its exit status, its two outputs and
// the files it leaves behind. runClient starts one process, drains both outputs while it runs and
// returns a ClientRun; the tests check that record and hand it to describe when an expectation
// fails. ClientSession adds a server and a temporary local directory, while the plain Client tests
// set up what they need themselves. Each run is a new process with a new login, so what passes
// from one run to the next is files on the server or in the local directory, not session state.
extern char** environ;

using namespace xfrtest;
using namespace xfr::test;

namespace {

// The child changes directory before it executes this path, so XFR_BINARY_DIR has to be absolute;
// a relative one would be looked up from the test's temporary directory. It must also be a string
// literal, as it is joined to the next one at compile time.
const std::string kClient = XFR_BINARY_DIR "/examples/xfr";
// This has to stay above the longest run a test can expect. The throttled download in the Ctrl-C
// test would take about 20 s if the interrupt had no effect, and should then fail on its own
// checks, not by being killed here.
constexpr int kRunLimitMs = 60000;

// A status of -1 keeps a run that was killed, ended by a signal or not started apart from the exit
// codes, which are 0 to 255. The outputs hold whatever was read up to the end, even for a killed
// run.
struct ClientRun {
    std::vector<std::string> arguments;
    int status = -1;  // exit status; -1 when killed or not started
    std::string out;
    std::string err;
};

// "xfr ARGS" with its exit status and both outputs, for failure messages.
std::string describe(const ClientRun& run) {
    std::string text = "xfr";
    for (const std::string& argument : run.arguments) text += " '" + argument + "'";
    return text + "\nexit status: " + std::to_string(run.status) + "\nstdout:\n" + run.out +
           "\nstderr:\n" + run.err;
}

// Runs the client in `directory` with `variables` added to a copy of the
// environment that holds no XFR_ variable of its own; stdin is /dev/null.
// The child is killed once it has run for kRunLimitMs. With `interruptWhen`
// it gets SIGINT (Ctrl-C) as soon as that returns true (asked every 20 ms).
ClientRun runClient(const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& variables, const std::string& directory,
                    const std::function<bool()>& interruptWhen = nullptr) {
    // The record starts with status -1 and empty outputs, so the early returns below give a result
    // that fails a check for an exit code as well as recording a test failure.
    ClientRun run;
    run.arguments = arguments;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Variables that begin with XFR_ are dropped so that settings in the developer's shell
        // can't change a result. A stray XFR_HOST, for one, would hide the "no server given" error
        // that a test expects.
        if (std::strncmp(*entry, "XFR_", 4) != 0) environment.emplace_back(*entry);
    }
    for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
    std::vector<char*> argv{const_cast<char*>(kClient.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The pointers refer into the strings of `environment`, so that vector must be complete before
    // this loop; a later push_back could move the strings and leave the pointers dangling. Both
    // arrays are built before fork, which leaves the child with plain system calls and no
    // allocation.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return run;
    }
    const pid_t child = fork();
    if (child == 0) {
        const int input = open("/dev/null", O_RDONLY);
        dup2(input, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        // Exit codes 126 and 127 follow the shell's convention and reach the test as run.status:
        // 126 means the directory could not be entered, 127 that the client could not be executed.
        // _exit leaves without running the test program's exit handlers or flushing its copied
        // buffers a second time.
        if (chdir(directory.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent must give up its write ends. While it held one, reading that pipe would not reach
    // end of file after the child exits, and the loop below would run until the deadline.
    close(outPipe[1]);
    close(errPipe[1]);
    if (child < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        ADD_FAILURE() << "fork failed";
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
    // Without a predicate the interrupt counts as already sent. The loop then doesn't call an
    // empty function, and poll can sleep for the whole time left instead of waking every 20 ms.
    bool interrupted = !interruptWhen;
    pollfd streams[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* texts[2] = {&run.out, &run.err};
    int openStreams = 2;
    bool killed = false;
    // Both pipes are read in the same loop because a child that fills one pipe blocks until
    // someone reads it. Reading stdout to its end first could hang on a client that writes a lot
    // to stderr.
    while (openStreams > 0) {
        if (!interrupted && interruptWhen()) {
            // The child has not been waited for yet, so its process id can't have been given to
            // another process, even if it has just exited. The flag makes this a single SIGINT.
            kill(child, SIGINT);
            interrupted = true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(child, SIGKILL);
            killed = true;
            break;
        }
        const int wait = interrupted ? static_cast<int>(left.count()) : std::min<int>(20, static_cast<int>(left.count()));
        if (poll(streams, 2, wait) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // When the writer has closed an empty pipe, poll may report POLLHUP without POLLIN, so
            // both are tested; the read then returns 0 and the stream is closed. A closed stream
            // has descriptor -1, which poll ignores.
            if (streams[i].fd < 0 || (streams[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            char buffer[4096];
            const ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<size_t>(got));
            } else {
                close(streams[i].fd);
                streams[i].fd = -1;
                --openStreams;
            }
        }
    }
    // Streams still open here come from leaving the loop early. Closing them keeps a long test
    // program from losing descriptors with each such run.
    for (const pollfd& stream : streams) {
        if (stream.fd >= 0) close(stream.fd);
    }
    int status = 0;
    // The wait comes after the outputs are drained: waiting first could block on a child that is
    // itself blocked on a full pipe. It also reaps a killed child, so no zombie stays behind.
    waitpid(child, &status, 0);
    if (killed) {
        ADD_FAILURE() << "killed after " << kRunLimitMs << " ms: " << describe(run);
    } else if (WIFEXITED(status)) {
        // A child ended by a signal doesn't get here and keeps status -1. A status of 130 in the
        // Ctrl-C test therefore means that the client handled SIGINT and exited by itself.
        run.status = WEXITSTATUS(status);
    }
    return run;
}

// Bytes that no line-end conversion leaves as they are.
std::string sampleBytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned value = seed;
    for (char& byte : bytes) {
        // A linear congruential step with unsigned wrap-around, so the same size and seed give the
        // same bytes on each call. The lowest bit of such a sequence merely alternates, so the
        // byte is taken from bits 16 to 23. For seed 1 the first value is 1103527590; shifted by
        // 16 it is 16838, whose low byte is 198.
        value = value * 1103515245u + 12345u;
        byte = static_cast<char>(value >> 16);
    }
    return bytes;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A client session against one real server: the server's address and
// credentials in the environment, short waits, and a local directory.
class ClientSession : public ::testing::TestWithParam<ServerKind> {
protected:
    ClientSession() : server(GetParam()) {}

    std::map<std::string, std::string> environment() const {
        return {{"XFR_HOST", server.host()},
                {"XFR_PORT", std::to_string(server.port())},
                {"XFR_USER", server.user()},
                {"XFR_PASSWORD", server.password()}};
    }

    ClientRun xfr(std::vector<std::string> arguments, const std::string& directory = "") {
        // The timeout goes in front of the caller's arguments, so those can begin with options of
        // their own and still end in the command and its operands. An empty `directory` means the
        // session's local directory.
        arguments.insert(arguments.begin(), {"--timeout", "5"});
        return runClient(arguments, environment(), directory.empty() ? local.path() : directory);
    }

    RealServer server;
    TempDir local;
};

// Gives each parameterized test the server's name as its suffix, where GoogleTest would otherwise
// use an index.
std::string serverCaseName(const ::testing::TestParamInfo<ServerKind>& info) { return serverName(info.param); }

// The steps depend on each other: the upload makes the data.bin that the listing, size, time and
// download steps use, and the last listing checks that both data.bin and sub are gone. An ASSERT
// on each exit status stops the test at the first broken step.
TEST_P(ClientSession, MainSubcommandsInOrder) {
    XFR_REQUIRE_SERVER(server);
    const std::string bytes = sampleBytes(200000, 1);
    writeFile(local.file("up.bin"), bytes);

    ClientRun run = xfr({"put", "up.bin", "data.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "200000 bytes")) << describe(run);
    std::string stored;
    ASSERT_TRUE(server.readFile("data.bin", stored));
    // Comparing inside EXPECT_TRUE keeps a failure from printing 200000 binary bytes; the message
    // gives the stored size instead.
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
    // Checks the shape of the whole output, not the time itself, since regex_match has to cover
    // the text from the first digit to the newline.
    EXPECT_TRUE(std::regex_match(run.out, std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\n)"))) << describe(run);

    run = xfr({"get", "data.bin", "down.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(readFile(local.file("down.bin")) == bytes) << describe(run);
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
    // The CWD sent by the run before ended with that run's session, so this one has to enter the
    // directory again with -C.
    run = xfr({"-C", "sub", "pwd"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "sub\n")) << describe(run);
    run = xfr({"rmdir", "sub"});
    ASSERT_EQ(run.status, 0) << describe(run);
    run = xfr({"rm", "data.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    run = xfr({"-1", "ls"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_FALSE(contains(run.out, "data.bin")) << describe(run);
    EXPECT_FALSE(contains(run.out, "sub")) << describe(run);
}

TEST_P(ClientSession, ActiveModeRoundTrip) {
    XFR_REQUIRE_SERVER(server);
    const std::string bytes = sampleBytes(70000, 2);
    writeFile(local.file("a.bin"), bytes);
    ClientRun run = xfr({"--active", "put", "a.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    // The download goes to a second name. Written back to a.bin, it would be compared with the
    // file the test itself created, and a transfer that did nothing would pass.
    run = xfr({"--active", "get", "a.bin", "b.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(readFile(local.file("b.bin")) == bytes) << describe(run);
    run = xfr({"--active", "ls"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "a.bin")) << describe(run);
}

TEST_P(ClientSession, BatchTransfersPickTheMatchingNames) {
    XFR_REQUIRE_SERVER(server);
    std::filesystem::create_directory(local.file("out"));
    writeFile(local.file("out/a.txt"), "alpha\n");
    writeFile(local.file("out/b.TXT"), "bravo\n");
    writeFile(local.file("out/c.log"), "charlie\n");

    // No shell is involved, so the asterisk reaches the client unexpanded and the client does the
    // matching. The server's copy is then looked up as a.txt, without the local out/ part.
    ClientRun run = xfr({"mput", "out/*.txt"});
    ASSERT_EQ(run.status, 0) << describe(run);
    std::string text;
    EXPECT_TRUE(server.readFile("a.txt", text) && text == "alpha\n") << describe(run);
    EXPECT_FALSE(server.readFile("b.TXT", text)) << "a case-sensitive pattern took b.TXT";
    run = xfr({"-i", "mput", "out/*.txt"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(server.readFile("b.TXT", text) && text == "bravo\n") << describe(run);
    EXPECT_FALSE(server.readFile("c.log", text)) << describe(run);

    std::filesystem::create_directory(local.file("in"));
    run = xfr({"-i", "mget", "*.txt", "in"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(readFile(local.file("in/a.txt")), "alpha\n") << describe(run);
    EXPECT_EQ(readFile(local.file("in/b.TXT")), "bravo\n") << describe(run);

    run = xfr({"mget", "*.none"});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_TRUE(contains(run.err, "no server file matches '*.none'")) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientSession, ::testing::ValuesIn(allServerKinds()), serverCaseName);

// The rest needs one server only.
class ClientOnPyftpdlib : public ClientSession {};

TEST_P(ClientOnPyftpdlib, ProgressLineComesFromTheByteCounter) {
    XFR_REQUIRE_SERVER(server);
    writeFile(local.file("big.bin"), sampleBytes(300000, 3));
    ClientRun run = xfr({"--progress", "put", "big.bin"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.out, "\rbig.bin")) << describe(run);
    EXPECT_TRUE(contains(run.out, "100% [")) << describe(run);
    // 300000 bytes divided by 1024 is 292.97, shown as 293.0 KiB; both figures agree once the
    // transfer is complete.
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
    // Removes the password from a copy of the environment, so the login in the first run can
    // succeed by the -p option alone. The second run uses the same copy without -p and thus has
    // neither source.
    variables.erase("XFR_PASSWORD");
    ClientRun run = runClient({"--timeout", "5", "--log", log, "-p", server.password(), "pwd"}, variables, local.path());
    ASSERT_EQ(run.status, 0) << describe(run);
    const std::string text = readFile(log);
    EXPECT_TRUE(contains(text, "*** xfrConnect\r\n")) << text;
    // The log is expected to show one asterisk for each character of the password. The next check
    // searches the whole log, so the password must not turn up on any other line either.
    EXPECT_TRUE(contains(text, "S: PASS " + std::string(server.password().size(), '*') + "\r\n")) << text;
    EXPECT_FALSE(contains(text, server.password())) << text;

    // No password anywhere and no terminal to ask on.
    run = runClient({"--timeout", "5", "pwd"}, variables, local.path());
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_TRUE(contains(run.err, "no password")) << describe(run);
}

TEST_P(ClientOnPyftpdlib, CtrlCAbortsTheTransferAndEndsTheSession) {
    XFR_REQUIRE_SERVER(server);
    ASSERT_TRUE(server.writeFile("slow.bin", sampleBytes(2000000, 4)));
    // At 100 KiB a second the download needs some 20 s; Ctrl-C comes once
    // the first bytes are in the local file.
    const std::string partial = local.file("slow.bin");
    const ClientRun run = runClient({"--timeout", "5", "--limit-rate", "100K", "get", "slow.bin"}, environment(),
                                    local.path(), [&partial] {
                                        std::error_code error;
                                        // The error_code form reports a file that doesn't exist
                                        // yet as an error instead of throwing, so the predicate
                                        // simply stays false until the client has created the file
                                        // and written to it.
                                        const auto size = std::filesystem::file_size(partial, error);
                                        return !error && size > 0;
                                    });
    // 130 is 128 plus 2, the number of SIGINT, as shells report an interrupted command.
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

// One row of a table of failing commands. The message is searched for within stderr, so a row can
// give just the part that matters.
struct FailureCase {
    std::vector<std::string> arguments;
    std::string message;
};

TEST_P(ClientOnPyftpdlib, ServerRefusalsPrintTheLibraryTextAndTheReply) {
    XFR_REQUIRE_SERVER(server);
    const std::vector<FailureCase> cases = {
        {{"get", "missing.bin"}, "get missing.bin: FTP server returned error. 550"},
        {{"rm", "missing.bin"}, "rm missing.bin: FTP server returned error. 550"},
        {{"size", "missing.bin"}, "size missing.bin: FTP server returned error. 550"},
        {{"rmdir", "missing"}, "rmdir missing: FTP server returned error. 550"},
        {{"-u", "nobody", "-p", "wrong", "ls"}, "FTP server returned error. 530"},
        {{"put", "missing.bin"}, "put missing.bin: Cannot open file. (error -28)"},
    };
    // The rows share one local directory and their order matters: had the first one, the failed
    // get, left an empty missing.bin behind, the put in the last row would find a file to open.
    // The check after the loop looks for such a leftover directly.
    for (const FailureCase& failure : cases) {
        const ClientRun run = xfr(failure.arguments);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_TRUE(contains(run.err, failure.message)) << "expected: " << failure.message << "\n" << describe(run);
    }
    EXPECT_FALSE(std::filesystem::exists(local.file("missing.bin")));
}

// The derived fixture is a test suite of its own, which lets these tests run with a single server
// while the ClientSession tests run with the whole list.
INSTANTIATE_TEST_SUITE_P(Pyftpdlib, ClientOnPyftpdlib, ::testing::Values(ServerKind::Pyftpdlib), serverCaseName);

// A port on 127.0.0.1 that nothing listens on: bound once, then closed.
uint16_t closedPort() {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address is bound with port 0, which lets the system choose a free port; getsockname then
    // reads back which one it was, in network byte order.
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
    const std::map<std::string, std::string> variables = {{"XFR_HOST", server.host()},
                                                         {"XFR_PORT", std::to_string(server.port())},
                                                         {"XFR_USER", server.user()},
                                                         {"XFR_PASSWORD", server.password()}};
    const std::string bytes = sampleBytes(100000, 4);
    writeFile(local.file("up.bin"), bytes);
    const std::string log = local.file("xfr.log");
    const std::string ca = TestCertificates::get().caFile();
    ClientRun run = runClient({"--timeout", "5", "--tls", "--cacert", ca, "--log", log, "put", "up.bin"}, variables,
                              local.path());
    ASSERT_EQ(run.status, 0) << describe(run);
    run = runClient({"--timeout", "5", "--tls", "--cacert", ca, "--active", "get", "up.bin", "down.bin"}, variables,
                    local.path());
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(readFile(local.file("down.bin")) == bytes) << describe(run);
    // The put was the run given --log, so this line comes from it. The text stops after "TLSv1."
    // and so accepts TLS 1.2 and 1.3 alike.
    EXPECT_TRUE(contains(readFile(log), "TLS established (TLSv1.")) << readFile(log);

    // The test CA is in no system store: refused, unless told not to check.
    run = runClient({"--timeout", "5", "--tls", "pwd"}, variables, local.path());
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_TRUE(contains(run.err, "(error " + std::to_string(XFR_TLS_UNTRUSTED) + ")")) << describe(run);
    run = runClient({"--timeout", "5", "--tls", "--insecure", "pwd"}, variables, local.path());
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(contains(run.err, "warning: --insecure")) << describe(run);
    // Without TLS the server refuses the login in the clear.
    run = runClient({"--timeout", "5", "pwd"}, variables, local.path());
    EXPECT_EQ(run.status, 1) << describe(run);
}

TEST(Client, RefusedPortGivesAClearMessage) {
    TempDir local;
    const std::string port = std::to_string(closedPort());
    const ClientRun run = runClient({"--timeout", "2", "-H", "127.0.0.1", "-P", port, "-u", "u", "-p", "p", "ls"}, {},
                              local.path());
    EXPECT_EQ(run.status, 1) << describe(run);
    // The whole of stderr is compared, so an extra line or a change in the wording fails the test.
    // Host, port, user and password all come from options here, as the variables are empty.
    EXPECT_EQ(run.err, "xfr: connect to 127.0.0.1:" + port + ": Connection refused by remote host. (error " +
                           std::to_string(XFR_CONNECTION_REFUSED) + ")\n")
        << describe(run);
    EXPECT_EQ(run.out, "") << describe(run);
}

// Status 2 marks a command line the client rejects, where the failures of a session above give 1.
// Most rows name a host so that the missing server isn't the error reported; the row with a bare
// ls tests just that one.
TEST(Client, UsageErrorsExitWithTwo) {
    TempDir local;
    const std::vector<FailureCase> cases = {
        {{}, "no command given"},
        {{"-H", "127.0.0.1", "frobnicate"}, "unknown command 'frobnicate'"},
        {{"-H", "127.0.0.1", "get"}, "wrong number of arguments for get"},
        {{"-H", "127.0.0.1", "size", "a", "b"}, "wrong number of arguments for size"},
        {{"-H", "127.0.0.1", "-P", "70000", "ls"}, "--port must be a number from 1 to 65535"},
        {{"-H", "127.0.0.1", "--limit-rate", "fast", "ls"}, "--limit-rate must be"},
        {{"-H", "127.0.0.1", "--bogus", "ls"}, "unknown option"},
        {{"ls"}, "no server given"},
    };
    for (const FailureCase& failure : cases) {
        const ClientRun run = runClient(failure.arguments, {}, local.path());
        EXPECT_EQ(run.status, 2) << describe(run);
        EXPECT_TRUE(contains(run.err, failure.message)) << "expected: " << failure.message << "\n" << describe(run);
    }
    const ClientRun help = runClient({"--help"}, {}, local.path());
    EXPECT_EQ(help.status, 0) << describe(help);
    EXPECT_TRUE(contains(help.out, "mput PATTERN")) << describe(help);
    const ClientRun version = runClient({"--version"}, {}, local.path());
    EXPECT_EQ(version.status, 0) << describe(version);
    EXPECT_EQ(version.out, "xfr on XFR32 3.2.0 build 5\n") << describe(version);
}

}  // namespace
