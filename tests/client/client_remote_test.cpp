// The xfr client run as a child process where the server is remote in
// every sense: a URL's scheme, user and password beside -H, the further
// channels of -P against a server that limits the sessions of one address,
// server text that would drive the terminal, and a protected download that
// the server cut short.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_runner.h"
#include "net/tls.h"
#include "support/library_test_support.h"
#include "support/real_servers.h"
#include "support/scripted_server.h"

using namespace xfrtest;
using namespace xfr::test;
namespace fs = std::filesystem;

namespace {

// The client against a scripted server as bob with the password secret.
class ClientAgainstScript : public ::testing::Test {
protected:
    ClientRun xfr(const ScriptedServer& server, std::vector<std::string> arguments) {
        std::vector<std::string> all{"--timeout", "5", "-H", "127.0.0.1:" + std::to_string(server.port())};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return runClient(all, {{"HOME", local.path()}}, local.path());
    }
    static std::vector<Step> login() {
        return joinSteps({greetAndLogin(), {Expect("TYPE I"), Send("200 binary\r\n")}});
    }
    static std::vector<Step> quit() { return {Expect("QUIT"), Send("221 bye\r\n")}; }
    std::string port(const ScriptedServer& server) const { return std::to_string(server.port()); }

    TempDir local;
};

// ---- a URL beside -H ------------------------------------------------------------

// A capture showed the password of an ftps:// URL go out in the clear when
// -H named the server: the scheme was never read.
TEST_F(ClientAgainstScript, FtpsUrlBesideHostOptionNeverLogsInInTheClear) {
    for (const std::string& url : {std::string("ftps://bob:secret@127.0.0.1/a.txt"),
                                   std::string("FTPS://bob@127.0.0.1/a.txt")}) {
        ScriptedServer server({Send("220 plain ready\r\n"), ExpectAny(), Delay(300)}, 2000);
        const ClientRun run = xfr(server, {"-p", "secret", "get", url});
        EXPECT_TRUE(run.status == 3 || run.status == 1) << describe(run);  // 1: a library without TLS
        server.waitFinished(3000);
        const std::string sent = server.receivedBytes();
        EXPECT_EQ(sent.find("USER"), std::string::npos) << quotedBytes(sent);
        EXPECT_EQ(sent.find("PASS"), std::string::npos) << quotedBytes(sent);
        EXPECT_EQ(sent.find("secret"), std::string::npos) << quotedBytes(sent);
    }
}

TEST_F(ClientAgainstScript, UrlUserAndPasswordApplyBesideHostOption) {
    // The URL without a port stands for the port of -H.
    ScriptedServer server(joinSteps({login(), {Expect("SIZE pub/a.txt"), Send("213 42\r\n")}, quit()}));
    ClientRun run = xfr(server, {"size", "ftp://bob:secret@127.0.0.1/pub/a.txt"});
    EXPECT_EQ(run.status, 0) << describe(run) << server.report();
    EXPECT_EQ(run.out, "42\n") << describe(run);

    // The host of -H and that of the URL differ: nothing is sent.
    ScriptedServer unused({Silence()});
    run = xfr(unused, {"size", "ftp://bob:secret@192.0.2.1/a.txt"});
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_TRUE(contains(run.err, "-H names 127.0.0.1, but 'ftp://bob:***@192.0.2.1/a.txt' names 192.0.2.1"))
        << describe(run);
    EXPECT_FALSE(contains(run.err, "secret")) << describe(run);
    run = xfr(unused, {"--tls-try", "size", "ftps://bob@127.0.0.1/a.txt"});
    EXPECT_EQ(run.status, 2) << describe(run);
    EXPECT_TRUE(unused.received().empty()) << unused.report();
}

// A script's URL is checked when its command runs: an ftps:// URL in a
// session in the clear is refused, not sent over it.
TEST_F(ClientAgainstScript, FtpsUrlInAScriptOfASessionInTheClearIsRefused) {
    ScriptedServer server(joinSteps({login(), {Expect("SIZE a.txt"), Send("213 7\r\n")}, quit()}));
    const ClientRun run = xfr(server, {"-u", "bob", "-p", "secret", "-e",
                                       "-size ftps://127.0.0.1:" + port(server) + "/b.txt; size a.txt"});
    EXPECT_EQ(run.status, 0) << describe(run) << server.report();
    EXPECT_TRUE(contains(run.err, "asks for TLS from the first byte, and this session is in the clear"))
        << describe(run);
    EXPECT_EQ(run.out, "7\n") << describe(run);
}

// ---- server text on the terminal ------------------------------------------------

TEST_F(ClientAgainstScript, RepliesReachTheTerminalEscaped) {
    ScriptedServer server(joinSteps({login(),
                                     {Expect("SIZE x"), Send("550 \x1b]0;owned\x07\x1b[2J gone\r\n"),
                                      Expect("MDTM x"), Send("550 t\xC3\xBCr\x7f \x1b[1A\r\n")},
                                     quit()}));
    const ClientRun run = xfr(server, {"-u", "bob", "-p", "secret", "-e", "-size x; mtime x"});
    EXPECT_EQ(run.status, 5) << describe(run) << server.report();
    EXPECT_TRUE(contains(run.err, "xfr: size x: server said: 550 \\x1b]0;owned\\x07\\x1b[2J gone [")) << run.err;
    EXPECT_TRUE(contains(run.err, "xfr: mtime x: server said: 550 t\xC3\xBCr\\x7f \\x1b[1A [")) << run.err;
    for (const char control : {'\x1b', '\x07', '\x7f', '\r'}) {
        EXPECT_EQ(run.err.find(control), std::string::npos) << quotedBytes(run.err);
    }
}

TEST_F(ClientAgainstScript, MirrorsUnsafeNameWarningIsEscaped) {
    ScriptedServer server(joinSteps({login(),
                                     {Expect("PWD"), Send("257 \"/\" is here\r\n"), Expect("CWD /pub"),
                                      Send("250 ok\r\n"), Expect("PASV"), PassiveReply(), Expect("LIST"),
                                      Send("150 list\r\n"),
                                      DataSend({"01-02-24  10:31AM                 5 \x1b]0;t\x07\x1b[2Jx\rname\r\n"}),
                                      DataClose(), Send("226 done\r\n"), Expect("CWD /"), Send("250 ok\r\n")},
                                     quit()}));
    const ClientRun run = xfr(server, {"-u", "bob", "-p", "secret", "--no-progress", "mirror", "pub"});
    EXPECT_EQ(run.status, 0) << describe(run) << server.report();
    EXPECT_TRUE(contains(run.err, "skipping the unsafe name '\\x1b]0;t\\x07\\x1b[2Jx' in /pub"))
        << quotedBytes(run.err);
    for (const char control : {'\x1b', '\x07', '\r'}) {
        EXPECT_EQ(run.err.find(control), std::string::npos) << quotedBytes(run.err);
    }
}

// The listing's text goes into the buffer that held LIST's argument: one
// shorter than the argument is not followed by what is left of it.
TEST_F(ClientAgainstScript, ListingShorterThanItsArgumentEndsAtItsOwnEnd) {
    ScriptedServer server(joinSteps({login(),
                                     {Expect("PASV"), PassiveReply(), Expect("LIST a-rather-long-directory-name"),
                                      Send("150 list\r\n"), DataSend({"x\r\n"}), DataClose(), Send("226 done\r\n")},
                                     quit()}));
    const ClientRun run = xfr(server, {"-u", "bob", "-p", "secret", "ls", "a-rather-long-directory-name"});
    EXPECT_EQ(run.status, 0) << describe(run) << server.report();
    EXPECT_TRUE(run.out == "x\n") << quotedBytes(run.out);
}

// ---- -P for the whole run under a limit of sessions per address ---------------

TEST(ClientParallel, RunOptionGoesOnWithTheChannelsTheServerLetIn) {
    RealServer server(ServerKind::Vsftpd, ServerTls{}, "max_per_ip=2\n");
    XFR_REQUIRE_SERVER(server);
    TempDir local;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 12; ++i) {
        const std::string name = (i < 6 ? "a" : "b") + std::to_string(i) + ".bin";
        files[name] = randomBytes(30000 + static_cast<size_t>(i) * 100, 40 + static_cast<unsigned>(i));
        ASSERT_TRUE(server.writeFile(name, files[name]));
    }
    std::map<std::string, std::string> variables = serverVariables(server);
    variables["HOME"] = local.path();

    // The main channel used to lose the race for the two sessions to the
    // further ones, and the run ended with 3, nothing moved.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string into = "in" + std::to_string(round);
        fs::create_directory(local.file(into));
        const ClientRun run =
            runClient({"--timeout", "5", "--no-progress", "-P", "8", "mget", "*.bin", into}, variables, local.path());
        ASSERT_EQ(run.status, 0) << describe(run);
        for (const auto& [name, bytes] : files) {
            EXPECT_TRUE(readFile(local.file(into + "/" + name)) == bytes) << name << "\n" << describe(run);
        }
        // Of the seven further channels the server let one in.
        EXPECT_TRUE(contains(run.err, "xfr: warning: channels ")) << describe(run);
        EXPECT_TRUE(contains(run.err, " left out: connect to 127.0.0.1:" + std::to_string(server.port())))
            << describe(run);
        EXPECT_TRUE(contains(run.err, "421")) << describe(run);
        // The sessions of this run end before the next begins, and vsftpd
        // counts a session until its process has gone.
        usleep(300 * 1000);
    }

    // Two batches in one run: the channels refused for the first are not
    // asked again for the second.
    fs::create_directory(local.file("twice"));
    const ClientRun run = runClient({"--timeout", "5", "-q", "-P", "8", "-e", "mget a*.bin twice; mget b*.bin twice"},
                                    variables, local.path());
    ASSERT_EQ(run.status, 0) << describe(run);
    for (const auto& [name, bytes] : files) EXPECT_TRUE(readFile(local.file("twice/" + name)) == bytes) << name;
    size_t warnings = 0;
    for (size_t at = run.err.find("left out"); at != std::string::npos; at = run.err.find("left out", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << describe(run);
}

// ---- a protected download cut short ----------------------------------------------

// A server with TLS on the control and the data connection, played by
// Python's ssl module: RETR sends `cut` bytes of `size`, then closes the data
// connection without close_notify, and 226 follows as if all went well.
const char kCuttingPeer[] = R"(
import socket, ssl, sys
cert, key, size, cut = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.create_server(("127.0.0.1", 0))
listener.settimeout(10)
print(listener.getsockname()[1], flush=True)
control, _ = listener.accept()
control.settimeout(10)

def line(connection):
    text = b""
    while not text.endswith(b"\n"):
        byte = connection.recv(1)
        if not byte:
            return None
        text += byte
    return text.strip().decode("latin-1")

control.sendall(b"220 ready\r\n")
if line(control) != "AUTH TLS":
    sys.exit(1)
control.sendall(b"234 go ahead\r\n")
control = context.wrap_socket(control, server_side=True)
data_listener = None
replies = {"USER": "331 password", "PASS": "230 in", "PBSZ": "200 ok", "PROT": "200 ok", "TYPE": "200 ok"}
while True:
    command = line(control)
    if command is None:
        break
    verb = command.split(" ")[0].upper()
    if verb == "PASV":
        data_listener = socket.create_server(("127.0.0.1", 0))
        data_listener.settimeout(10)
        port = data_listener.getsockname()[1]
        control.sendall(("227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (port >> 8, port & 255)).encode())
    elif verb == "RETR":
        control.sendall(b"150 here it comes\r\n")
        data, _ = data_listener.accept()
        data.settimeout(10)
        data = context.wrap_socket(data, server_side=True)
        data.sendall(bytes(i % 251 for i in range(size))[:cut])
        data.close()  # no unwrap: no close_notify
        control.sendall(b"226 done\r\n")
    elif verb == "QUIT":
        control.sendall(b"221 bye\r\n")
        break
    else:
        control.sendall((replies.get(verb, "502 not here") + "\r\n").encode())
)";

TEST(ClientTls, DownloadCutWithoutCloseNotifyNamesItsCause) {
    if (!xfr::tlsBuilt()) GTEST_SKIP() << "built without TLS";
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3 to play the server";
    const TestCertificates& certificates = TestCertificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.why();
    TempDir local;
    writeFile(local.file("peer.py"), kCuttingPeer);
    const std::string command = "/usr/bin/python3 -I " + local.file("peer.py") + " " + certificates.cert("server") +
                                " " + certificates.key("server") + " 300000 120000";
    std::FILE* peer = ::popen(command.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    char portLine[32] = {};
    const bool started = std::fgets(portLine, sizeof portLine, peer) != nullptr && std::atoi(portLine) > 0;
    ClientRun run;
    if (started) {
        run = runClient({"--timeout", "5", "--tls", "--cacert", certificates.caFile(), "-H",
                         std::string("127.0.0.1:") + std::to_string(std::atoi(portLine)), "-u", "bob", "-p", "secret",
                         "get", "a.bin"},
                        {{"HOME", local.path()}}, local.path());
    }
    ::pclose(peer);  // the peer ends after QUIT, or at its socket waits
    ASSERT_TRUE(started) << "the Python peer did not start";
    EXPECT_EQ(run.status, 7) << describe(run);
    EXPECT_TRUE(contains(run.err, "xfr: get a.bin: stopped after 120000 bytes: TLS: ")) << describe(run);
    EXPECT_TRUE(contains(run.err, "without close_notify")) << describe(run);
    EXPECT_TRUE(contains(run.err, "[Socket read error. (error -20)]")) << describe(run);
}

}  // namespace
