// Data connections against the scripted server: the PASV reply and its
// port, PORT and the port range, the listener that is open before PORT goes
// out, the accept that takes only the server's own address, and the replies
// that come in place of a connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "core/channel.h"
#include "ftp/data_connection.h"
#include "ftp/states.h"
#include "net/queue.h"
#include "net/sockets.h"
#include "platform/platform.h"
#include "support/library_test_support.h"
#include "support/scripted_server.h"
#include "support/test_sockets.h"

using xfr::State;
using namespace xfrtest;
using namespace xfr::test;
using xfr::platform::NetError;

namespace {

std::vector<Step> script(std::vector<Step> tail) {
    std::vector<Step> steps = greetAndLogin();
    steps.insert(steps.end(), tail.begin(), tail.end());
    return steps;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class DataConnection : public ::testing::Test {
protected:
    DataConnection() {
        useShortWaits(1500);
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    }
    void SetUp() override {
        ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
        ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    }

    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    std::string logPath = dir.file("data.log");

    xfr::ChannelRecord& record() { return library.record(0); }
    void login(const ScriptedServer& server) {
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server.report();
    }
    void usePassive(bool passive) { xfrSetInteger(0, XFR_SET_PASSIVE, passive ? 1 : 0); }
    std::string log() { return readFile(logPath); }
    std::vector<std::string> logTexts() {
        std::vector<std::string> texts;
        for (const std::string& line : readLogLines(logPath)) {
            texts.push_back(hasStamp(line) ? line.substr(13) : line);
        }
        return texts;
    }
    bool logHas(const std::string& text) {
        const auto texts = logTexts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // Runs the driver while it reports a state, within a bounded time.
    int32_t drive() {
        const Deadline deadline = deadlineIn(10000);
        int32_t result = 1;
        while (result > 0 && msLeft(deadline) > 0) result = xfrDriver(0);
        return result;
    }
    std::string portLine() {
        char line[64];
        std::snprintf(line, sizeof line, "PORT 127,0,0,1,%d,%d", record().dataSetup.dataPort / 256,
                      record().dataSetup.dataPort & 255);
        return line;
    }
};

// ---- passive -----------------------------------------------------------------

struct PasvCase {
    const char* name;
    std::string reply;  // {p1} {p2}: the server's data port; {q1} {q2}: a port nobody listens on
    int32_t result;
};

void PrintTo(const PasvCase& c, std::ostream* out) { *out << c.name; }

class PasvReply : public DataConnection, public ::testing::WithParamInterface<PasvCase> {};

TEST_P(PasvReply, PortTakenAndServerAddressUsed) {
    const PasvCase& c = GetParam();
    const uint16_t unused = unusedPort();
    std::string reply = replaceAll(c.reply, "{q1}", std::to_string(unused >> 8));
    reply = replaceAll(reply, "{q2}", std::to_string(unused & 255));
    const bool succeeds = c.result == 0;
    std::vector<Step> tail = {Expect("PASV"), PassiveReplyText(reply)};
    if (succeeds) {
        for (Step step : {Expect("RETR a.txt"), Send("150 go\r\n"), DataSend({"abc"}), DataClose(),
                          Send("226 done\r\n")}) {
            tail.push_back(step);
        }
    } else {
        tail.push_back(Silence());
    }
    ScriptedServer server(script(tail));
    login(server);
    usePassive(true);
    const int32_t sockets = xfrDebug(0, 0, 0, 9903);

    EXPECT_EQ(xfrGetFile(0, "a.txt"), c.result) << reply << "\n" << log();
    if (succeeds) {
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
        EXPECT_EQ(readFile(dir.file("a.txt")), "abc");
        EXPECT_TRUE(logHas("DataPort = " + std::to_string(record().dataSetup.dataPort))) << log();
        EXPECT_TRUE(logHas("DataSock is connected.")) << log();
        EXPECT_EQ(xfrDebug(0, 0, 0, 9903), sockets);
    } else if (c.result == XFR_NO_PASV_PORT) {
        // The server fills in its port; what comes before it is known.
        const size_t open = reply.find('{');
        const std::string shown = open == std::string::npos ? reply + "]\r\n" : reply.substr(0, open);
        EXPECT_NE(log().find("Response=[" + shown), std::string::npos) << log();
        EXPECT_EQ(record().data.socket, 0u);  // nothing was connected
    }
    EXPECT_EQ(record().step.nextState, stateNumber(State::Idle));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PasvReply,
    ::testing::Values(
        PasvCase{"Standard", "227 Entering Passive Mode (127,0,0,1,{p1},{p2}).\r\n", 0},
        // The address in the reply is ignored: the data goes to the server's own.
        PasvCase{"ForeignAddress", "227 Entering Passive Mode (192,168,1,5,{p1},{p2}).\r\n", 0},
        PasvCase{"NoFinalDot", "227 Entering Passive Mode (127,0,0,1,{p1},{p2})\r\n", 0},
        PasvCase{"NoParentheses", "227 =127,0,0,1,{p1},{p2}\r\n", 0},
        PasvCase{"NoDigits", "227 Entering Passive Mode\r\n", XFR_NO_PASV_PORT},
        PasvCase{"FiveNumbers", "227 Entering Passive Mode (127,0,0,1,{p1})\r\n", XFR_NO_PASV_PORT},
        PasvCase{"EmptyNumber", "227 Entering Passive Mode (127,0,,1,{p1},{p2})\r\n", XFR_NO_PASV_PORT},
        PasvCase{"PortZero", "227 Entering Passive Mode (127,0,0,1,0,0)\r\n", XFR_NO_PASV_PORT},
        PasvCase{"ErrorReply", "425 Cannot open passive connection\r\n", XFR_SERVER_ERROR},
        PasvCase{"ConnectRefused", "227 Entering Passive Mode (127,0,0,1,{q1},{q2}).\r\n",
                 NetError::kConnectionRefused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataConnection, LeftoversOfAnAbandonedOperationAreReleased) {
    ScriptedServer server(script({Expect("PASV"), PassiveReply(), Expect("RETR a.txt"), Send("150 go\r\n"),
                                  DataSend({"x"}), DataClose(), Send("226 done\r\n")}));
    login(server);
    usePassive(true);
    const int32_t sockets = xfrDebug(0, 0, 0, 9903);
    // What an operation abandoned mid-way leaves: its data socket, bytes
    // queued from it, and its open local file.
    const int32_t stale = xfr::openSocket(xfr::SocketKind::Data);
    ASSERT_GT(stale, 0);
    record().data.socket = static_cast<xfr::platform::SocketHandle>(stale);
    std::memcpy(record().data.queue.ring, "junk", 4);
    record().data.queue.readIndex = 0;
    record().data.queue.writeIndex = 4;
    writeFile(dir.file("old.txt"), "old");
    const int32_t oldFile = xfr::platform::fileOpen(dir.file("old.txt").c_str(), xfr::platform::kOpenRead);
    ASSERT_GT(oldFile, 0);
    record().transfer.fileHandle = oldFile;

    EXPECT_EQ(xfrGetFile(0, "a.txt"), 0) << log();
    EXPECT_EQ(readFile(dir.file("a.txt")), "x");  // none of the old bytes
    EXPECT_EQ(xfrDebug(0, 0, 0, 9903), sockets);  // the stale socket is closed, not leaked
    EXPECT_TRUE(logHas("Closing data socket " + std::to_string(stale))) << log();
    EXPECT_TRUE(logHas("Closing file " + std::to_string(oldFile))) << log();
    EXPECT_EQ(record().transfer.fileHandle, 0);
}

// ---- active ------------------------------------------------------------------

TEST_F(DataConnection, ListenerIsOpenBeforePortIsSent) {
    // The server connects as soon as it reads PORT, before it replies.
    ScriptedServer server(script({ExpectPrefix("PORT "), ActiveConnect(), Send("200 PORT ok\r\n"),
                                  Expect("RETR a.txt"), Send("150 go\r\n"), DataSend({"hello"}),
                                  DataClose(), Send("226 done\r\n")}));
    login(server);
    const int32_t listeners = xfrDebug(0, 0, 0, 9901);
    const int32_t sockets = xfrDebug(0, 0, 0, 9903);
    EXPECT_EQ(xfrGetFile(0, "a.txt"), 0) << log();
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(readFile(dir.file("a.txt")), "hello");
    const auto lines = server.received();
    EXPECT_NE(std::find(lines.begin(), lines.end(), portLine()), lines.end()) << server.report();
    EXPECT_EQ(xfrDebug(0, 0, 0, 9901), listeners);
    EXPECT_EQ(xfrDebug(0, 0, 0, 9903), sockets);

    // The listener's lines come before PORT goes out.
    const auto texts = logTexts();
    const auto listener = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("Listener sock ", 0) == 0;
    });
    const auto port = std::find_if(texts.begin(), texts.end(),
                                   [](const std::string& t) { return t.rfind("S: PORT ", 0) == 0; });
    ASSERT_NE(listener, texts.end()) << log();
    ASSERT_NE(port, texts.end()) << log();
    EXPECT_LT(listener - texts.begin(), port - texts.begin()) << log();
    const std::string expected = "Listener sock " + listener->substr(14, listener->find(' ', 14) - 14) +
                                 " created; Binding 127.0.0.1 to port " +
                                 std::to_string(record().dataSetup.dataPort);
    EXPECT_EQ(*listener, expected);
}

struct PortStepCase {
    uint16_t low, high, current, offered;
};

class PortRange : public DataConnection, public ::testing::WithParamInterface<PortStepCase> {};

TEST_P(PortRange, NextPortOffered) {
    const PortStepCase& c = GetParam();
    ScriptedServer server(script({ExpectPrefix("PORT "), Send("500 Not now\r\n"), Silence()}));
    login(server);
    record().dataSetup.dataPortLow = c.low;
    record().dataSetup.dataPortHigh = c.high;
    record().dataSetup.dataPort = c.current;
    EXPECT_EQ(xfrGetFile(0, "a.txt"), XFR_SERVER_ERROR) << log();
    EXPECT_EQ(record().dataSetup.dataPort, c.offered);
    char expected[64];
    std::snprintf(expected, sizeof expected, "PORT 127,0,0,1,%d,%d", c.offered / 256, c.offered & 255);
    ASSERT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(server.received().back(), expected);
    EXPECT_EQ(record().dataSetup.listenSocket, 0u);  // the error exit closed the listener
}

// Clear of the channels' own ranges (from 16384 up), whose ports other
// suites' active transfers may hold at the same time, and of the ports the
// fixtures choose (support/test_sockets.h).
INSTANTIATE_TEST_SUITE_P(Steps, PortRange,
                         ::testing::Values(PortStepCase{12400, 12500, 12410, 12411},
                                           PortStepCase{12400, 12500, 12500, 12400},
                                           PortStepCase{12600, 65535, 65535, 12600},
                                           PortStepCase{12288, 12304, 12287, 12288}));

TEST_F(DataConnection, APortInUseIsPassedOverBeforePortIsSent) {
    std::string error;
    Fd taken = listenOn("127.0.0.1", 0, error);
    ASSERT_TRUE(taken) << error;
    const uint16_t port = localPort(taken.get());
    ScriptedServer server(script({ExpectPrefix("PORT "), Send("500 Not now\r\n"), Silence()}));
    login(server);
    record().dataSetup.dataPortLow = 1024;
    record().dataSetup.dataPortHigh = 65535;
    record().dataSetup.dataPort = static_cast<uint16_t>(port - 1);

    EXPECT_EQ(xfrGetFile(0, "a.txt"), XFR_SERVER_ERROR) << log();
    // The next free port: port + 1 unless another program holds that one too.
    const uint16_t offered = record().dataSetup.dataPort;
    EXPECT_GT(offered, port);
    EXPECT_LE(offered, port + 16);
    char expected[64];
    std::snprintf(expected, sizeof expected, "PORT 127,0,0,1,%d,%d", offered / 256, offered & 255);
    ASSERT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(server.received().back(), expected);
}

TEST_F(DataConnection, ListenerThatCannotBindEndsWithTheSocketError) {
    ScriptedServer server(script({Silence()}));
    login(server);
    // An address of no local interface: the bind fails whatever the port.
    record().session.localAddress = (10u << 24) | (255u << 16) | (255u << 8) | 1u;

    EXPECT_EQ(xfrGetFile(0, "a.txt"), NetError::kAddressNotAvailable) << log();
    EXPECT_EQ(record().dataSetup.listenSocket, 0u);
    const std::string text = log();
    EXPECT_NE(text.find("xfrCode=-25 "), std::string::npos) << text;
    EXPECT_NE(text.find("Listen error."), std::string::npos) << text;
    EXPECT_EQ(text.find("S: PORT"), std::string::npos) << text;  // failed before PORT
    EXPECT_EQ(server.received().size(), 2u) << server.report();
}

TEST_F(DataConnection, ForeignPeerIsRefusedAndTheServerAccepted) {
    // The real connection comes a while after RETR; a stranger comes first.
    ScriptedServer server(script({ExpectPrefix("PORT "), Send("200 PORT ok\r\n"), Expect("RETR a.txt"),
                                  Delay(400), Send("150 go\r\n"), DataSend({"real data"}), DataClose(),
                                  Send("226 done\r\n")}));
    login(server);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    ASSERT_EQ(xfrGetFile(0, "a.txt"), 0);

    const int32_t sockets = xfrDebug(0, 0, 0, 9903);
    Fd stranger;
    int32_t result = 1;
    const Deadline deadline = deadlineIn(10000);
    while (result > 0 && msLeft(deadline) > 0) {
        result = xfrDriver(0);
        if (!stranger && record().step.nextState == stateNumber(State::Accept)) {
            std::string error;
            stranger = connectTo("127.0.0.1", record().dataSetup.dataPort, deadlineIn(1000), -1, error, "127.0.0.2");
            ASSERT_TRUE(stranger) << error;
        }
    }
    EXPECT_EQ(result, 0) << log();
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(readFile(dir.file("a.txt")), "real data");
    EXPECT_TRUE(logHas("Refused data connection from 127.0.0.2")) << log();
    EXPECT_EQ(xfrDebug(0, 0, 0, 9903), sockets);

    // The stranger's connection was closed without a byte.
    std::string bytes, error;
    ReadResult r;
    while ((r = receiveSome(stranger.get(), bytes, deadlineIn(1000), -1, error)) == ReadResult::Data) {
    }
    EXPECT_EQ(r, ReadResult::Closed) << error;
    EXPECT_EQ(bytes, "");
}

struct InsteadCase {
    const char* name;
    const char* reply;
    int32_t result;
    const char* logged;
};

void PrintTo(const InsteadCase& c, std::ostream* out) { *out << c.name; }

class ReplyInsteadOfConnection : public DataConnection,
                                 public ::testing::WithParamInterface<InsteadCase> {};

TEST_P(ReplyInsteadOfConnection, EndsTheDownload) {
    const InsteadCase& c = GetParam();
    ScriptedServer server(script({ExpectPrefix("PORT "), Send("200 PORT ok\r\n"), Expect("RETR a.txt"),
                                  Send(c.reply), Silence()}));
    login(server);
    EXPECT_EQ(xfrGetFile(0, "a.txt"), c.result) << log();
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    EXPECT_EQ(record().dataSetup.listenSocket, 0u);
    EXPECT_EQ(record().data.socket, 0u);
    EXPECT_TRUE(readFile(dir.file("a.txt")).empty());
    EXPECT_FALSE(std::ifstream(dir.file("a.txt")).good()) << "no local file is created";
    // After the time stop the deadline stays passed until the next operation.
    EXPECT_EQ(xfrDriver(0), c.result == XFR_TIMED_OUT ? XFR_TIMED_OUT : 0);
}

// A 226 instead of the connection means that the server has nothing to
// send; for an upload it means that nothing was sent, which is no success.
TEST_F(DataConnection, TransferReplyInsteadOfTheConnectionIsNoUpload) {
    writeFile(dir.file("up.txt"), std::string(300, 'u'));
    ScriptedServer server(script({ExpectPrefix("PORT "), Send("200 PORT ok\r\n"), Expect("STOR up.txt"),
                                  Send("226 Transfer complete\r\n"), Silence()}));
    login(server);
    EXPECT_EQ(xfrPutFile(0, "up.txt"), XFR_NOT_COMPLETED) << log();
    EXPECT_EQ(record().dataSetup.listenSocket, 0u);
    EXPECT_EQ(record().transfer.fileHandle, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyInsteadOfConnection,
    ::testing::Values(InsteadCase{"NothingToSend", "226 Nothing to send\r\n", 0, "226 seen"},
                      InsteadCase{"Refused", "550 No such file\r\n", XFR_SERVER_ERROR,
                                  "FTP server returned error. 550 No such file"},
                      // A preliminary reply is left for the state that reads it.
                      InsteadCase{"PreliminaryThenNothing", "150 go\r\n", XFR_TIMED_OUT,
                                  "Socket timed out."},
                      // The code is read as the reply reader reads it: a line of ten
                      // digits is no reply at all, never a wrapped 226.
                      InsteadCase{"CodePastTheIntRange", "4294967522 go\r\n", XFR_TIMED_OUT,
                                  "Socket timed out."},
                      InsteadCase{"TwelveDigitsAreNo226", "000000000226 go\r\n", XFR_TIMED_OUT,
                                  "Socket timed out."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
