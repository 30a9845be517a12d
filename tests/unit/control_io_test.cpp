// The receive queue, the reply reader and the senders, against a real
// loopback connection whose far end plays the server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "net/control_io.h"
#include "net/queue.h"
#include "net/sockets.h"
#include "support/fake_clock.h"
#include "support/library_test_support.h"
#include "support/system_calls.h"

namespace {

using namespace xfr;
using platform::NetError;
using platform::SocketHandle;

// Tests the receive queue, the reply reader, the count of replies owed and the senders over a real
// loopback connection, with the fixture holding both ends. A test usually writes server bytes with
// serve, calls the client code on channel 0, then compares the result and the record's fields.
// Tests of pauses and failing sends put substitutes into platform::systemCalls, and the fixture
// brings the real calls back before it closes sockets. The counters sendCalls, sleeps and fakeNow
// are shared between tests, so SetUp clears them.
constexpr uint32_t kLoopback = 0x7F000001;

using xfrtest::fakeNow;
using xfrtest::fakeSleep;
using xfrtest::fakeTick;
using xfrtest::recordSleep;
using xfrtest::sleeps;

// Drops the pauses of 0 ms, so that a test compares only those that really wait.
std::vector<uint32_t> nonzero(const std::vector<uint32_t>& values) {
    std::vector<uint32_t> out;
    for (uint32_t v : values) {
        if (v != 0) out.push_back(v);
    }
    return out;
}

std::vector<uint32_t> oneTo(uint32_t last) {
    std::vector<uint32_t> out;
    for (uint32_t k = 1; k <= last; ++k) out.push_back(k);
    return out;
}

// ---- scripted sends ------------------------------------------------------------

int sendCalls = 0;
// SetUp does not reset this, so a test that installs failThenPass must set it first.
int failuresBeforePassing = 0;

// Lets the system send at most five bytes, then fails once: a send broken
// off with part of the buffer on the wire. Later sends go through, so a
// retry would show as duplicate bytes at the server.
int32_t fivePartThenFail(SocketHandle socket, const void* data, int32_t length) {
    ++sendCalls;
    // Only the second call fails. With 20 bytes to send, the first call has already moved 5, and a
    // third call would pass everything it is given.
    if (sendCalls == 2) return NetError::kConnectionReset;
    return platform::defaultSystemCalls().socketSend(socket, data,
                                                     sendCalls == 1 && length > 5 ? 5 : length);
}

// Fails before sending anything, a few times, then sends normally.
int32_t failThenPass(SocketHandle socket, const void* data, int32_t length) {
    // The counter rises before the comparison: with a limit of 2, calls 1 and 2 fail and call 3
    // sends.
    if (++sendCalls <= failuresBeforePassing) return NetError::kNoBuffers;
    return platform::defaultSystemCalls().socketSend(socket, data, length);
}

// Returns neither progress nor an error code, a case in which a careless send loop would spin for
// ever.
int32_t sendsNothing(SocketHandle, const void*, int32_t) {
    ++sendCalls;
    return 0;
}

// ---- the fixture: channel 0 with a control connection to a loopback peer -------

class ControlChannel : public ::testing::Test {
protected:
    void SetUp() override {
        xfrtest::useShortWaits();
        // This is the first pause of a growing series; the lists of 12, 22, 32 in the timing tests
        // follow from it.
        settings.sleepTime.set(12);
        // These tests measure the pauses: each its full length.
        settings.classicTiming.set(1);
        record_ = &attached_.record();
        sleeps.clear();
        sendCalls = 0;
        fakeNow = 0;
        ASSERT_TRUE(connectPair());
    }

    void TearDown() override {
        // The real calls come back first, so that closing the log and the sockets does not run
        // through a test's substitutes.
        xfrtest::restoreSystemCalls();
        closeLog(record());
        closeChannelSocket(record(), 0, SocketKind::Control);
        closeServer();
        // Zero means no socket, which is the case when connectPair failed at its first step.
        if (listener_ != 0) platform::socketClose(listener_);
    }

    ChannelRecord& record() { return *record_; }
    // The ledger owes n replies, as after n commands.
    void owe(uint32_t n) {
        // The ledger is emptied first, so the count becomes n rather than growing by n.
        forgetReplies(record());
        for (uint32_t i = 0; i < n; ++i) countCommand(record());
    }
    Connection& queue() { return record_->control; }

    // Builds both ends in one thread: the system completes the connection into the listener's
    // backlog, so connect can return before accept is called. Returns false at the first step that
    // fails; sockets already stored in members are closed by TearDown.
    bool connectPair() {
        const int32_t listener = platform::socketCreate();
        if (listener <= 0) return false;
        listener_ = static_cast<SocketHandle>(listener);
        platform::SocketAddress address{};
        // Binding to port 0 lets the system pick a free port, and socketLocalAddress reads back
        // which one the client must connect to.
        if (platform::socketBindInet(listener_, kLoopback, 0) < 0 ||
            platform::socketListen(listener_, 4) < 0 ||
            platform::socketLocalAddress(listener_, address) < 0) {
            return false;
        }
        const int32_t client = openSocket(SocketKind::Control);
        if (client <= 0) return false;
        // Stored at once, so TearDown also closes the client socket when a later step fails.
        record().control.socket = static_cast<SocketHandle>(client);
        resetQueue(queue());
        platform::SocketAddress to{};
        to.family = platform::kAddressFamilyInet;
        to.port = address.port;
        to.address = kLoopback;
        if (platform::socketConnect(record().control.socket, to) != 0) return false;
        platform::SocketAddress peer{};
        const int32_t server = platform::socketAccept(listener_, peer);
        if (server <= 0) return false;
        server_ = static_cast<SocketHandle>(server);
        return true;
    }

    // The server's side of the conversation.
    void serve(const std::string& bytes) {
        size_t sent = 0;
        // One send may take only part of the bytes, so the loop goes on from where the last one
        // stopped.
        while (sent < bytes.size()) {
            const int32_t n = platform::socketSend(server_, bytes.data() + sent,
                                                   static_cast<int32_t>(bytes.size() - sent));
            // A failed ASSERT returns from serve only. The calling test runs on, but is marked as
            // failed.
            ASSERT_GT(n, 0) << "server send failed";
            sent += static_cast<size_t>(n);
        }
    }

    void closeServer() {
        if (server_ != 0) platform::socketClose(server_);
        // Clearing the handle makes a second call harmless, as when a test closes the server and
        // TearDown does so again.
        server_ = 0;
    }

    // Everything the client sent, once the client's side has been closed.
    std::string receivedByServer() {
        xfrtest::restoreSystemCalls();
        // Closing the client's side gives the server an end of stream, so the loop below stops
        // right after the last byte instead of waiting out its limit. After this the test can send
        // nothing more.
        closeChannelSocket(record(), 0, SocketKind::Control);
        std::string out;
        char buffer[4096];
        for (int i = 0; i < 1000; ++i) {
            if (!waitReadable(server_, 2000)) break;
            const int32_t n = platform::socketRecv(server_, buffer, sizeof buffer);
            // Zero is the end of the stream and a negative value an error; both end the collection
            // with what has come so far.
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    // Bytes the peer sent are on their way: wait (bounded) until they can be loaded.
    void awaitArrival() { ASSERT_EQ(waitReadable(record().control.socket, 2000), 1); }

    // Members are destroyed in reverse order, so this guard outlives both the temporary directory
    // and the attached library.
    xfrtest::SettingsGuard settingsGuard_;
    xfrtest::AttachedLibrary attached_;
    xfrtest::TempDir temp_;
    // Points into the library's own record and is valid only while attached_ exists.
    ChannelRecord* record_ = nullptr;
    SocketHandle listener_ = 0;
    SocketHandle server_ = 0;
};

// ---- replies -------------------------------------------------------------------

TEST_F(ControlChannel, SingleLineReplyFillsTheReplyFields) {
    serve("220 Ready\r\n");
    // The result is the length of the final line with its line end: nine characters and "\r\n"
    // make 11.
    EXPECT_EQ(readReply(record()), 11);
    EXPECT_EQ(record().replies.replyCode, 220);
    EXPECT_STREQ(record().recvText, "220 Ready\r\n");
    EXPECT_STREQ(record().replyText, "220 Ready\r\n");
    EXPECT_STREQ(record().replies.errorReply, "");
    // The tail begins after the code and the one separator behind it, and keeps the line end.
    EXPECT_STREQ(record().replies.replyTail, "Ready\r\n");
}

TEST_F(ControlChannel, MultiLineReplyEndsAtItsFinalLineAndLogsTheOthers) {
    const std::string log = temp_.file("reply.log");
    ASSERT_GT(openLog(record(), log.c_str()), 0);
    serve("230-Welcome\r\n more text\r\n230 Done\r\n");
    // Only the final line is counted: "230 Done\r\n" has 10 bytes, although replyText below holds
    // all three lines.
    EXPECT_EQ(readReply(record()), 10);
    EXPECT_EQ(record().replies.replyCode, 230);
    EXPECT_STREQ(record().recvText, "230 Done\r\n");
    EXPECT_STREQ(record().replyText, "230-Welcome\r\n more text\r\n230 Done\r\n");
    EXPECT_STREQ(record().replies.errorReply, "");
    closeLog(record());

    std::vector<std::string> replyLines;
    for (const std::string& line : xfrtest::readLogLines(log)) {
        if (!xfrtest::hasStamp(line)) continue;
        const std::string text = xfrtest::unstamped(line);
        // Other log entries, such as those for opening the log, are left out, so the comparison
        // depends only on reply lines.
        if (text.rfind("r: ", 0) == 0 || text.rfind("c: ", 0) == 0) replyLines.push_back(text);
    }
    // A line with a code is logged under "r: " and a line without one under "c: ". The second
    // blank in "c:  more text" is the line's own leading blank. The final line is not among them.
    EXPECT_EQ(replyLines, (std::vector<std::string>{"r: 230-Welcome", "c:  more text"}));
}

// A reply, the level from which codes count as errors, and what readReply must make of the two.
// The result is the final line's length, negative for an error.
struct LevelCase {
    const char* reply;
    int32_t errorLevel;
    int32_t result;
    int32_t code;
    const char* errorReply;
};

// GoogleTest finds this by the argument's type and prints the case readably instead of as raw
// bytes.
void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << "'" << c.reply << "' at level " << c.errorLevel;
}

class ReplyLevel : public ControlChannel, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ReplyLevel, DecidesErrorsByTheLevel) {
    const LevelCase& c = GetParam();
    settings.errorReplyLevel.set(c.errorLevel);
    serve(c.reply);
    EXPECT_EQ(readReply(record()), c.result) << "reply '" << c.reply << "' level " << c.errorLevel;
    EXPECT_EQ(record().replies.replyCode, c.code);
    EXPECT_STREQ(record().replies.errorReply, c.errorReply);
}

// The 18 bytes of the 550 reply give -18 at level 400 but 18 at level 600, and a code equal to the
// level is already an error. Lines that end no reply run into the time-out; errorReply still
// collects those with code 0 or a code at or above the level, so 2000 is kept there and 99 is not.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyLevel,
    ::testing::Values(LevelCase{"550 No such file\r\n", 400, -18, 550, "550 No such file\r\n"},
                      LevelCase{"550 No such file\r\n", 600, 18, 550, ""},
                      LevelCase{"400 At the level\r\n", 400, -18, 400, "400 At the level\r\n"},
                      LevelCase{"399 Below it\r\n", 400, 14, 399, ""},
                      // no code: text, which never ends a reply, however it is spaced
                      LevelCase{"abc def\r\n", 400, XFR_TIMED_OUT, 0, "abc def\r\n"},
                      LevelCase{"99x nonsense\r\n", 400, XFR_TIMED_OUT, 99, ""},
                      // no reply has a fourth digit, nor a first one above 5
                      LevelCase{"2000 ok\r\n", 400, XFR_TIMED_OUT, 2000, "2000 ok\r\n"},
                      LevelCase{"700 high\r\n", 400, XFR_TIMED_OUT, 700, "700 high\r\n"},
                      // a code and the line's end is a whole reply
                      LevelCase{"213\r\n", 400, 5, 213, ""},
                      // three characters make a whole reply
                      LevelCase{"200", 400, 3, 200, ""}));

TEST_F(ControlChannel, AZeroByteStaysInItsLineAndACutLineIsNoReply) {
    // A zero byte ends the line's text, not the line: the reply behind it in
    // the same piece is read as the reply.
    serve(std::string("\0junk\r\n213 1000\r\n", 18));
    EXPECT_EQ(readReply(record()), 10);
    EXPECT_EQ(record().replies.replyCode, 213);
    EXPECT_STREQ(record().recvText, "213 1000\r\n");
    // The server closes inside its final line: "213 1" of "213 1000" is no
    // reply, though it reads like one.
    serve("213 1");
    closeServer();
    EXPECT_EQ(readReply(record()), kNoReply);
}

TEST_F(ControlChannel, ErrorLineEndsTheReadInsideAMultiLineReply) {
    serve("230-first\r\n550 refused\r\n230 rest\r\n");
    EXPECT_EQ(readReply(record()), -18);
    EXPECT_EQ(record().replies.replyCode, 550);
    // The text stops with the error line. "230 rest" stays queued and must not appear here.
    EXPECT_STREQ(record().replyText, "230-first\r\n550 refused\r\n");
    EXPECT_STREQ(record().replies.errorReply, "550 refused\r\n");
    // The rest of that reply waits for the next read.
    EXPECT_EQ(readReply(record()), 10);
    // Each read starts its texts afresh, so nothing of the refused part remains.
    EXPECT_STREQ(record().replyText, "230 rest\r\n");
    EXPECT_STREQ(record().replies.errorReply, "");
}

TEST_F(ControlChannel, PartialLineCountsAsWholeOnceTheLineWaitRunsOut) {
    settings.lineWait.set(150);
    serve("220 Rea");
    // No line end ever comes; after 150 ms the seven characters received are taken as the line.
    EXPECT_EQ(readReply(record()), 7);
    EXPECT_STREQ(record().recvText, "220 Rea");
    EXPECT_EQ(record().replies.replyCode, 220);
}

TEST_F(ControlChannel, LineArrivingInPiecesIsJoinedWithinTheLineWait) {
    // The limit is far above the 60 ms delay below, so a slow machine does not turn the second
    // piece into a late one.
    settings.lineWait.set(1500);
    serve("220 Re");
    std::thread rest([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        serve("ady\r\n");
    });
    const int32_t result = readReply(record());
    // The thread must be joined before it goes out of scope, otherwise the program is terminated.
    rest.join();
    EXPECT_EQ(result, 11);
    EXPECT_STREQ(record().recvText, "220 Ready\r\n");
}

TEST_F(ControlChannel, PeerCloseEndsTheReplyWithOne) {
    serve("221 Bye\r\n");
    closeServer();
    EXPECT_EQ(readReply(record()), 9);
    // A result of 1 cannot be mistaken for a length, because a whole reply has at least three
    // characters.
    EXPECT_EQ(readReply(record()), 1);
    EXPECT_STREQ(record().replyText, "");
}

// The states first wait for the reply to be queued, then read it: a close
// right behind the reply must not lose the reply already in the queue.
TEST_F(ControlChannel, AReplyQueuedBeforeThePeerClosedIsStillRead) {
    serve("226 Done\r\n");
    closeServer();
    // This wait moves the reply into the queue before anything is read, so the close is met while
    // the reply is still unread.
    ASSERT_EQ(waitQueueData(queue(), 1000), 1);
    EXPECT_EQ(readReply(record()), 10);
    EXPECT_STREQ(record().recvText, "226 Done\r\n");
    EXPECT_EQ(record().replies.replyCode, 226);
    EXPECT_EQ(readReply(record()), 1);
}

TEST_F(ControlChannel, SilenceTimesOut) {
    settings.responseWait.set(300);
    settings.lineWait.set(100);
    EXPECT_EQ(readReply(record()), -22);
}

TEST_F(ControlChannel, NoControlSocketReadsNothing) {
    const SocketHandle socket = record().control.socket;
    // Zero stands for no socket, and the result is the same 1 as for a closed connection. The real
    // handle is put back at the end so that TearDown can close it.
    record().control.socket = 0;
    serve("220 Ready\r\n");
    EXPECT_EQ(readReply(record()), 1);
    record().control.socket = socket;
}

TEST_F(ControlChannel, OverlongLineIsCutAt4095Characters) {
    // The line has 4 + 5000 + 2 = 5006 bytes, well beyond the 4095 characters that are kept.
    serve("200 " + std::string(5000, 'x') + "\r\n");
    EXPECT_EQ(readReply(record()), 4095);
    EXPECT_EQ(std::strlen(record().recvText), 4095u);
    EXPECT_EQ(record().replies.replyCode, 200);
    EXPECT_EQ(std::strlen(record().replyText), 4095u);
}

TEST_F(ControlChannel, ReplyTextAndErrorReplyKeepOnlyWhatFits) {
    // 50 lines without a code: each one goes to both texts.
    std::string lines;
    for (int i = 0; i < 50; ++i) {
        // Each line is 4 + 94 + 2 = 100 bytes, so the 50 lines overflow both texts. The letter
        // changes from line to line, which exposes a cut at the wrong place.
        lines += "abcd" + std::string(94, static_cast<char>('a' + i % 26)) + "\r\n";
    }
    record().listing.listOverflow = 0x5A;  // the field right behind errorReply
    serve(lines + "200 ok\r\n");
    EXPECT_EQ(readReply(record()), 8);
    EXPECT_EQ(record().replies.replyCode, 200);
    // The 4095 characters are 40 whole lines and 95 bytes of the next; errorReply gets two lines
    // and 55 bytes. Both are cut inside a line, and the final "200 ok" no longer fits.
    EXPECT_EQ(std::string(record().replyText), lines.substr(0, 4095));
    EXPECT_EQ(std::string(record().replies.errorReply), lines.substr(0, 255));
    // An unchanged value shows that filling errorReply did not run over its end.
    EXPECT_EQ(record().listing.listOverflow, 0x5A);
}

struct CodeCase {
    const char* line;
    int32_t code;
    const char* tail;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << "'" << c.line << "'"; }

class ReplyCode : public ControlChannel, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ReplyCode, ReadsLeadingDigitsAndSetsTheTail) {
    const CodeCase& c = GetParam();
    // The line is placed straight into recvText, so only the parsing is tested and no bytes cross
    // the connection.
    std::strcpy(record().recvText, c.line);
    EXPECT_EQ(parseReplyCode(record()), c.code) << "line '" << c.line << "'";
    EXPECT_STREQ(record().replies.replyTail, c.tail) << "line '" << c.line << "'";
}

// One character after the digits is always skipped, whatever it is: "No code" has no digits, gives
// 0 and loses its "N". In "12345678901 x" the first ten digits form the code, the eleventh is
// skipped, and the tail starts at the blank.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReplyCode,
    ::testing::Values(CodeCase{"220 Ready\r\n", 220, "Ready\r\n"},
                      CodeCase{"230-More\r\n", 230, "More\r\n"},
                      CodeCase{"No code\r\n", 0, "o code\r\n"},
                      CodeCase{"257 \"/home\"", 257, "\"/home\""},
                      CodeCase{"200", 200, ""},
                      // ten digits at most; the eleventh stands where the separator would
                      CodeCase{"12345678901 x", 1234567890, " x"},
                      // a code beyond the 32-bit range stays the largest code
                      CodeCase{"9999999999 x", 2147483647, "x"}));

// ---- replies owed -------------------------------------------------------------

TEST_F(ControlChannel, EachFinalReplySettlesOneOwed) {
    struct Case {
        const char* bytes;
        int reads;
        uint32_t owedAfter;
    };
    const Case cases[] = {
        {"200 ok\r\n", 1, 0},
        {"150 go\r\n", 1, 1},                    // preliminary: the final one is still owed
        {"150 go\r\n150 0.1 seconds\r\n", 2, 0},  // a second 1xx ends the command
        {"550-first\r\n", 1, 1},                 // an error stops at its first line; its end is owed
        {"550-first\r\n550 end\r\n", 2, 0},
        {"550 no\r\n", 1, 0},
    };
    for (const Case& c : cases) {
        // The ledger starts at exactly one owed reply for each case, whatever the case before
        // left.
        owe(1);
        serve(c.bytes);
        for (int i = 0; i < c.reads; ++i) readReply(record());
        EXPECT_EQ(owedReplyCount(record()), c.owedAfter) << c.bytes;
        // Clears what this case left in the queue, so the next one reads only its own bytes.
        dropRepliesUntil(record(), 0);
    }
}

TEST_F(ControlChannel, EarlierRepliesAreDroppedAsTheyArrive) {
    owe(3);  // two earlier commands and the newest
    serve("226 old transfer\r\n");
    awaitArrival();
    // The target is to leave one reply owed. Dropping the 226 takes the count from 3 to 2, so the
    // answer is 0: not there yet.
    EXPECT_EQ(dropRepliesUntil(record(), 1), 0);
    EXPECT_EQ(owedReplyCount(record()), 2u);
    serve("213 5\r\n257 \"/home\"\r\n");
    awaitArrival();
    // "213 5" brings the count down to 1 and dropping stops there, which leaves the 257 line, the
    // newest command's reply, for readReply.
    EXPECT_EQ(dropRepliesUntil(record(), 1), 1);
    EXPECT_EQ(readReply(record()), 13);
    EXPECT_STREQ(record().recvText, "257 \"/home\"\r\n");
    EXPECT_EQ(owedReplyCount(record()), 0u);
}

TEST_F(ControlChannel, DrainReadsWhatIsOwedThenDropsTheRest) {
    owe(2);
    serve("226 done\r\n");
    awaitArrival();
    EXPECT_EQ(dropRepliesUntil(record(), 0), 0);  // one is still to come
    serve("500 late\r\nunasked text");
    awaitArrival();
    // The late 500 settles the last reply owed. With a target of 0 the stray text behind it is
    // thrown away too, as the empty queue below confirms.
    EXPECT_EQ(dropRepliesUntil(record(), 0), 1);
    EXPECT_EQ(owedReplyCount(record()), 0u);
    EXPECT_EQ(waitQueueData(queue(), 0), 0);
    closeServer();
    owe(1);
    // With one reply owed and the peer gone, the wait can never succeed, and -1 tells this apart
    // from "not yet".
    EXPECT_EQ(dropRepliesUntil(record(), 0), -1);
}

TEST_F(ControlChannel, DrainDiscardsWaitingReplies) {
    serve("226 old\r\n250 older\r\n");
    awaitArrival();
    // Nothing is owed here, yet both waiting replies must go, or the next read would return "226
    // old" for a new command.
    dropRepliesUntil(record(), 0);
    EXPECT_EQ(waitQueueData(queue(), 0), 0);
    serve("200 new\r\n");
    EXPECT_EQ(readReply(record()), 9);
    EXPECT_STREQ(record().replyText, "200 new\r\n");
}

TEST_F(ControlChannel, DrainOnAnIdleConnectionLoadsTwiceWithoutSleeping) {
    platform::systemCalls.sleepMs = recordSleep;
    const uint32_t before = queue().queue.emptyLoads;
    dropRepliesUntil(record(), 0);
    // The counter runs on from earlier loads, so only the difference is compared.
    EXPECT_EQ(queue().queue.emptyLoads - before, 2u);
    EXPECT_TRUE(nonzero(sleeps).empty());
}

// ---- the queue -------------------------------------------------------------------

std::string pattern(size_t length, size_t offset = 0) {
    std::string out(length, '\0');
    // The pattern repeats every 53 bytes, which does not divide the ring size of 4096, so bytes
    // shifted by a whole ring would not match. The offset lets a later piece continue an earlier
    // one.
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>('A' + (offset + i) % 53);
    return out;
}

uint32_t queued(const Connection& connection) {
    const ReceiveQueue& queue = connection.queue;
    // Adding 4096 keeps the difference from going below zero after a wrap: with readIndex 3990 and
    // writeIndex 904, (904 + 4096 - 3990) % 4096 = 1010.
    return (static_cast<uint32_t>(queue.writeIndex) + 4096u - queue.readIndex) % 4096u;
}

// Loads (never taking, so the ring is not started afresh) until it holds
// `count` bytes or a bounded number of tries has passed.
void loadUntil(Connection& queue, uint32_t count) {
    // At most 400 tries with 5 ms pauses, about two seconds. Running out is not reported, so
    // callers check queued afterwards.
    for (int i = 0; i < 400 && queued(queue) < count; ++i) {
        if (loadQueue(queue) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Takes until `count` bytes came or the connection has gone quiet.
std::string takeBytes(Connection& queue, size_t count) {
    std::string out;
    std::vector<char> buffer(count);
    for (int i = 0; i < 100 && out.size() < count; ++i) {
        // Anything but 1 means no data came within 500 ms or the connection ended; the caller then
        // gets a shorter string and its comparison fails.
        if (waitQueueData(queue, 500) != 1) break;
        const int32_t n = takeFromQueue(queue, buffer.data(),
                                        static_cast<uint32_t>(count - out.size()));
        if (n > 0) out.append(buffer.data(), static_cast<size_t>(n));
    }
    return out;
}

TEST_F(ControlChannel, FullQueueHolds4095BytesAndLoadsNoMore) {
    serve(pattern(5000));
    loadUntil(queue(), 4095);
    // One of the 4096 places stays unused, because equal indexes already mean empty. The free
    // place holds the zero byte checked below.
    ASSERT_EQ(queued(queue()), 4095u);
    // A full queue answers 0, not -1: the connection is still open and 905 bytes are waiting in
    // the system.
    EXPECT_EQ(loadQueue(queue()), 0);
    EXPECT_EQ(queue().queue.ring[queue().queue.writeIndex], 0);

    std::vector<char> buffer(8000);
    EXPECT_EQ(takeFromQueue(queue(), buffer.data(), 8000), 4095);
    EXPECT_EQ(std::string(buffer.data(), 4095), pattern(4095));
    // The rest comes with the next loads, the ring started afresh.
    EXPECT_EQ(takeBytes(queue(), 905), pattern(905, 4095));
}

TEST_F(ControlChannel, RingWrapsAroundWithoutLosingOrder) {
    serve(pattern(4000));
    loadUntil(queue(), 4000);
    ASSERT_EQ(queued(queue()), 4000u);
    // Ten bytes are left on purpose. Taking all 4000 would empty the queue and let the ring start
    // again at the front, so nothing would wrap.
    std::string got = takeBytes(queue(), 3990);
    ASSERT_EQ(got, pattern(3990));
    ASSERT_EQ(queue().queue.readIndex, 3990);  // ten bytes left near the end of the ring

    serve(pattern(1000, 4000));
    // The ten old bytes and the 1000 new ones. The write index passes the end of the ring and
    // comes to 5000 - 4096 = 904.
    loadUntil(queue(), 1010);
    ASSERT_EQ(queued(queue()), 1010u);
    EXPECT_LT(queue().queue.writeIndex, queue().queue.readIndex) << "the newest bytes wrapped to the front";
    EXPECT_EQ(queue().queue.ring[queue().queue.writeIndex], 0);
    got += takeBytes(queue(), 1010);
    EXPECT_EQ(got, pattern(5000));
}

TEST_F(ControlChannel, PeekLeavesTheBytesQueued) {
    serve("150 Opening\r\n");
    ASSERT_EQ(waitQueueData(queue(), 2000), 1);
    char peeked[8] = {};
    // Three bytes are copied without moving the read index, so the take below still gets all 13.
    EXPECT_EQ(peekQueue(queue(), peeked, 3), 3);
    EXPECT_EQ(std::string(peeked, 3), "150");
    char taken[32] = {};
    EXPECT_EQ(takeFromQueue(queue(), taken, sizeof taken), 13);
    EXPECT_STREQ(taken, "150 Opening\r\n");
}

TEST_F(ControlChannel, LoadAfterPeerCloseReportsMinusOne) {
    closeServer();
    // A closed peer also makes the socket readable, so this wait returns once the close has
    // arrived.
    awaitArrival();
    EXPECT_EQ(loadQueue(queue()), -1);
    char buffer[16];
    EXPECT_EQ(takeFromQueue(queue(), buffer, sizeof buffer), -1);
}

TEST_F(ControlChannel, EmptyWaitWithLimitZeroLoadsTwiceAndNeverSleeps) {
    platform::systemCalls.sleepMs = recordSleep;
    const uint32_t before = queue().queue.emptyLoads;
    // With a limit of zero the call only looks: 0 says that nothing is queued and that the
    // connection is still there.
    EXPECT_EQ(waitQueueData(queue(), 0), 0);
    EXPECT_EQ(queue().queue.emptyLoads - before, 2u);
    // The list is checked unfiltered, so even a pause of 0 ms would fail here, unlike in the drain
    // test above.
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(ControlChannel, EmptyWaitPausesGrowBy10Ms) {
    platform::systemCalls.tickCount = fakeTick;
    platform::systemCalls.sleepMs = fakeSleep;
    // 100 ms from here the 32-bit count has wrapped round to 84, so a plain "now < deadline"
    // comparison would end the wait at once.
    fakeNow = 0xFFFFFFF0u;  // the deadline lies beyond the wrap of the tick count
    const uint32_t before = queue().queue.emptyLoads;
    EXPECT_EQ(waitQueueData(queue(), 100), 0);
    // After three pauses 66 ms have passed, short of 100; the fourth brings 108 and ends the wait.
    // The four pauses add four empty loads to the two that a wait without pauses makes.
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{12, 22, 32, 42}));
    EXPECT_EQ(queue().queue.emptyLoads - before, 6u);
}

TEST_F(ControlChannel, ReadLineStopsAtTheBufferSize) {
    serve("220 Ready\r\n");
    awaitArrival();
    char line[8];
    // A buffer of 8 holds seven characters and the terminator. The cut line's remaining four bytes
    // stay queued and come with the next call.
    EXPECT_EQ(readLine(queue(), line, sizeof line, 500), 7);
    EXPECT_STREQ(line, "220 Rea");
    EXPECT_EQ(readLine(queue(), line, sizeof line, 500), 4);
    EXPECT_STREQ(line, "dy\r\n");
}

TEST_F(ControlChannel, ReadLineTakesOneLineAtATime) {
    serve("331 Need password\r\n230 In\r\n");
    awaitArrival();
    char line[64];
    EXPECT_EQ(readLine(queue(), line, sizeof line, 500), 19);
    EXPECT_STREQ(line, "331 Need password\r\n");
    EXPECT_EQ(readLine(queue(), line, sizeof line, 500), 8);
    EXPECT_STREQ(line, "230 In\r\n");
}

// ---- sending ---------------------------------------------------------------------

TEST_F(ControlChannel, SendControlFormatsIntoSendTextAndSends) {
    // The result is the number of bytes after formatting, 5 + 9 + 2 = 16, and the formatted text
    // stays in sendText.
    EXPECT_EQ(sendControl(record(), "USER %s\r\n", "anonymous"), 16);
    EXPECT_STREQ(record().sendText, "USER anonymous\r\n");
    EXPECT_EQ(receivedByServer(), "USER anonymous\r\n");
}

TEST_F(ControlChannel, SendWithoutWaitBeforeSendChecksTheSocketIsAlive) {
    settings.waitBeforeSend.set(0);
    platform::systemCalls.sleepMs = recordSleep;
    Connection none{};
    EXPECT_EQ(sendAll(record().control, "NOOP\r\n", 6), 6);
    // An empty Connection has socket 0, which must be refused although the wait for a writable
    // socket is switched off.
    EXPECT_EQ(sendAll(none, "NOOP\r\n", 6), -1);
    EXPECT_EQ(receivedByServer(), "NOOP\r\n");
}

TEST_F(ControlChannel, BrokenOffSendIsNotRepeated) {
    platform::systemCalls.socketSend = fivePartThenFail;
    platform::systemCalls.sleepMs = recordSleep;
    const std::string block = "0123456789abcdefghij";
    // The error is returned, not the five bytes already sent. Sending the block again would put
    // those five on the wire twice.
    EXPECT_EQ(sendAll(record().control, block.data(), 20), NetError::kConnectionReset);
    EXPECT_EQ(sendCalls, 2);
    EXPECT_TRUE(nonzero(sleeps).empty()) << "a retry was scheduled";
    EXPECT_EQ(receivedByServer(), "01234");
}

TEST_F(ControlChannel, SendThatFailedBeforeAnyByteIsRetried) {
    failuresBeforePassing = 2;
    platform::systemCalls.socketSend = failThenPass;
    platform::systemCalls.sleepMs = recordSleep;
    EXPECT_EQ(sendAll(record().control, "STOR a.txt\r\n", 12), 12);
    EXPECT_EQ(sendCalls, 3);
    // The pause grows by 1 ms with each failed attempt. Repeating is possible here because no byte
    // had left before the failures.
    EXPECT_EQ(nonzero(sleeps), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(receivedByServer(), "STOR a.txt\r\n");
}

TEST_F(ControlChannel, SendThatMovesNothingIsAFailure) {
    platform::systemCalls.socketSend = sendsNothing;
    platform::systemCalls.sleepMs = recordSleep;
    EXPECT_EQ(sendAll(record().control, "NOOP\r\n", 6), -1);
    // Moving no bytes counts as a failed attempt, and 100 attempts are the limit.
    EXPECT_EQ(sendCalls, 100);
}

TEST_F(ControlChannel, SendWithoutASocketFailsAfter100Attempts) {
    platform::systemCalls.sleepMs = recordSleep;
    Connection none{};
    EXPECT_EQ(sendAll(none, "NOOP\r\n", 6), -1);
    // One pause follows each of the 100 attempts. They would add up to 5050 ms, so recordSleep
    // notes them instead of waiting.
    EXPECT_EQ(nonzero(sleeps), oneTo(100));
}

TEST_F(ControlChannel, SendToAConnectionThatStaysFullEndsWithinTheResponseWait) {
    // The fill loop needs a non-blocking socket: nobody reads at the far end, and a blocking send
    // would hang once the buffers are full.
    ASSERT_EQ(platform::socketSetNonBlocking(record().control.socket, true), 0);
    std::vector<char> block(65536, 'x');
    int32_t n = 0;
    for (int i = 0; i < 20000 && n != NetError::kWouldBlock; ++i) {
        n = platform::socketSend(record().control.socket, block.data(), 65536);
        ASSERT_TRUE(n > 0 || n == NetError::kWouldBlock) << n;
    }
    // Confirms that the socket is not writable before the clock is replaced, so the send below
    // really starts on a full connection.
    ASSERT_EQ(pollSocket(record().control.socket, kPollWritable), 0);
    settings.responseWait.set(50);
    platform::systemCalls.tickCount = fakeTick;
    platform::systemCalls.sleepMs = fakeSleep;
    // After 12 + 22 = 34 ms the limit of 50 is not reached; the third pause passes it at 66 ms.
    EXPECT_EQ(sendAll(record().control, "QUIT\r\n", 6), -1);
    // The first attempt waits out the response wait (12 + 22 + 32 ms), which
    // bounds the whole send: no attempt follows.
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{12, 22, 32}));
}

TEST_F(ControlChannel, SendToAGonePeerFails) {
    closeServer();
    platform::systemCalls.sleepMs = recordSleep;
    int32_t result = 0;
    // The first send may still be taken by the system; the peer's reset
    // makes a following one fail.
    for (int i = 0; i < 5 && result >= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Only the pauses of the last send are compared, so those of earlier rounds are removed.
        sleeps.clear();
        result = sendAll(record().control, "QUIT\r\n", 6);
    }
    EXPECT_LT(result, 0);
    // The error comes before any byte of this send has left, so all 100 attempts are used up
    // before it fails.
    EXPECT_EQ(nonzero(sleeps), oneTo(100));
}

}  // namespace
