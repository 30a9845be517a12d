// The xfr client run as a child process where the server is remote in
// every sense: a URL's scheme, user and password beside -H, the further
// channels of -P against a server that limits the sessions of one address
// and beside the first channel's listing, server text that would drive the
// terminal, and a protected download that the server cut short.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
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
    ScriptedServer server(joinSteps({greetAndLogin(), FeaturesReply(" SIZE\r\n"),
                                     {Expect("TYPE I"), Send("200 binary\r\n")},
                                     {Expect("PWD"), Send("257 \"/\" is here\r\n"), Expect("CWD /pub"),
                                      Send("250 ok\r\n"), Expect("EPSV"), ExtendedPassiveReply(), Expect("LIST"),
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
                                     {Expect("EPSV"), ExtendedPassiveReply(), Expect("LIST a-rather-long-directory-name"),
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

// ---- the further channels log in beside the first channel's listing -----------

// A server of many sessions, played by Python: each connection on a thread
// of its own, every command it gets written to the record ("INDEX LINE",
// the connections counted from 0 in the order they came). The first
// connection's LIST gets its 150 only once `further` other connections have
// sent USER, or after 2 s, and "0 LIST done" follows its data; the further
// connections' PASS is answered `delay` seconds late, and connection
// `silent` (-1: none) is never greeted. RETR serves fN.bin (N = 1 to 6) of
// 1000 + N bytes, byte j being (7 N + j) mod 251.
const char kSessionsPeer[] = R"peer(
import socket, sys, threading, time
record_path, further, delay, silent = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
files = {"f%d.bin" % n: bytes((7 * n + j) % 251 for j in range(1000 + n)) for n in range(1, 7)}
lock = threading.Lock()
record = open(record_path, "w")
users = 0

def note(index, text):
    with lock:
        record.write("%d %s\n" % (index, text))
        record.flush()

def line(connection):
    text = b""
    while not text.endswith(b"\n"):
        byte = connection.recv(1)
        if not byte:
            return None
        text += byte
    return text.rstrip(b"\r\n").decode("latin-1")

def serve(control, index):
    global users
    control.settimeout(10)
    data_listener = None
    control.sendall(b"220 ready\r\n")
    while True:
        command = line(control)
        if command is None:
            return
        note(index, command)
        verb, _, argument = command.partition(" ")
        verb = verb.upper()
        reply = "502 not here"
        if verb == "USER":
            with lock:
                users += 1 if index > 0 else 0
            reply = "331 password"
        elif verb == "PASS":
            time.sleep(delay if index > 0 else 0)
            reply = "230 in"
        elif verb in ("TYPE", "NOOP"):
            reply = "200 ok"
        elif verb == "PWD":
            reply = '257 "/"'
        elif verb == "CWD":
            reply = "250 ok"
        elif verb == "PASV":
            data_listener = socket.create_server(("127.0.0.1", 0))
            data_listener.settimeout(10)
            port = data_listener.getsockname()[1]
            reply = "227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255)
        elif verb == "RETR" and argument not in files:
            reply = "550 no such file"
        elif verb in ("LIST", "RETR"):
            deadline = time.monotonic() + 2
            while verb == "LIST" and index == 0 and time.monotonic() < deadline:
                with lock:
                    if users >= further:
                        break
                time.sleep(0.005)
            control.sendall(b"150 here it comes\r\n")
            data, _ = data_listener.accept()
            if verb == "LIST":
                body = "".join("-rw-r--r--   1 ftp ftp %8d Jan 02 12:30 %s\r\n" % (len(bytes_), name)
                               for name, bytes_ in sorted(files.items())).encode()
            else:
                body = files[argument]
            data.sendall(body)
            data.close()
            note(index, verb + " done")
            reply = "226 done"
        elif verb == "QUIT":
            control.sendall(b"221 bye\r\n")
            return
        control.sendall((reply + "\r\n").encode())

def session(control, index):
    try:
        if index == silent:
            control.settimeout(20)
            while control.recv(1):
                pass
        else:
            serve(control, index)
    except OSError:
        pass
    control.close()

listener = socket.create_server(("127.0.0.1", 0))
listener.settimeout(0.2)
print(listener.getsockname()[1], flush=True)
sessions = []
end = time.monotonic() + 30
while time.monotonic() < end:
    try:
        control, _ = listener.accept()
    except socket.timeout:
        if sessions and not any(thread.is_alive() for thread in sessions):
            break
        continue
    thread = threading.Thread(target=session, args=(control, len(sessions)), daemon=True)
    thread.start()
    sessions.append(thread)
)peer";

// The logins of -P used to run on a thread each; from the command's option
// they began only once the listing was done. Now they are steps of the
// client's one loop, started at once: the further channels' USER reaches
// the server while the first channel's LIST waits, the client never has a
// second thread, and each channel sends TYPE once, however many files it
// moves. A further login that never ends is bounded by --connect-timeout
// on that loop too, and the batch goes on without it.
TEST(ClientParallel, FurtherChannelsLogInOnTheOneThreadWhileTheFirstLists) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3 to play the server";
    constexpr int kFurther = 3;
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        int silent;  // the connection that is never greeted; -1 none
    };
    const std::vector<Case> cases = {
        {"-P of the run", {"-P", "4", "mget", "*.bin", "in"}, -1},
        {"-P of mget", {"mget", "-P", "4", "*.bin", "in"}, -1},
        {"a further server that never greets", {"--connect-timeout", "1", "-P", "4", "mget", "*.bin", "in"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir local;
        fs::create_directory(local.file("in"));
        writeFile(local.file("peer.py"), kSessionsPeer);
        const std::string record = local.file("record");
        const int greeted = c.silent < 0 ? kFurther : kFurther - 1;
        const std::string command = "/usr/bin/python3 -I " + local.file("peer.py") + " " + record + " " +
                                    std::to_string(greeted) + " 0.3 " + std::to_string(c.silent);
        std::FILE* peer = ::popen(command.c_str(), "r");
        ASSERT_NE(peer, nullptr);
        char portLine[32] = {};
        const bool started = std::fgets(portLine, sizeof portLine, peer) != nullptr && std::atoi(portLine) > 0;
        const std::string port = std::to_string(std::atoi(portLine));
        ClientRun run;
        if (started) {
            std::vector<std::string> all{"--timeout", "5", "--no-progress", "-H", "127.0.0.1:" + port,
                                         "-u",        "bob", "-p",           "secret"};
            all.insert(all.end(), c.arguments.begin(), c.arguments.end());
            ClientInput input;
            input.countThreads = true;
            input.limitMs = 20000;
            run = runClient(all, {{"HOME", local.path()}}, local.path(), input);
        }
        ::pclose(peer);  // the peer ends once every session has ended
        ASSERT_TRUE(started) << "the Python peer did not start";
        ASSERT_EQ(run.status, 0) << describe(run);
        for (int n = 1; n <= 6; ++n) {
            std::string bytes;
            for (int j = 0; j < 1000 + n; ++j) bytes += static_cast<char>((7 * n + j) % 251);
            EXPECT_TRUE(readFile(local.file("in/f" + std::to_string(n) + ".bin")) == bytes) << n;
        }
        EXPECT_EQ(run.mostThreads, 1) << describe(run);
        if (c.silent < 0) {
            EXPECT_FALSE(contains(run.err, "left out")) << describe(run);
        } else {
            EXPECT_TRUE(contains(run.err, " left out: connect to 127.0.0.1:" + port + ": no session within 1 s"))
                << describe(run);
        }

        // The record as (connection, line), in order.
        std::vector<std::pair<int, std::string>> lines;
        std::istringstream recorded(readFile(record));
        for (std::string line; std::getline(recorded, line);) {
            const size_t blank = line.find(' ');
            if (blank != std::string::npos) lines.emplace_back(std::atoi(line.c_str()), line.substr(blank + 1));
        }
        auto first = [&](int connection, const std::string& prefix) {
            for (size_t i = 0; i < lines.size(); ++i) {
                if (lines[i].first == connection && lines[i].second.compare(0, prefix.size(), prefix) == 0) return i;
            }
            return std::string::npos;
        };
        std::map<int, int> types;  // TYPE commands of each connection that sent any command
        for (const auto& [connection, line] : lines) types[connection] += line.compare(0, 5, "TYPE ") == 0 ? 1 : 0;
        const std::string whole = readFile(record);
        const size_t listed = first(0, "LIST done");
        ASSERT_NE(listed, std::string::npos) << whole;
        EXPECT_EQ(types.size(), static_cast<size_t>(greeted + 1)) << whole;
        for (int connection = 0; connection <= kFurther; ++connection) {
            if (connection == c.silent) continue;
            if (connection > 0) {
                EXPECT_LT(first(connection, "USER "), listed) << "connection " << connection << "\n" << whole;
            }
            EXPECT_EQ(types[connection], 1) << "connection " << connection << "\n" << whole;
        }
    }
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
