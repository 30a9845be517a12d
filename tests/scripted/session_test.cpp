// Connect and log in, S/KEY answers, hello, close, abort and the connection
// probe, against the scripted server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "ftp/states.h"
#include "otp/skey.h"
#include "support/library_test_support.h"
#include "support/scripted_server.h"
#include "support/test_sockets.h"

using xfr::State;
using namespace xfrtest;
using namespace xfr::test;

namespace {

// Checks the life of a control session against a scripted server: connecting, logging in with
// plain and one-time passwords, probing, closing and reconnecting. A test scripts the server's
// replies, calls connect() on channel 0, then compares return codes with the commands received,
// the channel record and the trace log. Scripts run strictly in order, so a command too many or
// too few shows up as a mismatch. openLog() has to come before the connect whose lines a test
// wants to read.
class Session : public ::testing::Test {
protected:
    Session() { useShortWaits(1500); }
    SettingsGuard settingsGuard;
    AttachedLibrary library{2};
    TempDir dir;
    std::string logPath = dir.file("session.log");

    xfr::ChannelRecord& record() { return library.record(0); }
    int32_t connect(const ScriptedServer& server, const char* user = "bob",
                    const char* password = "secret") {
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        return xfrConnect(0, "127.0.0.1", user, password);
    }
    void openLog() { ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0); }
    // A stamped line loses its first 13 characters so that tests can compare texts without the
    // time; a line without a stamp is kept whole.
    std::vector<std::string> logTexts() {
        std::vector<std::string> texts;
        for (const std::string& line : readLogLines(logPath)) {
            texts.push_back(hasStamp(line) ? line.substr(13) : line);
        }
        return texts;
    }
    static bool contains(const std::vector<std::string>& lines, const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
};

// Uses the library's own calculation, so a comparison with it proves that the right sequence, seed
// and pass phrase were taken from the challenge, not that the hash is right. The fixed six-word
// answers in the challenge table cover that.
std::string expectedOtp(uint32_t sequence, const char* seed, const char* passPhrase) {
    char response[xfr::kOtpResponseSize];
    EXPECT_EQ(xfr::otpCompute(sequence, seed, passPhrase, response), 1);
    return response;
}

}  // namespace

TEST_F(Session, LoginIsLoggedStepByStepWithThePasswordMasked) {
    ScriptedServer server({Send("220 Ready\r\n"), Expect("USER bob"), Send("331 Password please\r\n"),
                           Expect("PASS secret"), Send("230 Welcome\r\n"), Expect("QUIT"),
                           Send("221 Bye\r\n")});
    openLog();
    EXPECT_EQ(connect(server), 0);
    EXPECT_EQ(xfrClose(0), 1);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(record().logFile, 0);  // closed with the session

    const auto log = logTexts();
    const std::vector<std::string> wanted = {
        "*** xfrConnect", "XFR Win32 Version 3.2.0 Build 5", "Server: '127.0.0.1'",
        "ServerIP = 127.0.0.1", "XFR is connected.", "S: USER bob", "R: 331 Password please",
        "S: PASS ******", "R: 230 Welcome", "*** xfrClose", "S: QUIT", "R: 221 Bye",
    };
    // Matches the wanted lines as an ordered subsequence: 'at' moves on only when the next wanted
    // line turns up, and other log lines in between are skipped. If it stops at 5, "S: USER bob"
    // is missing or came too early, and the message names it.
    size_t at = 0;
    for (const std::string& line : log) {
        if (at < wanted.size() && line == wanted[at]) ++at;
    }
    EXPECT_EQ(at, wanted.size()) << "missing or out of order: '" << (at < wanted.size() ? wanted[at] : "")
                                 << "'\n" << readFile(logPath);
    // Every state is traced once, at its first step.
    for (const char* state : {"<101:", "<102:", "<103:", "<104:", "<105:", "<106:", "<107:", "<220:", "<221:"}) {
        // rfind with position 0 can match only at the start of the line, so a state number further
        // along in a text is not counted.
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [&](const std::string& l) { return l.rfind(state, 0) == 0; }),
                  1)
            << state;
    }
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [](const std::string& l) { return l.rfind("Control sock ", 0) == 0; }));
    // Searches the raw file, not the stripped lines, so the password may not appear in any form of
    // line.
    EXPECT_EQ(readFile(logPath).find("secret"), std::string::npos);
}

TEST_F(Session, MultiLineRepliesAndEmptyNames) {
    {
        // An empty user name: connected after the greeting, nothing sent.
        ScriptedServer server({Send("220-Welcome\r\n to the test\r\n220 Ready\r\n"), Silence()});
        // The middle line of the greeting has no code, so the reply ends only at "220 " with a
        // space. Taking "220-Welcome" as the end would leave the rest to be read as a later reply.
        EXPECT_EQ(connect(server, "", "x"), 0);
        EXPECT_EQ(record().replies.replyCode, 220);
        EXPECT_TRUE(server.received().empty());
    }
    {
        // A user name and an empty password: USER only.
        ScriptedServer server({Send("220 Ready\r\n"), Expect("USER bob"), Send("331 Pass\r\n"), Silence()});
        EXPECT_EQ(connect(server, "bob", ""), 0);
        EXPECT_EQ(server.received(), std::vector<std::string>{"USER bob"});
    }
    {
        // 230 to USER still gets PASS; 332 to PASS counts as logged in.
        ScriptedServer server({Send("220 Ready\r\n"), Expect("USER bob"), Send("230 Already in\r\n"),
                               Expect("PASS secret"), Send("332 Need account\r\n"), Silence()});
        // The login goes on to PASS even though 230 already says the user is in, and the script
        // would fail without it.
        EXPECT_EQ(connect(server), 0);
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    }
}

TEST_F(Session, RefusedLoginAndGreetingErrors) {
    {
        ScriptedServer server({Send("220 Ready\r\n"), Expect("USER bob"), Send("331 Pass\r\n"),
                               Expect("PASS secret"), Send("530 Login incorrect\r\n"), Silence()});
        EXPECT_EQ(connect(server), XFR_SERVER_ERROR);
        // The refusal stays readable after connect() has returned: the code as a number, the text
        // with its line ending.
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 530);
        char text[128];
        xfrGetString(0, XFR_GET_ERROR_REPLY, text, 127);
        EXPECT_STREQ(text, "530 Login incorrect\r\n");
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_SOCKET_STATUS), 0);  // a refusal leaves it open
    }
    {
        // A 421 greeting: -18, and the session still counts as open for QUIT.
        ScriptedServer server({Send("421 Too many users\r\n"), Expect("QUIT"), Send("221 Bye\r\n")});
        EXPECT_EQ(connect(server), XFR_SERVER_ERROR);
        EXPECT_EQ(xfrClose(0), 1);
        EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    }
    {
        // A server that closes without a greeting.
        ScriptedServer server({Close()});
        // A connection that opens and then ends without a reply has its own result, apart from the
        // timeout for a server that stays silent.
        EXPECT_EQ(connect(server), XFR_NO_GREETING);
    }
    // A reply sent twice, in one piece with the first, answers nothing: the
    // next command takes its own.
    {
        ScriptedServer server({Send("220 Ready\r\n220 Ready\r\n"), Expect("USER bob"),
                               Send("331 Pass\r\n331 Pass\r\n"), Expect("PASS secret"), Send("230 In\r\n"),
                               Delay(200)});
        EXPECT_EQ(connect(server), 0) << server.report();
        // If the spare 220 were taken as the answer to USER, every later reply would be off by one
        // and the login would end on a 331. Reading 230 here shows that each command got its own
        // reply.
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 230);
        xfrAbort(0);
    }
    // A reply that is no answer to PASS is no login: a 331 sent twice for
    // USER (the refusal behind it comes later), a preliminary reply. 332
    // (an account, please) and 202 are logins.
    for (const auto& [reply, result] : std::vector<std::pair<std::string, int32_t>>{
             {"331 Pass\r\n", XFR_SERVER_ERROR}, {"150 What\r\n", XFR_SERVER_ERROR},
             {"332 Account\r\n", 0}, {"202 Superfluous\r\n", 0}}) {
        SCOPED_TRACE(reply);
        ScriptedServer server({Send("220 Ready\r\n"), Expect("USER bob"), Send("331 Pass\r\n"),
                               Expect("PASS secret"), Send(reply), Delay(200)});
        EXPECT_EQ(connect(server), result);
        // The channel is used again in the next round, so the session is dropped here without a
        // QUIT, for which the script has no step.
        xfrAbort(0);
    }
}

TEST_F(Session, ServerThatNeverGreetsTimesOut) {
    xfr::settings.responseWait.set(400);
    ScriptedServer server({Silence()});
    const auto start = Clock::now();
    EXPECT_EQ(connect(server), XFR_TIMED_OUT);
    // The limit is far above the wait of 400 so that a slow machine does not fail the test; it
    // only catches a wait that ignores the setting.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Session, RefusedConnectionAndUnknownHost) {
    openLog();
    // Debug code 9902 serves in these tests as the number of open control sockets. Only
    // differences are compared, so the starting value does not matter.
    const int32_t controlSockets = xfrDebug(0, 0, 0, 9902);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, unusedPort());
    EXPECT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), XFR_CONNECTION_REFUSED);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_SOCKET_STATUS), XFR_CONNECTION_REFUSED);
    // With no session to end, close hands back the error of the failed connect instead of 1, and
    // logs "Already closed".
    EXPECT_EQ(xfrClose(0), XFR_CONNECTION_REFUSED);
    EXPECT_EQ(xfrDebug(0, 0, 0, 9902), controlSockets);  // the failed socket was closed

    EXPECT_EQ(xfrConnect(1, "no-such-host.invalid", "bob", "secret"), XFR_HOST_NOT_FOUND);
    // Each missing argument has its own code. The host "h" is never reported as unknown, so the
    // arguments are checked before the name is looked up.
    EXPECT_EQ(xfrConnect(1, nullptr, "bob", "secret"), XFR_NO_SERVER);
    EXPECT_EQ(xfrConnect(1, "h", nullptr, "secret"), XFR_NO_USER);
    EXPECT_EQ(xfrConnect(1, "h", "u", nullptr), XFR_NO_PASSWORD);
    const std::string log = readFile(logPath);
    EXPECT_NE(log.find("Already closed\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Connection refused by remote host."), std::string::npos) << log;
}

TEST_F(Session, CloseOnAFreshChannelAndTwice) {
    const int32_t controlSockets = xfrDebug(0, 0, 0, 9902);
    // Closing a channel that was never connected counts as success, unlike closing one whose
    // connect failed.
    EXPECT_EQ(xfrClose(0), 1);
    ScriptedServer server({Send("220 Ready\r\n"), Login("bob", "secret"), Expect("QUIT"),
                           Send("221 Bye\r\n"), Close()});
    EXPECT_EQ(connect(server), 0);
    EXPECT_EQ(xfrClose(0), 1);
    // The second close finds nothing open and still returns 1. It must not send another QUIT,
    // which the count of three commands below confirms.
    EXPECT_EQ(xfrClose(0), 1);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(server.received().size(), 3u) << server.report();  // USER, PASS, one QUIT
    EXPECT_EQ(xfrDebug(0, 0, 0, 9902), controlSockets);
}

TEST_F(Session, HelloAndTheConnectionProbe) {
    // NOOP stands in the script only for the two xfrHello calls; the probe between login and the
    // first of them sends nothing. The 500 makes the second hello fail but does not end the
    // session.
    ScriptedServer server({Send("220 Ready\r\n"), Login("bob", "secret"), Expect("NOOP"),
                           Send("200 OK\r\n"), Expect("NOOP"), Send("500 No\r\n"), Delay(100), Close()});
    EXPECT_EQ(connect(server), 0);
    EXPECT_EQ(xfrIsConnected(0), 1);
    EXPECT_EQ(xfrHello(0), 0);
    EXPECT_EQ(xfrHello(0), XFR_SERVER_ERROR);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    // Once the server has closed, the probe finds the session gone. The
    // server's end is reported over another connection, so its close may
    // reach this socket a moment later (seen under Wine): bounded retries.
    int32_t connected = 1;
    // At most 100 tries with a sleep of 10 after each, about a second in all. The loop ends as
    // soon as the probe stops answering 1.
    for (int tries = 0; tries < 100 && connected == 1; ++tries) {
        connected = xfrIsConnected(0);
        if (connected == 1) xfrSleep(10);
    }
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_SOCKET_STATUS), -1);
    // Counted after the loss was noticed but before the close. The channel still holds its socket
    // at this point, so the close must bring the number down by one.
    const int32_t controlSockets = xfrDebug(0, 0, 0, 9902);
    EXPECT_EQ(xfrClose(0), -1);
    // Nothing was sent, but the socket is not left open.
    EXPECT_EQ(record().control.socket, 0u);
    EXPECT_EQ(xfrDebug(0, 0, 0, 9902), controlSockets - 1);
    // The library was attached with two channels, so 5 is out of range.
    EXPECT_EQ(xfrHello(5), XFR_CHANNEL_RANGE);
}

TEST_F(Session, OneTimePasswordChallenges) {
    // userReply is a plain pointer, so the strings r16 and r17 must live as long as the table.
    struct Case {
        const char* userReply;
        const char* password;
        std::string pass;  // what the server must receive
        int32_t seen;
        bool disabled;
    };
    // A seed of 16 characters is the longest that is answered. With 17 the challenge still counts
    // as seen, but the password goes out as typed.
    const std::string seed16 = "abcdefghijklmnop";
    const std::string seed17 = seed16 + "q";
    const std::string r16 = "331 otp-md5 5 " + seed16 + " ext\r\n";
    const std::string r17 = "331 otp-md5 5 " + seed17 + " ext\r\n";
    // Upper case in the challenge gives the same answer as lower case, so the seed's case does not
    // matter. With answers turned off, the challenge is not even marked as seen. In the last row
    // it stands in the first line of a multi-line reply and is ignored, because the final line
    // holds no challenge.
    const Case cases[] = {
        {"331 otp-md5 99 correct ext\r\n", "OTP's are good", "LONG IVY JULY AJAR BOND LEE", 1, false},
        {"331 OTP-MD5 99 CORRECT ext\r\n", "OTP's are good", "LONG IVY JULY AJAR BOND LEE", 1, false},
        {r16.c_str(), "pw", expectedOtp(5, seed16.c_str(), "pw"), 1, false},
        {r17.c_str(), "pw", "pw", 1, false},
        {"331 otp-md5 99 correct ext\r\n", "plain", "plain", 0, true},
        {"331-otp-md5 99 correct\r\n331 Password required\r\n", "plain", "plain", 0, false},
    };
    for (const Case& c : cases) {
        // A fresh channel per case: the challenge flag is never cleared.
        xfrRelease();
        ASSERT_GT(xfrAttach(2, 0), 0);
        // Written in every round, both ways, so that no case depends on what the attach before it
        // left behind.
        xfrSetInteger(0, XFR_SET_IGNORE_OTP, c.disabled ? 1 : 0);
        // The PASS line is the real check: it holds either the six words or the password as given.
        ScriptedServer server({Send("220 Ready\r\n"), Expect("USER bob"), Send(c.userReply),
                               Expect("PASS " + c.pass), Send("230 OK\r\n"), Silence()});
        EXPECT_EQ(connect(server, "bob", c.password), 0) << c.userReply;
        EXPECT_TRUE(server.waitFinished(2000)) << c.userReply << server.report();
        EXPECT_EQ(xfrGetInteger(0, XFR_GET_OTP_SEEN), c.seen) << c.userReply;
    }
}

// A sequence number far beyond any generator's would keep the PASS step
// hashing for minutes: the login ends at once with -18, nothing is sent, and
// the log says why.
TEST_F(Session, OneTimePasswordSequenceAboveTheLimitEndsTheLogin) {
    // 4294967295 is the largest 32-bit unsigned value. It must be read without wrapping to a small
    // number, which would pass the limit of 99999.
    ScriptedServer server({Send("220 Ready\r\n"), Expect("USER bob"),
                           Send("331 otp-md5 4294967295 seed ext\r\n"), Silence()});
    openLog();
    EXPECT_EQ(connect(server, "bob", "OTP's are good"), XFR_SERVER_ERROR);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(server.received(), (std::vector<std::string>{"USER bob"})) << server.report();
    // The challenge was recognised and noted before it was refused, so the flag is set although no
    // PASS was sent.
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_OTP_SEEN), 1);
    const std::vector<std::string> texts = logTexts();
    EXPECT_TRUE(contains(texts, "S/KEY sequence 4294967295 refused: above 99999")) << readFile(logPath);
    // The channel is idle and can log in again.
    ScriptedServer next({Send("220 Ready\r\n"), Login("bob", "secret"), Silence()});
    EXPECT_EQ(connect(next), 0);
    EXPECT_TRUE(next.waitFinished(2000)) << next.report();
}

TEST_F(Session, AutoCallOffDrivenByTheApplication) {
    // Classic timing: the pause after PASS lasts, and shows as 9999 (by
    // default it ends once the reply is there, so it may not show at all).
    xfr::settings.classicTiming.set(1);
    ScriptedServer server({Send("220 Ready\r\n"), Login("bob", "secret"), Silence()});
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    // With AUTO_CALL off, 0 means that the connect is prepared, not done. The channel only records
    // OpenControl as its next state, and no step has run yet.
    EXPECT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0);
    EXPECT_EQ(record().step.nextState, stateNumber(State::OpenControl));
    std::vector<int32_t> results;
    int32_t result = 1;
    // Each call runs one step and returns the number of the next state, 0 when the work is
    // finished or a negative error. The bound of 5000 keeps a stuck state from hanging the test.
    for (int i = 0; i < 5000 && result > 0; ++i) {
        result = xfrDriver(0);
        // A state that waits repeats at once; the application pauses then.
        if (!results.empty() && result == results.back()) xfr::platform::sleepMs(1);
        results.push_back(result);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(results.front(), stateNumber(State::ControlConnected));  // OpenControl ran and named the next
    EXPECT_NE(std::find(results.begin(), results.end(), 9999), results.end());
    // Checks only that each state was returned at some point, since waiting states appear several
    // times in the results.
    for (State state : {State::GreetingReply, State::SendUser, State::UserReply, State::SendPass,
                        State::PassReply}) {
        EXPECT_NE(std::find(results.begin(), results.end(), stateNumber(state)), results.end())
            << stateNumber(state);
    }
    // A driver call on an idle channel must return 0 and start nothing.
    EXPECT_EQ(xfrDriver(0), 0);  // idle now
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

TEST_F(Session, ConnectingAgainReplacesTheOpenSession) {
    ScriptedServer first({Send("220 One\r\n"), Login("bob", "secret"), Silence()});
    ScriptedServer second({Send("220 Two\r\n"), Login("bob", "secret"), Silence()});
    const int32_t controlSockets = xfrDebug(0, 0, 0, 9902);
    EXPECT_EQ(connect(first), 0);
    EXPECT_EQ(connect(second), 0);
    // Two connects but only one more socket: the second connect closed the socket of the first
    // session. The first server's script has no QUIT.
    EXPECT_EQ(xfrDebug(0, 0, 0, 9902), controlSockets + 1);
    EXPECT_TRUE(second.waitFinished(2000)) << second.report();
}

TEST_F(Session, RefusedNonBlockingConnectReportsTheRefusal) {
    const int32_t controlSockets = xfrDebug(0, 0, 0, 9902);
    openLog();
    xfrSetInteger(0, XFR_SET_BLOCKING_CONNECT, 0);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, unusedPort());
    // The refusal is known only after the connect call has returned, yet the caller must get the
    // same code as with a blocking connect.
    EXPECT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), XFR_CONNECTION_REFUSED) << readFile(logPath);
    // The connect was under way when OpenControl ended; ControlConnected found it refused.
    EXPECT_NE(readFile(logPath).find("<102:"), std::string::npos) << readFile(logPath);
    // A socket value of 0 means that the channel holds none, so the failed connect left nothing
    // for the close to release.
    EXPECT_EQ(record().control.socket, 0u);
    EXPECT_EQ(xfrDebug(0, 0, 0, 9902), controlSockets);
    EXPECT_EQ(xfrClose(0), XFR_CONNECTION_REFUSED);
}

TEST_F(Session, NonBlockingConnectLogsIn) {
    ScriptedServer server({Send("220 Ready\r\n"), Login("bob", "secret"), Silence()});
    xfrSetInteger(0, XFR_SET_BLOCKING_CONNECT, 0);
    EXPECT_EQ(connect(server), 0);
    // The connect began with blocking turned off, but nonBlockingArg must read 0 once the login is
    // over.
    EXPECT_EQ(record().session.nonBlockingArg, 0u);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

TEST(Threads, TwoChannelsLogInAtTheSameTime) {
    SettingsGuard settingsGuard;
    useShortWaits(2000);
    AttachedLibrary library(2);
    ScriptedServer first({Send("220 One\r\n"), Login("a", "pa"), Expect("NOOP"), Send("200 OK\r\n"),
                          Expect("QUIT"), Send("221 Bye\r\n")});
    ScriptedServer second({Send("220 Two\r\n"), Login("b", "pb"), Expect("NOOP"), Send("200 OK\r\n"),
                           Expect("QUIT"), Send("221 Bye\r\n")});
    // Each thread writes only the row of its own channel, so no lock is needed. The rows are read
    // after both joins.
    int32_t results[2][3] = {};
    // The checks are left to the main thread; the workers only record what the calls returned.
    auto session = [&](int32_t channel, uint16_t port, const char* user, const char* password) {
        xfrSetInteger(channel, XFR_SET_SERVER_PORT, port);
        results[channel][0] = xfrConnect(channel, "127.0.0.1", user, password);
        results[channel][1] = xfrHello(channel);
        results[channel][2] = xfrClose(channel);
    };
    // Different users and passwords go to different servers, so a command sent on the wrong
    // channel's connection would break that server's script.
    std::thread a(session, 0, first.port(), "a", "pa");
    std::thread b(session, 1, second.port(), "b", "pb");
    a.join();
    b.join();
    for (int channel : {0, 1}) {
        EXPECT_EQ(results[channel][0], 0) << channel;
        EXPECT_EQ(results[channel][1], 0) << channel;
        // Close reports success as 1, while connect and hello report it as 0.
        EXPECT_EQ(results[channel][2], 1) << channel;
    }
    EXPECT_TRUE(first.waitFinished(2000)) << first.report();
    EXPECT_TRUE(second.waitFinished(2000)) << second.report();
}
