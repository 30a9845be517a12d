// Directory listings against the scripted server, in passive and active mode:
// the command of each list type, how pieces of text fill the caller's buffer,
// and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ftp/states.h"
#include "platform/platform.h"
#include "support/library_test_support.h"
#include "support/scripted_server.h"

using xfr::State;
using namespace xfrtest;
using namespace xfr::test;

namespace {

// Which side opens the data connection. In passive mode the client sends PASV and connects to the
// address in the reply; in active mode it sends PORT and the server connects to it.
enum class Mode { Passive, Active };

std::string modeName(const ::testing::TestParamInfo<Mode>& info) {
    return info.param == Mode::Passive ? "Passive" : "Active";
}

// Fills the buffers before a call. No expected text contains it, so a byte that still holds it
// afterwards was not written.
constexpr char kCanary = '#';

// The helpers build the server's script from small lists of steps, and the mode decides how each
// data connection is set up. A test joins the steps of several listings into one session and then
// makes its calls in the same order.
class Listing : public ::testing::TestWithParam<Mode> {
protected:
    Listing() {
        useShortWaits(1500);
        xfrSetInteger(0, XFR_SET_PASSIVE, GetParam() == Mode::Passive ? 1 : 0);
    }
    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    std::string logPath = dir.file("listing.log");

    // Gives the tests the channel's own record, for sockets, the next state and the listing
    // counters, which the results of the calls do not show.
    xfr::ChannelRecord& record() { return library.record(0); }

    // Adds what the sessions have in common, the greeting and login before the steps and a Silence
    // after them.
    static std::vector<Step> session(const std::vector<Step>& steps) {
        return joinSteps({greetAndLogin(), steps, {Silence()}});
    }
    // The data connection's setup, the listing command and its 150 reply.
    static std::vector<Step> opening(const std::string& command) {
        // The order differs by mode: the passive address is given before the command, while the
        // active server connects only once it has sent its 150. GetParam is static, which lets
        // this helper be static too.
        std::vector<Step> steps;
        if (GetParam() == Mode::Passive) {
            steps = {Expect("PASV"), PassiveReply()};
        } else {
            // Only the address part of PORT can be foretold. The two numbers after it carry the
            // port the client listens on, which changes from run to run.
            steps = {ExpectPrefix("PORT 127,0,0,1,"), Send("200 PORT command successful\r\n")};
        }
        steps.push_back(Expect(command));
        steps.push_back(Send("150 Here comes the listing\r\n"));
        if (GetParam() == Mode::Active) steps.push_back(ActiveConnect());
        return steps;
    }
    // A whole listing: the pieces one by one, the close, the final reply.
    static std::vector<Step> listing(const std::string& command, const std::vector<std::string>& pieces,
                                     const std::string& finalReply = "226 Transfer complete\r\n",
                                     int pauseMs = 150) {
        std::vector<Step> steps = opening(command);
        // Paced pieces wait for the client to be reading too: a slow client
        // that comes to its first receive late would find two pieces as one.
        if (pauseMs > 0 && pieces.size() > 1) steps.push_back(Delay(pauseMs));
        // A pause of 0 sends the pieces back to back, and the client may then receive several of
        // them as one.
        steps.push_back(DataSend(pieces, pauseMs));
        steps.push_back(DataClose());
        steps.push_back(Send(finalReply));
        return steps;
    }
    // Needs auto call on, since a result of 0 must mean that the login is done. A test that wants
    // it off turns it off after this call.
    void connect(const ScriptedServer& server) {
        xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
        ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0) << server.report();
    }
    void openLog() { ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0); }
    // Lines without a stamp are kept as they are: listing data is logged too, and its later lines
    // may carry none.
    std::vector<std::string> logTexts() {
        std::vector<std::string> texts;
        for (const std::string& line : readLogLines(logPath)) {
            texts.push_back(hasStamp(line) ? unstamped(line) : line);
        }
        return texts;
    }
    bool logHas(const std::string& text) {
        const auto log = logTexts();
        return std::find(log.begin(), log.end(), text) != log.end();
    }
};

}  // namespace

TEST_P(Listing, EachListTypeSendsItsCommand) {
    // The buffer serves both ways: for some types it holds the argument on entry, and for all of
    // them it receives the listing.
    struct Case {
        int32_t type;
        std::string buffer;  // the caller's text before the call
        std::string command;
    };
    // A negative type acts as 0, and 7 acts as 2. An empty argument still leaves the space after
    // LIST. The 255 characters of the last row are the longest argument taken; one more is
    // refused, as a test further down shows.
    const std::vector<Case> cases = {
        {0, "untouched", "LIST"},
        {1, "untouched", "NLST"},
        {2, "/pub", "LIST /pub"},
        {3, "*.txt", "NLST *.txt"},
        {7, "-la /pub", "LIST -la /pub"},
        {-1, "untouched", "LIST"},
        {INT32_MIN, "untouched", "LIST"},
        // Only the first line of the argument is sent.
        {2, "/pub\r\nDELE a.txt", "LIST /pub"},
        {3, "a\nb", "NLST a"},
        {2, "", "LIST "},
        {2, std::string(255, 'd'), "LIST " + std::string(255, 'd')},
    };
    // All cases share one session, so the script is put together in the order in which the calls
    // below are made. Both loops must walk the cases alike.
    std::vector<Step> steps;
    for (const Case& c : cases) {
        std::vector<Step> one = listing(c.command, {});
        steps.insert(steps.end(), one.begin(), one.end());
    }
    ScriptedServer server(session(steps));
    connect(server);
    for (const Case& c : cases) {
        std::vector<char> buffer(400, kCanary);
        // Copies the terminator as well. The longest argument takes 256 of the 400 bytes, so there
        // is always a canary byte left behind it to look at.
        std::memcpy(buffer.data(), c.buffer.c_str(), c.buffer.size() + 1);
        // An empty listing: 0, and the buffer (with any argument) as it was.
        EXPECT_EQ(xfrGetList(0, c.type, buffer.data(), static_cast<int32_t>(buffer.size())), 0)
            << "type " << c.type << " with '" << c.buffer << "': " << server.report();
        EXPECT_EQ(std::string(buffer.data()), c.buffer) << "type " << c.type;
        // The byte right behind the old terminator: an empty listing may not write there either.
        EXPECT_EQ(buffer[c.buffer.size() + 1], kCanary) << "type " << c.type;
    }
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

TEST_P(Listing, PiecesFillTheBufferOrAreDroppedWhole) {
    // A piece is what one receive brings. It is stored whole or not at all, and once one has been
    // dropped the result is the overflow, even if later pieces still fit.
    struct Case {
        const char* what;
        int32_t bufferSize;
        std::vector<std::string> pieces;
        int32_t result;
        std::string stored;  // the buffer's text afterwards ("" = untouched)
        int pauseMs = 150;   // between pieces, so that each arrives on its own
    };
    const std::string p99(99, 'a'), p100(100, 'b'), p60a(60, 'c'), p60b(60, 'd'), p30(30, 'e');
    std::string big;
    for (int i = 0; big.size() < 10000; ++i) big += "-rw-r--r-- 1 ftp ftp 1024 Jan 01 file" + std::to_string(i) + "\r\n";
    // The terminator counts: 99 characters and it fill 100 bytes, while 100 characters need 101
    // and are dropped. In the third row the first 60 leave room for 39, so the second 60 are
    // dropped, but the 30 fit and 90 are stored. If the first two arrived as one piece of 120,
    // both would be lost, hence the longer pause.
    const std::vector<Case> cases = {
        {"99 into 100", 100, {p99}, 99, p99},
        {"100 into 100", 100, {p100}, XFR_LIST_OVERFLOW, ""},
        {"60 60 30 into 100", 100, {p60a, p60b, p30}, XFR_LIST_OVERFLOW, p60a + p30, 300},
        {"size 0", 0, {"abc"}, XFR_LIST_OVERFLOW, ""},
        {"negative size", -5, {"abc"}, XFR_LIST_OVERFLOW, ""},
        {"size 0, nothing sent", 0, {}, 0, ""},
        // Back to back, so the whole listing comes within the response wait.
        {"many pieces", 20000, Pieces(big, 1000), static_cast<int32_t>(big.size()), big, 0},
    };
    std::vector<Step> steps;
    for (const Case& c : cases) {
        std::vector<Step> one = listing("LIST", c.pieces, "226 Transfer complete\r\n", c.pauseMs);
        steps.insert(steps.end(), one.begin(), one.end());
    }
    ScriptedServer server(session(steps));
    openLog();
    connect(server);
    for (const Case& c : cases) {
        // A negative size counts as no room at all. The 64 bytes added are never told to the
        // library; they are there to show writes past the stated size.
        const size_t room = static_cast<size_t>(std::max(c.bufferSize, 0));
        std::vector<char> buffer(room + 64, kCanary);
        // The size given is the case's own, not that of the vector, which is larger.
        const int32_t result = xfrGetList(0, 0, buffer.data(), c.bufferSize);
        EXPECT_EQ(result, c.result) << c.what << ": " << server.report();
        // Where nothing fits, not even a terminator is written, so every byte must still be the
        // canary. This also covers size 0 with an empty listing, which is no overflow.
        if (c.stored.empty()) {
            EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kCanary), static_cast<long>(buffer.size()))
                << c.what << ": the buffer must stay untouched";
            continue;
        }
        EXPECT_EQ(std::string(buffer.data(), c.stored.size()), c.stored) << c.what;
        EXPECT_EQ(buffer[c.stored.size()], '\0') << c.what;
        // Checks from behind the terminator to the end of the added bytes.
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(c.stored.size()) + 1, buffer.end(),
                                [](char ch) { return ch == kCanary; }))
            << c.what << ": written beyond the text";
    }
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_TRUE(logHas("*** xfrGetList"));
    // Each piece goes to the log as it came, behind "R: ".
    EXPECT_NE(readFile(logPath).find("R: " + p99), std::string::npos);
}

TEST_P(Listing, NullBufferStoresNothing) {
    std::vector<Step> steps = listing("LIST", {"abc"});
    std::vector<Step> second = listing("NLST", {});
    steps.insert(steps.end(), second.begin(), second.end());
    ScriptedServer server(session(steps));
    connect(server);
    // The stated size of 100 does not help a null buffer: the data is read and dropped as an
    // overflow. The NLST that follows shows the session still in step, and with nothing to store
    // the null buffer gives plain 0.
    EXPECT_EQ(xfrGetList(0, 0, nullptr, 100), XFR_LIST_OVERFLOW);
    EXPECT_EQ(xfrGetList(0, 1, nullptr, 100), 0);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

TEST_P(Listing, RefusedCommandAndMissingFinalReply) {
    std::vector<Step> steps;
    // Written out here because opening() would go on to the 150 reply and, in active mode,
    // connect. A refused command gets neither.
    if (GetParam() == Mode::Passive) {
        steps = {Expect("PASV"), PassiveReply()};
    } else {
        steps = {ExpectPrefix("PORT "), Send("200 OK\r\n")};
    }
    steps.push_back(Expect("LIST"));
    steps.push_back(Send("550 No files found\r\n"));
    // Two replies in a row without 226 or 250: not completed.
    for (const Step& s : listing("LIST", {"one\r\n"}, "200 Odd\r\n201 Odder\r\n")) steps.push_back(s);
    // One stray reply, then 226: a warning only.
    for (const Step& s : listing("LIST", {"two\r\n"}, "200 Odd\r\n226 Done\r\n")) steps.push_back(s);
    ScriptedServer server(session(steps));
    openLog();
    connect(server);

    // One buffer serves the three calls, so the first check, that a refusal writes nothing, has to
    // come before the listings that fill it.
    char buffer[64];
    std::memset(buffer, kCanary, sizeof buffer);
    EXPECT_EQ(xfrGetList(0, 0, buffer, sizeof buffer), XFR_SERVER_ERROR) << server.report();
    EXPECT_EQ(buffer[0], kCanary);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_REPLY_CODE), 550);
    // In active mode the client was already listening for the server when the refusal came, and
    // that socket must not be left open.
    EXPECT_EQ(record().dataSetup.listenSocket, 0u);

    // Both odd replies have to be read before the call ends. A 201 left behind would be taken for
    // an answer in the next listing.
    EXPECT_EQ(xfrGetList(0, 0, buffer, sizeof buffer), XFR_NOT_COMPLETED) << server.report();
    EXPECT_STREQ(buffer, "one\r\n");  // what arrived stays
    EXPECT_TRUE(logHas("[ERROR: 226/250 not seen]")) << readFile(logPath);
    // The code logged is that of the second reply, the last one read.
    EXPECT_TRUE(logHas("ServerCode=201")) << readFile(logPath);

    // The result is still the 5 bytes of "two\r\n"; the stray reply shows in the log alone.
    EXPECT_EQ(xfrGetList(0, 0, buffer, sizeof buffer), 5) << server.report();
    EXPECT_STREQ(buffer, "two\r\n");
    EXPECT_TRUE(logHas("[WARNING: 226/250 not seen]")) << readFile(logPath);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

TEST_P(Listing, DataThatNeverEndsTimesOut) {
    // Shorter than the 1500 ms stall below, so the client gives up while the data connection is
    // still open.
    xfr::settings.responseWait.set(500);
    std::vector<Step> steps = opening("LIST");
    steps.push_back(DataSend({"partial\r\n"}));
    steps.push_back(DataStall(1500));
    ScriptedServer server(session(steps));
    connect(server);
    char buffer[64];
    EXPECT_EQ(xfrGetList(0, 0, buffer, sizeof buffer), XFR_TIMED_OUT) << server.report();
    // The text that came before the timeout is in the buffer and terminated, although the call
    // failed.
    EXPECT_STREQ(buffer, "partial\r\n");
}

// A server that resets the data connection (it closed it with bytes unread,
// or gave up) and still reports success: the listing is no whole one.
TEST_P(Listing, ResetDataConnectionIsAnError) {
    std::vector<Step> steps = opening("NLST");
    steps.push_back(DataSend({"a.txt\r\nb.t"}));
    // Lets the client read the first bytes before the reset, since a reset may discard data that
    // has arrived but has not been read.
    steps.push_back(Delay(100));
    steps.push_back(DataReset());
    // The control connection reports success, so the error can come only from the state of the
    // data connection.
    steps.push_back(Send("226 Transfer complete\r\n"));
    ScriptedServer server(session(steps));
    openLog();
    connect(server);
    char buffer[64];
    const int32_t result = xfrGetList(0, 1, buffer, sizeof buffer);
    // Skips only when the listing ended as a success on that platform. Any other wrong result
    // there still reaches the comparison below.
    if (result > 0 && std::string(xfr::platform::kPlatformName) == "Win32") {
        GTEST_SKIP() << "Wine passes a reset on as an orderly close: nothing tells it from the end of the data";
    }
    EXPECT_EQ(result, XFR_CONNECTION_RESET) << server.report();
    EXPECT_STREQ(buffer, "a.txt\r\nb.t");
    // The data socket is closed on this way out as well.
    EXPECT_EQ(record().data.socket, 0u);
    EXPECT_NE(readFile(logPath).find("SockCode=-10054 xfrCode=-20 "), std::string::npos) << readFile(logPath);
}

TEST_P(Listing, AutoCallOffEndsWithZeroEitherWay) {
    std::vector<Step> steps = listing("NLST", {"a.txt\r\nb.txt\r\n"});
    // 50 characters for a buffer of 32 bytes: the second listing is made to overflow.
    for (const Step& s : listing("NLST", {std::string(50, 'x')})) steps.push_back(s);
    ScriptedServer server(session(steps));
    connect(server);
    // Only now, because the connect above relies on running to its end within the call.
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);

    // Calls the driver until its result is 0 or negative, at most 5000 times; a result still
    // positive then fails the comparison.
    auto drive = [] {
        int32_t result = 1;
        for (int i = 0; i < 5000 && result > 0; ++i) {
            const int32_t before = result;
            result = xfrDriver(0);
            // A state that waits repeats at once; pause then.
            if (result == before) xfr::platform::sleepMs(1);
        }
        return result;
    };
    char buffer[32];
    // Returns 0 before anything is listed: the call has only set the first state, as the next line
    // checks. The buffer is filled later by the driver calls, so it has to stay alive until they
    // are done.
    EXPECT_EQ(xfrGetList(0, 1, buffer, sizeof buffer), 0);
    EXPECT_EQ(record().step.nextState, stateNumber(State::ListChooseData));
    EXPECT_EQ(drive(), 0) << server.report();
    // Two names of 5 characters, each with its CR LF: 2 * 7 = 14. The driver's 0 does not tell the
    // length, so it is read from the record.
    EXPECT_EQ(record().listing.listLength, 14u);
    EXPECT_STREQ(buffer, "a.txt\r\nb.txt\r\n");

    // An overflow is not reported through the driver.
    EXPECT_EQ(xfrGetList(0, 1, buffer, sizeof buffer), 0);
    EXPECT_EQ(drive(), 0) << server.report();
    // The driver ends with 0 here too; this flag is what tells the overflow from a listing that
    // fitted.
    EXPECT_EQ(record().listing.listOverflow, 1);
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
}

INSTANTIATE_TEST_SUITE_P(Modes, Listing, ::testing::Values(Mode::Passive, Mode::Active), modeName);

// Arguments that do not fit a command line, and the channel checks.
class ListingArguments : public ::testing::Test {
protected:
    ListingArguments() { useShortWaits(1500); }
    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
};

TEST_F(ListingArguments, TooLongIsRefusedBeforeAnythingIsSent) {
    // The script knows a single listing. Had one of the refused calls sent anything, it would have
    // arrived where PASV is expected.
    ScriptedServer server({Send("220 Ready\r\n"), Login("bob", "secret"), Expect("PASV"), PassiveReply(),
                           Expect("LIST abc"), Send("150 Here\r\n"), DataSend({}), DataClose(),
                           Send("226 Done\r\n"), Silence()});
    xfrSetInteger(0, XFR_SET_PASSIVE, 1);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    ASSERT_EQ(xfrConnect(0, "127.0.0.1", "bob", "secret"), 0);

    // One character more than the longest argument that is accepted.
    std::string longArgument(256, 'p');
    EXPECT_EQ(xfrGetList(0, 2, longArgument.data(), 1000), XFR_BUFFER_SMALL);
    EXPECT_EQ(xfrGetList(0, 3, longArgument.data(), 1000), XFR_BUFFER_SMALL);
    // The refusal comes before anything is stored, so the caller's argument is still whole.
    EXPECT_EQ(longArgument, std::string(256, 'p'));
    // The argument is read no further than the buffer's size.
    char unterminated[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    // The array has no terminator, so the size of 3 is what ends the argument, as "abc". The
    // listing is empty, and nothing is stored over it.
    EXPECT_EQ(xfrGetList(0, 2, unterminated, 3), 0) << server.report();
    EXPECT_TRUE(server.waitFinished(2000)) << server.report();
    EXPECT_EQ(server.received().size(), 4u) << server.report();  // USER, PASS, PASV, LIST abc

    char buffer[8];
    // One channel is attached, so 0 is the only valid number. The same call on channel 0 after the
    // release fails for the other reason.
    EXPECT_EQ(xfrGetList(1, 0, buffer, 8), XFR_CHANNEL_RANGE);
    xfrRelease();
    EXPECT_EQ(xfrGetList(0, 0, buffer, 8), XFR_NOT_ATTACHED);
}
