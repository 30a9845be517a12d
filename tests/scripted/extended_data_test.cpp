// EPSV and EPRT against the scripted server on IPv4: the EPSV reply and its
// port, the channel's choice among PASV/PORT, EPSV/EPRT first and EPSV/EPRT
// alone, and the way back to PASV and PORT when a server does not know them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/channel.h"
#include "ftp/data_connection.h"
#include "ftp/states.h"
#include "support/library_test_support.h"
#include "support/scripted_server.h"
#include "support/test_sockets.h"

using namespace xfrtest;
using namespace xfr::test;
using xfr::platform::NetError;
using xfr::State;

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

// The server's side of one download of "abc" once the data connection is set.
std::vector<Step> download(const std::string& name) {
    return {Expect("RETR " + name), Send("150 go\r\n"), DataSend({"abc"}), DataClose(), Send("226 done\r\n")};
}

class ExtendedData : public ::testing::Test {
protected:
    ExtendedData() {
        useShortWaits(1500);
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    }
    void SetUp() override {
        ASSERT_EQ(xfrSetLocalDir(0, dir.path().c_str()), 0);
        ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    }
    void login(const ScriptedServer& server, int32_t extended, bool passive) {
        ASSERT_EQ(xfrSetInteger(0, XFR_SET_EXTENDED_DATA, extended), extended);
        xfrSetInteger(0, XFR_SET_PASSIVE, passive ? 1 : 0);
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server.report();
    }
    std::string log() { return readFile(logPath); }
    xfr::ChannelRecord& record() { return library.record(0); }

    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    std::string logPath = dir.file("extended.log");
};

// ---- the EPSV reply ------------------------------------------------------------------

struct EpsvCase {
    const char* name;
    std::string reply;  // {port}: the server's data port; {unused}: a port nobody listens on
    int32_t result;
};

void PrintTo(const EpsvCase& c, std::ostream* out) { *out << c.name; }

class EpsvReply : public ExtendedData, public ::testing::WithParamInterface<EpsvCase> {};

TEST_P(EpsvReply, PortTakenWithTheControlConnectionsAddress) {
    const EpsvCase& c = GetParam();
    const std::string reply = replaceAll(c.reply, "{unused}", std::to_string(unusedPort()));
    std::vector<Step> tail = {Expect("EPSV"), PassiveReplyText(reply)};
    if (c.result == 0) {
        const auto steps = download("a.txt");
        tail.insert(tail.end(), steps.begin(), steps.end());
    } else {
        tail.push_back(Silence());
    }
    ScriptedServer server(script(tail));
    login(server, XFR_EXTENDED_ONLY, true);

    EXPECT_EQ(xfrGetFile(0, "a.txt"), c.result) << reply << "\n" << log();
    if (c.result == 0) {
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
        EXPECT_EQ(readFile(dir.file("a.txt")), "abc");
    } else if (c.result == XFR_NO_PASV_PORT) {
        EXPECT_NE(log().find("Response=["), std::string::npos) << log();
        EXPECT_EQ(record().data.socket, 0u);  // nothing was connected
    }
    // No PASV follows an EPSV the channel was told to use alone.
    const auto lines = server.received();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PASV"), 0) << server.report();
    EXPECT_EQ(record().step.nextState, stateNumber(State::Idle));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, EpsvReply,
    ::testing::Values(
        EpsvCase{"Standard", "229 Entering Extended Passive Mode (|||{port}|)\r\n", 0},
        EpsvCase{"OtherDelimiter", "229 Extended (!!!{port}!)\r\n", 0},
        EpsvCase{"TextAfter", "229 ok (|||{port}|) go\r\n", 0},
        EpsvCase{"NoParenthesis", "229 Entering Extended Passive Mode |||{port}|\r\n", XFR_NO_PASV_PORT},
        EpsvCase{"MixedDelimiters", "229 x (||!{port}|)\r\n", XFR_NO_PASV_PORT},
        EpsvCase{"DigitDelimiter", "229 x (111{port}1)\r\n", XFR_NO_PASV_PORT},
        EpsvCase{"NoClosingParenthesis", "229 x (|||{port}|\r\n", XFR_NO_PASV_PORT},
        EpsvCase{"NoPort", "229 x (||||)\r\n", XFR_NO_PASV_PORT},
        EpsvCase{"PortZero", "229 x (|||0|)\r\n", XFR_NO_PASV_PORT},
        EpsvCase{"PortAbove65535", "229 x (|||65536|)\r\n", XFR_NO_PASV_PORT},
        EpsvCase{"SixDigits", "229 x (|||000021|)\r\n", XFR_NO_PASV_PORT},
        // An address in the reply (not allowed by the command) is never used.
        EpsvCase{"AddressInTheReply", "229 x (|1|192.0.2.1|{port}|)\r\n", XFR_NO_PASV_PORT},
        EpsvCase{"ErrorReply", "425 Cannot open data connection\r\n", XFR_SERVER_ERROR},
        EpsvCase{"ConnectRefused", "229 x (|||{unused}|)\r\n", NetError::kConnectionRefused}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the channel's choice and the fallback ---------------------------------------------

struct FallbackCase {
    const char* name;
    int32_t extended;   // XFR_EXTENDED_*
    bool passive;
    std::string refusal;  // the reply to EPSV or EPRT
    int32_t result;       // of the first download
    bool classicFollows;  // PASV or PORT comes after the refusal
};

void PrintTo(const FallbackCase& c, std::ostream* out) { *out << c.name; }

class ExtendedFallback : public ExtendedData, public ::testing::WithParamInterface<FallbackCase> {};

// A refusal of 500 or 502 with EPSV/EPRT first sends the session back to
// PASV or PORT at once and for the rest of the session; any other error,
// or the same refusal with EPSV/EPRT alone, fails the operation.
TEST_P(ExtendedFallback, RefusalDecidesTheSession) {
    const FallbackCase& c = GetParam();
    const std::string extended = c.passive ? "EPSV" : "EPRT ";
    std::vector<Step> tail;
    tail.push_back(c.passive ? Expect("EPSV") : ExpectPrefix("EPRT |1|127.0.0.1|"));
    tail.push_back(Send(c.refusal));
    if (c.classicFollows) {
        for (int transfer = 0; transfer < 2; ++transfer) {
            const auto setup = dataSetup(c.passive);
            tail.insert(tail.end(), setup.begin(), setup.end());
            const auto steps = download(transfer == 0 ? "a.txt" : "b.txt");
            tail.insert(tail.end(), steps.begin(), steps.end());
        }
    } else {
        tail.push_back(Silence());
    }
    ScriptedServer server(script(tail));
    login(server, c.extended, c.passive);

    EXPECT_EQ(xfrGetFile(0, "a.txt"), c.result) << log();
    if (c.classicFollows) {
        // The second transfer goes straight to PASV or PORT.
        EXPECT_EQ(xfrGetFile(0, "b.txt"), 0) << log();
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
        EXPECT_EQ(readFile(dir.file("b.txt")), "abc");
        EXPECT_NE(log().find("refused: PASV and PORT for this session"), std::string::npos) << log();
    } else {
        EXPECT_NE(record().replies.errorReply[0], '\0') << log();
    }
    const auto lines = server.received();
    const auto extendedLines = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(c.passive ? "EPSV" : "EPRT", 0) == 0;
    });
    EXPECT_EQ(extendedLines, 1) << server.report();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ExtendedFallback,
    ::testing::Values(
        FallbackCase{"FirstPassive500", XFR_EXTENDED_FIRST, true, "500 Unknown command\r\n", 0, true},
        FallbackCase{"FirstPassive502", XFR_EXTENDED_FIRST, true, "502 Not implemented\r\n", 0, true},
        FallbackCase{"FirstActive500", XFR_EXTENDED_FIRST, false, "500 EPRT not understood\r\n", 0, true},
        FallbackCase{"FirstActive502", XFR_EXTENDED_FIRST, false, "502 Not implemented\r\n", 0, true},
        FallbackCase{"FirstPassive501IsAnError", XFR_EXTENDED_FIRST, true, "501 Syntax error\r\n",
                     XFR_SERVER_ERROR, false},
        FallbackCase{"FirstActive522IsAnError", XFR_EXTENDED_FIRST, false,
                     "522 Network protocol not supported, use (2)\r\n", XFR_SERVER_ERROR, false},
        FallbackCase{"OnlyPassive500IsAnError", XFR_EXTENDED_ONLY, true, "500 Unknown command\r\n",
                     XFR_SERVER_ERROR, false},
        FallbackCase{"OnlyActive502IsAnError", XFR_EXTENDED_ONLY, false, "502 Not implemented\r\n",
                     XFR_SERVER_ERROR, false}),
    [](const auto& info) { return std::string(info.param.name); });

// EPRT names this side's address and the listener's port (the next port of
// the channel's, as for PORT), and the server's connection to it carries the data.
TEST_F(ExtendedData, EprtNamesTheListener) {
    ScriptedServer server(script({ExpectPrefix("EPRT |1|127.0.0.1|"), Send("200 EPRT ok\r\n"), Expect("RETR a.txt"),
                                  Send("150 go\r\n"), ActiveConnect(), DataSend({"abc"}), DataClose(),
                                  Send("226 done\r\n")}));
    login(server, XFR_EXTENDED_ONLY, false);
    EXPECT_EQ(xfrGetFile(0, "a.txt"), 0) << log();
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(readFile(dir.file("a.txt")), "abc");
    const std::string expected = "EPRT |1|127.0.0.1|" + std::to_string(record().dataSetup.dataPort) + "|";
    const auto lines = server.received();
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << server.report();
}

// The defaults speak PASV and PORT only, as before.
TEST_F(ExtendedData, OffByDefault) {
    const auto setup = dataSetup(true);
    std::vector<Step> tail(setup.begin(), setup.end());
    const auto steps = download("a.txt");
    tail.insert(tail.end(), steps.begin(), steps.end());
    ScriptedServer server(script(tail));
    xfrSetInteger(0, XFR_SET_PASSIVE, 1);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server.report();
    EXPECT_EQ(xfrGetFile(0, "a.txt"), 0) << log();
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_ADDRESS_FAMILY), 4);
}

TEST_F(ExtendedData, SettingsRefuseValuesTheyDoNotKnow) {
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_EXTENDED_DATA, 3), XFR_CANNOT_COMPLY);
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_ADDRESS_FAMILY, 5), XFR_CANNOT_COMPLY);
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_ADDRESS_FAMILY, XFR_FAMILY_IPV6), XFR_FAMILY_IPV6);
}

}  // namespace
