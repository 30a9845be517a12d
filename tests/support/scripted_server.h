// A scripted FTP peer for tests: listens on 127.0.0.1 (ephemeral port),
// accepts ONE control connection and plays a list of steps on its own thread,
// recording every line the client sends.
//
//   ScriptedServer server({
//       Send("220 ready\r\n"),
//       Login("bob", "secret"),
//       Expect("PASV"), PassiveReply(),
//       Expect("RETR a.txt"), Send("150 go\r\n"),
//       DataSend({"abc", "def"}, /*pauseMs=*/0), DataClose(),
//       Send("226 done\r\n"),
//       Expect("QUIT"), Send("221 bye\r\n")});
//   ... connect the client to server.port() ...
//   EXPECT_TRUE(server.waitFinished(2000)) << server.report();
//
// The first failing step (a line that does not match, a wait that times out,
// a data connection that does not come) is recorded in failures() and ends the
// script: both connections are closed, so the client fails fast.
//
// Special servers: ScriptedServer({Silence()}) accepts and never greets;
// unusedPort() (support/test_sockets.h) gives a port that refuses connections.
//
// In the Windows build the same class plays its script in a Linux-side
// process (tests/win32/fixture_host), which the tests under Wine reach over
// 127.0.0.1: same steps, same results, a Linux peer on the other end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_sockets.h"

namespace xfr::test {

// Source of an active-mode data connection.
enum class Peer { Local, Foreign };  // 127.0.0.1, 127.0.0.2
void PrintTo(Peer peer, std::ostream* out);

struct Step {
    enum class Kind {
        Send, Delay, Expect, ExpectPrefix, ExpectAny, SkipUntil, Close, Reset, Silence,
        PassiveReply, ActiveConnect, DataSend, DataReceive, DataReceiveReset, DataStall, DataClose,
        DataReset, Group
    };
    Kind kind;
    std::string text;                 // bytes, line, prefix, or reply text
    std::vector<std::string> pieces;  // DataSend
    int ms = 0;                       // Delay, DataStall, pause between pieces
    Peer peer = Peer::Local;
    std::vector<Step> steps;          // Group

    std::string describe() const;     // e.g. Expect("USER bob")
};

// ---- control connection ----
// Sends the bytes as they are: any reply, multi-line, no CR LF, part of a line.
Step Send(std::string bytes);
Step Delay(int ms);
// Waits for the next line (without its CR LF) and requires it to be `line`.
Step Expect(std::string line);
Step ExpectPrefix(std::string prefix);  // the next line starts with prefix
Step ExpectAny();
// Reads lines until one starts with prefix.
Step SkipUntil(std::string prefix);
// USER user -> 331, PASS password -> 230.
Step Login(const std::string& user, const std::string& password);
Step Close();    // closes the control connection (and any data connection)
Step Reset();    // resets them: a close with a linger time of 0
Step Silence();  // keeps everything open, reads nothing; ends the script

// ---- data connections ----
// Opens a listener on 127.0.0.1 and sends
// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2).\r\n" naming `address` (as
// "h1,h2,h3,h4"; by default the listener's own, 127,0,0,1) and its port.
Step PassiveReply(const std::string& address = "127,0,0,1");
// Opens the listener and sends `text` as it is; "{p1}" and "{p2}" in it are
// replaced by the listener's port bytes, e.g. "227 =127,0,0,1,{p1},{p2}\r\n",
// and "{port}" by the port, e.g. "229 Extended (|||{port}|)\r\n".
Step PassiveReplyText(std::string text);
// Connects to the target of the last "PORT h1,h2,h3,h4,p1,p2" (or
// "EPRT |1|address|port|") the client sent.
Step ActiveConnect(Peer from = Peer::Local);
// The data steps use the open data connection; without one they accept it on
// the passive listener, or connect to the PORT target from 127.0.0.1.
// A client that closes the connection before all is sent fails the step;
// use DataStall for a transfer that the client is meant to abort.
Step DataSend(std::vector<std::string> pieces, int pauseMs = 0);
Step DataReceive();             // everything until the client closes
// Everything until the client resets the connection (an aborted upload);
// an orderly close fails the step. The bytes count as a DataReceive's.
Step DataReceiveReset();
Step DataStall(int ms);         // holds the connection, sends and reads nothing
Step DataClose();
// Resets the data connection (a close with a linger time of 0), as a server
// does that closes it with unread bytes or aborts it: bytes still on their
// way to the client are dropped.
Step DataReset();

// `data` cut into pieces of `size` bytes, for DataSend.
std::vector<std::string> Pieces(const std::string& data, size_t size);

// Bytes as a C-like literal, so that CR LF and stray bytes show in messages.
std::string quotedBytes(const std::string& bytes, size_t limit = 80);

// Pieces of scripts that many tests share. The parts one after the other, as one script.
std::vector<Step> joinSteps(std::vector<std::vector<Step>> parts);
// The server's greeting and the login of bob with the password secret.
std::vector<Step> greetAndLogin();
// The server's side of setting up the data connection in either mode.
std::vector<Step> dataSetup(bool passive);

class ScriptedServer {
public:
    // A step waiting for the client (a line, a connection, data) gives up
    // after stepTimeoutMs.
    explicit ScriptedServer(std::vector<Step> steps, int stepTimeoutMs = 5000);
    ~ScriptedServer();  // stops within a bounded time, whatever the client does
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const { return port_; }
    // True when every step has been played (Silence counts as played).
    bool waitFinished(int timeoutMs);

    std::vector<std::string> received() const;  // lines read, without CR LF
    std::string receivedBytes() const;          // the same, as the bytes that came
    std::vector<std::string> failures() const;
    // Bytes of each DataReceive step, in order.
    std::vector<std::string> dataReceived() const;
    // Step reached, failures and lines received: for assertion messages.
    std::string report() const;

private:
    void run();
    bool play(const Step& step);
    bool readLine(const Step& step, std::string& line);
    bool sendControl(const Step& step, const std::string& bytes);
    bool ensureData(const Step& step);
    bool fail(const Step& step, const std::string& what);
    void record(const std::string& rawLine);
    bool pause(int ms);
    void finish();

    std::vector<Step> steps_;
    int stepTimeoutMs_;
    uint16_t port_ = 0;
    Fd stopRead_, stopWrite_;  // a pipe: readable once the server stops
    Fd listener_, control_, dataListener_, data_;
    LineReader reader_;
    std::string portAddress_;
    uint16_t portPort_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable finishedChanged_;
    bool finished_ = false;
    size_t current_ = 0;
    std::vector<std::string> received_;
    std::string receivedBytes_;
    std::vector<std::string> failures_;
    std::vector<std::string> dataReceived_;
};

}  // namespace xfr::test
