// Socket primitives: polls and waits, closing, dotted addresses, name
// resolution, the local address and the control connect, over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "net/queue.h"
#include "net/sockets.h"
#include "support/fake_clock.h"
#include "support/library_test_support.h"
#include "support/system_calls.h"

namespace {

using namespace xfr;
using platform::NetError;
using platform::SocketHandle;

constexpr uint32_t kLoopback = 0x7F000001;

using xfrtest::fakeNow;
using xfrtest::fakeSleep;
using xfrtest::fakeTick;
using xfrtest::recordSleep;
using xfrtest::sleeps;

// ---- dotted addresses (no connection needed) -------------------------------------

struct DottedCase {
    const char* text;
    // The exact result expected from isDottedAddress; the address below is compared only when this
    // is not 0.
    int32_t dotted;
    uint32_t address;
};

// GoogleTest finds this function through the namespace of the argument, so it has to stay beside
// the type. Failures then show the text instead of the raw bytes of the struct.
void PrintTo(const DottedCase& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class DottedAddress : public ::testing::TestWithParam<DottedCase> {};

TEST_P(DottedAddress, RecognisesAndParses) {
    const DottedCase& c = GetParam();
    EXPECT_EQ(isDottedAddress(c.text), c.dotted) << "text '" << c.text << "'";
    if (c.dotted) {
        EXPECT_EQ(parseDottedAddress(c.text), c.address) << "text '" << c.text << "'";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DottedAddress,
    ::testing::Values(DottedCase{"10.0.0.1", 1, 0x0A000001},
                      DottedCase{"255.255.255.255", 1, 0xFFFFFFFF},
                      DottedCase{"127.0.0.1", 1, kLoopback}, DottedCase{"0.0.0.0", 1, 0},
                      // reading stops behind the fourth field
                      DottedCase{"10.0.0.1.5", 1, 0x0A000001},
                      DottedCase{"192.168.1.2.", 1, 0xC0A80102},
                      // an empty field counts as 0
                      DottedCase{"1..2.3", 1, 0x01000203}, DottedCase{"10.0.0.256", 0, 0},
                      DottedCase{"10.0.0", 0, 0}, DottedCase{"10.0.0.", 0, 0},
                      DottedCase{"ftp.example.com", 0, 0}, DottedCase{"10.0.0.1x", 0, 0},
                      DottedCase{"99999999999.0.0.1", 0, 0}, DottedCase{"", 0, 0},
                      DottedCase{"-1.0.0.1", 0, 0}));

// ---- IPv6 texts ----------------------------------------------------------------------

struct Ipv6Case {
    const char* text;
    bool valid;
    const char* canonical;  // the RFC 5952 form of what it parses to
};

// Prints the text alone, so a failing row is named by its input.
void PrintTo(const Ipv6Case& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class Ipv6Text : public ::testing::TestWithParam<Ipv6Case> {};

// Parsed into 16 bytes and formatted back in the one canonical form, which
// parses to the same bytes again.
TEST_P(Ipv6Text, ParsesAndFormatsCanonically) {
    const Ipv6Case& c = GetParam();
    uint8_t bytes[16] = {};
    // The parser takes a length and does not depend on a terminator. The assertion also covers the
    // refused texts, for which the test then ends because there is nothing to format.
    ASSERT_EQ(parseIPv6Text(c.text, std::strlen(c.text), bytes), c.valid);
    if (!c.valid) return;
    char text[kAddressTextSize];
    ASSERT_GT(formatIPv6Text(bytes, text, sizeof text), 0);
    EXPECT_STREQ(text, c.canonical);
    uint8_t again[16] = {};
    // Reading the canonical text back shows that shortening lost nothing, independently of the
    // expected string in the row.
    ASSERT_TRUE(parseIPv6Text(text, std::strlen(text), again));
    EXPECT_EQ(std::memcmp(bytes, again, sizeof bytes), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Ipv6Text,
    ::testing::Values(Ipv6Case{"::1", true, "::1"}, Ipv6Case{"::", true, "::"},
                      Ipv6Case{"0:0:0:0:0:0:0:1", true, "::1"},
                      Ipv6Case{"2001:DB8:0:0:8:800:200C:417A", true, "2001:db8::8:800:200c:417a"},
                      Ipv6Case{"2001:db8:0:0:1:0:0:1", true, "2001:db8::1:0:0:1"},  // the first of equal runs
                      Ipv6Case{"2001:0:0:1:0:0:0:1", true, "2001:0:0:1::1"},       // the longest run
                      Ipv6Case{"2001:db8:0:1:1:1:1:1", true, "2001:db8:0:1:1:1:1:1"},  // one zero stays
                      Ipv6Case{"fe80::", true, "fe80::"}, Ipv6Case{"1::", true, "1::"},
                      Ipv6Case{"::ffff:192.0.2.1", true, "::ffff:192.0.2.1"},
                      Ipv6Case{"64:ff9b::192.0.2.33", true, "64:ff9b::c000:221"},
                      Ipv6Case{"", false, ""}, Ipv6Case{":", false, ""}, Ipv6Case{":::", false, ""},
                      Ipv6Case{"1::2::3", false, ""}, Ipv6Case{"1:2:3:4:5:6:7", false, ""},
                      Ipv6Case{"1:2:3:4:5:6:7:8:9", false, ""}, Ipv6Case{"1:2:3:4:5:6:7::8", false, ""},
                      Ipv6Case{"12345::1", false, ""}, Ipv6Case{"g::1", false, ""}, Ipv6Case{"1:", false, ""},
                      Ipv6Case{":1", false, ""}, Ipv6Case{"::1.2.3", false, ""},
                      Ipv6Case{"::1.2.3.256", false, ""}, Ipv6Case{"::1.2.3.4.5", false, ""},
                      Ipv6Case{"1.2.3.4", false, ""}, Ipv6Case{"::1%eth0", false, ""},
                      Ipv6Case{"[::1]", false, ""}, Ipv6Case{"ftp.example.com", false, ""}));

// Brackets are optional but must be closed. IPv4 texts and null are refused with false, so a
// caller can try this reader before the dotted one.
TEST(Ipv6Text, LiteralsInBracketsAndAShortBuffer) {
    platform::SocketAddress address{};
    EXPECT_TRUE(readAddressText("[::1]", address));
    EXPECT_EQ(address.family, platform::kAddressFamilyInet6);
    EXPECT_EQ(address.address6[15], 1);
    EXPECT_TRUE(readAddressText("::1", address));
    EXPECT_FALSE(readAddressText("[::1", address));
    EXPECT_FALSE(readAddressText("127.0.0.1", address));  // IPv4 texts are the dotted reader's
    EXPECT_FALSE(readAddressText(nullptr, address));
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    // One byte less than kAddressTextSize is refused even for an address as short as "::1": the
    // size is judged by the longest text, not by the actual one.
    EXPECT_EQ(formatIPv6Text(address.address6, buffer, kAddressTextSize - 1), 0);
    EXPECT_EQ(buffer[0], '#') << "a short buffer must stay untouched";
}

// The accept takes a data connection only from the server's own address:
// the same family and bytes, the port aside; an IPv4-mapped IPv6 address is
// another host than the IPv4 one (the library's IPv6 sockets speak IPv6 alone).
TEST(Ipv6Text, SameHostComparesFamilyAndAddressNotPort) {
    platform::SocketAddress loopback6{};
    ASSERT_TRUE(readAddressText("::1", loopback6));
    platform::SocketAddress other6{};
    ASSERT_TRUE(readAddressText("::2", other6));
    platform::SocketAddress mapped{};
    ASSERT_TRUE(readAddressText("::ffff:127.0.0.1", mapped));
    // Differs from loopback6 in its port alone, so the comparison below fails if the port takes
    // part in it.
    platform::SocketAddress withPort = loopback6;
    withPort.port = 2121;
    EXPECT_TRUE(sameHost(loopback6, withPort));
    EXPECT_FALSE(sameHost(loopback6, other6));
    EXPECT_TRUE(sameHost(platform::inetAddress(kLoopback, 1), platform::inetAddress(kLoopback, 2)));
    EXPECT_FALSE(sameHost(platform::inetAddress(kLoopback, 0), platform::inetAddress(0x7F000002, 0)));
    EXPECT_FALSE(sameHost(platform::inetAddress(kLoopback, 0), mapped));
}

// The local control address is set from one thread while connects on
// others read it: each read is one whole address that was set, never half
// of an IPv6 one with half of another, nor an IPv4 one with an IPv6 flag.
TEST(LocalControlAddressThreads, AReadDuringWritesIsAlwaysOneOfTheAddressesSet) {
    xfrtest::SettingsGuard settingsGuard;
    platform::SocketAddress first{}, second{};
    ASSERT_TRUE(readAddressText("fd00::1", first));
    ASSERT_TRUE(readAddressText("::2", second));
    const platform::SocketAddress inet = platform::inetAddress(kLoopback, 0);
    const platform::SocketAddress choices[] = {first, second, inet};
    // Set before the writer starts. Otherwise an early read could return the address that was
    // there before the test, which would be counted as strange.
    setLocalControlAddress(choices[2]);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Cycles through two IPv6 addresses and one IPv4 address, so each write changes the value
        // and every third step changes the family as well.
        for (int i = 0; i < 1000000; ++i) setLocalControlAddress(choices[i % 3]);
        done = true;
    });
    int reads = 0;
    int strange = 0;
    // Ends with the writer or after two million reads, whichever comes first, so the number of
    // reads differs from run to run.
    while (!done.load() && reads < 2000000) {
        const platform::SocketAddress seen = localControlAddress();
        ++reads;
        bool known = false;
        // The family is compared as well as the host, which catches bytes of one address paired
        // with the family of another.
        for (const auto& choice : choices) known = known || (seen.family == choice.family && sameHost(seen, choice));
        if (!known) ++strange;
    }
    // The thread uses local variables by reference and must be joined before they go; destroying a
    // joinable std::thread would end the process. For the same reason there is no ASSERT between
    // its start and this line.
    writer.join();
    EXPECT_EQ(strange, 0) << "of " << reads << " reads";
}

TEST(DottedAddressText, NullIsNotAnAddress) {
    EXPECT_EQ(isDottedAddress(nullptr), 0);
    EXPECT_EQ(parseDottedAddress("not.an.address.text"), 0u);
}

TEST(DottedAddressText, FormatsIntoABufferOfAtLeast17Bytes) {
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    // The longest text and its terminator take 15 + 1 = 16 bytes, yet the rule asks for 17, so 16
    // is refused without writing.
    EXPECT_EQ(formatDottedAddress(0xFFFFFFFF, buffer, 16), 0);
    EXPECT_EQ(buffer[0], '#') << "a short buffer must stay untouched";
    EXPECT_EQ(formatDottedAddress(0xFFFFFFFF, buffer, 17), 15);
    EXPECT_STREQ(buffer, "255.255.255.255");
    EXPECT_EQ(formatDottedAddress(kLoopback, buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "127.0.0.1");
    EXPECT_EQ(formatDottedAddress(kLoopback, nullptr, 32), 0);
}

// ---- the fixture: channel 0 and a loopback listener that plays the server --------

class ChannelSockets : public ::testing::Test {
protected:
    // Prepares channel 0 and a listener on a port chosen by the system. Since SetUp ends at the
    // first failed ASSERT, the handles start as 0 and TearDown can tell which ones exist.
    void SetUp() override {
        xfrtest::useShortWaits();
        // The first pause of a wait; the expected schedules beginning with 12, 22 and 32 are built
        // on it.
        settings.sleepTime.set(12);
        // These tests measure the pauses: each its full length.
        settings.classicTiming.set(1);
        record_ = &attached_.record();
        // The recorded pauses and the fake time are shared by the whole test program, so what an
        // earlier test left must be cleared.
        sleeps.clear();
        fakeNow = 0;
        const int32_t listener = platform::socketCreate();
        ASSERT_GT(listener, 0);
        listener_ = static_cast<SocketHandle>(listener);
        platform::SocketAddress address{};
        // Port 0 lets the system choose a free one, so parallel runs do not collide. The number is
        // known only after the bind and is read back below.
        ASSERT_EQ(platform::socketBindInet(listener_, kLoopback, 0), 0);
        ASSERT_EQ(platform::socketListen(listener_, 4), 0);
        ASSERT_EQ(platform::socketLocalAddress(listener_, address), 0);
        port_ = address.port;
    }

    void TearDown() override {
        // Comes first because a test that ended at an ASSERT may have left the fake clock or sleep
        // installed.
        xfrtest::restoreSystemCalls();
        closeLog(record());
        closeChannelSocket(record(), 0, SocketKind::Control);
        closeChannelSocket(record(), 0, SocketKind::Data);
        closeChannelSocket(record(), 0, SocketKind::Listen);
        // A handle of 0 means none. Tests that close one of these themselves set it to 0, as the
        // system may have given the number to another socket by now.
        for (SocketHandle s : {server_, listener_}) {
            if (s != 0) platform::socketClose(s);
        }
    }

    ChannelRecord& record() { return *record_; }

    // Connects a control socket of the channel to the listener, accepts it.
    void connectControlPair() {
        const int32_t client = openSocket(SocketKind::Control);
        ASSERT_GT(client, 0);
        // Stored before the connect, so TearDown closes the socket even if the next steps fail.
        record().control.socket = static_cast<SocketHandle>(client);
        platform::SocketAddress to{};
        to.family = platform::kAddressFamilyInet;
        to.port = port_;
        to.address = kLoopback;
        // Completes although nobody has accepted yet: the system queues the connection at the
        // listener. That is why one thread can play both sides.
        ASSERT_EQ(platform::socketConnect(record().control.socket, to), 0);
        acceptServer();
    }

    // Must follow a connect, or it blocks. A failed ASSERT returns from this helper only, and the
    // calling test goes on with server_ still 0.
    void acceptServer() {
        platform::SocketAddress peer{};
        const int32_t server = platform::socketAccept(listener_, peer);
        ASSERT_GT(server, 0);
        server_ = static_cast<SocketHandle>(server);
    }

    // Sends the characters without the terminator and expects the system to take them in one call,
    // which holds for short replies.
    void serve(const char* text) {
        ASSERT_EQ(platform::socketSend(server_, text, static_cast<int32_t>(std::strlen(text))),
                  static_cast<int32_t>(std::strlen(text)));
    }

    // Clears the handle so that TearDown does not close the same number twice.
    void closeServer() {
        platform::socketClose(server_);
        server_ = 0;
    }

    // Closes the log before reading it, so it belongs at the end of a test: what happens
    // afterwards is not logged.
    std::vector<std::string> logged(const std::string& path) {
        closeLog(record());
        std::vector<std::string> texts;
        for (const std::string& line : xfrtest::readLogLines(path)) {
            // A stamp is 13 characters long; the text starts behind it. Lines without a stamp are
            // left out.
            if (xfrtest::hasStamp(line)) texts.push_back(line.substr(13));
        }
        return texts;
    }

    // The order of these members matters: the settings guard is built before the library is
    // attached and destroyed after it is gone.
    xfrtest::SettingsGuard settingsGuard_;
    xfrtest::AttachedLibrary attached_;
    xfrtest::TempDir temp_;
    ChannelRecord* record_ = nullptr;
    SocketHandle listener_ = 0;
    SocketHandle server_ = 0;
    uint16_t port_ = 0;
};

// ---- polls, the alive test and the connection probe -------------------------------

TEST_F(ChannelSockets, PollRefusesAnUnknownMode) {
    // Uses a live connection, so the -4 can come only from the mode and not from a bad socket.
    connectControlPair();
    for (int mode : {0, 4, -1}) {
        EXPECT_EQ(pollSocket(record().control.socket, mode), -4) << "mode " << mode;
    }
}

enum class Peer { Idle, SentText, Closed, HandleClosed, NoSocket };

// One state of the connection and the answer of each question about it. The three polls are
// compared as zero or not zero, because a poll of a dead handle may return an error number; the
// other columns are exact.
struct ReadinessCase {
    Peer peer;
    const char* name;
    int32_t readable, writable, exception, alive, probe, waitRead, waitWrite;
};

void PrintTo(const ReadinessCase& c, std::ostream* os) { *os << c.name; }

// ChannelSockets is already a test class, so the parameter comes through WithParamInterface;
// TestWithParam would add a second Test base.
class Readiness : public ChannelSockets, public ::testing::WithParamInterface<ReadinessCase> {};

TEST_P(Readiness, AnswersForTheConnectionsState) {
    const ReadinessCase& c = GetParam();
    connectControlPair();
    SocketHandle socket = record().control.socket;
    switch (c.peer) {
        case Peer::Idle: break;
        case Peer::SentText:
            serve("421 Timeout.\r\n");
            // Waits until the text has arrived. Without this, the checks below, which do not wait,
            // could still see an idle connection.
            ASSERT_EQ(waitReadable(socket, 2000), 1);
            break;
        case Peer::Closed:
            closeServer();
            // A close by the peer shows up as readable, so the same wait serves to see it arrive.
            ASSERT_EQ(waitReadable(socket, 2000), 1);
            break;
        case Peer::HandleClosed: {
            // Closes a separate socket and keeps the record's own handle intact, which TearDown
            // still has to close.
            const int32_t spare = platform::socketCreate();
            ASSERT_GT(spare, 0);
            platform::socketClose(static_cast<SocketHandle>(spare));
            socket = static_cast<SocketHandle>(spare);  // a number the system no longer knows
            break;
        }
        case Peer::NoSocket: socket = 0; break;
    }
    EXPECT_EQ(pollSocket(socket, kPollReadable) != 0, c.readable != 0) << c.name;
    EXPECT_EQ(pollSocket(socket, kPollWritable) != 0, c.writable != 0) << c.name;
    EXPECT_EQ(pollSocket(socket, kPollException) != 0, c.exception != 0) << c.name;
    EXPECT_EQ(socketAlive(socket), c.alive) << c.name;
    EXPECT_EQ(probeConnection(socket), c.probe) << c.name;
    EXPECT_EQ(waitReadable(socket, 0), c.waitRead) << c.name;
    EXPECT_EQ(waitWritable(socket, 0), c.waitWrite) << c.name;
}

// The alive test and the probe differ: after the server closed, or when text is waiting, the
// socket still counts as alive but the probe answers 0. A dead handle makes each poll nonzero, yet
// both waits return 0, so a nonzero poll alone does not mean ready.
INSTANTIATE_TEST_SUITE_P(
    States, Readiness,
    ::testing::Values(
        //                 peer              name            rd wr ex alive probe wRd wWr
        ReadinessCase{Peer::Idle, "idle", 0, 1, 0, 1, 1, 0, 1},
        ReadinessCase{Peer::SentText, "server sent text", 1, 1, 0, 1, 0, 1, 1},
        ReadinessCase{Peer::Closed, "server closed", 1, 1, 0, 1, 0, 1, 1},
        ReadinessCase{Peer::HandleClosed, "closed handle", 1, 1, 1, 0, 0, 0, 0},
        ReadinessCase{Peer::NoSocket, "socket 0", 1, 1, 1, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<ReadinessCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, hence the
        // replaced blanks.
        std::string name = info.param.name;
        for (char& ch : name) {
            if (ch == ' ') ch = '_';
        }
        return name;
    });

// The tick count at which the wait begins, its limit, and the pauses it should make.
struct WaitCase {
    uint32_t start;
    uint32_t limit;
    std::vector<uint32_t> pauses;
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << "start " << c.start << ", limit " << c.limit;
}

class WaitSchedule : public ChannelSockets, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitSchedule, PausesStartAtTheSleepTimeAndGrowBy10Ms) {
    const WaitCase& c = GetParam();
    connectControlPair();
    // Installed after the connection is made. From here on the wait takes fake time, so the test
    // does not really sleep.
    platform::systemCalls.tickCount = fakeTick;
    platform::systemCalls.sleepMs = fakeSleep;
    fakeNow = c.start;
    // The server stays silent, so the wait ends only at its limit and returns 0.
    EXPECT_EQ(waitReadable(record().control.socket, c.limit), 0) << "limit " << c.limit;
    EXPECT_EQ(sleeps, c.pauses) << "start " << c.start << " limit " << c.limit;
}

// The wait stops at the first pause that reaches the limit: 12 + 22 + 32 + 42 = 108 covers 100 and
// 108, while 109 needs another 52. In the last row the deadline 0xFFFFFF00 + 500 wraps to 244,
// which a plain comparison would take as already past.
INSTANTIATE_TEST_SUITE_P(
    Limits, WaitSchedule,
    ::testing::Values(WaitCase{1000, 0, {}}, WaitCase{1000, 100, {12, 22, 32, 42}},
                      WaitCase{1000, 108, {12, 22, 32, 42}},
                      WaitCase{1000, 109, {12, 22, 32, 42, 52}},
                      // a deadline beyond the wrap of the tick count must not end the wait early
                      WaitCase{0xFFFFFF00u, 500, {12, 22, 32, 42, 52, 62, 72, 82, 92, 102}}));

TEST_F(ChannelSockets, WaitReadableSeesDataThatComesLater) {
    connectControlPair();
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        serve("220 Hello\r\n");
    });
    // An EXPECT and not an ASSERT: leaving the test here would destroy a running thread.
    EXPECT_EQ(waitReadable(record().control.socket, 2000), 1);
    later.join();
}

// Fills the connection until the system takes no more: the server reads
// nothing, so the control socket then stays unwritable.
bool fillConnection(SocketHandle socket) {
    // Without this the send would block for good once the buffers are full, since nobody reads on
    // the other side.
    if (platform::socketSetNonBlocking(socket, true) < 0) return false;
    std::vector<char> block(65536, 'x');
    for (int i = 0; i < 20000; ++i) {
        const int32_t n =
            platform::socketSend(socket, block.data(), static_cast<int32_t>(block.size()));
        // The refusal to take more is the goal, but the poll must agree before the connection
        // counts as full. A partial send is positive and just continues the loop.
        if (n == NetError::kWouldBlock) return pollSocket(socket, kPollWritable) == 0;
        if (n <= 0) return false;
    }
    return false;
}

TEST_F(ChannelSockets, WaitWritableOnAFullConnectionMarksEachPauseInTheTrace) {
    connectControlPair();
    ASSERT_TRUE(fillConnection(record().control.socket));
    const std::string log = temp_.file("full.log");
    ASSERT_GT(openLog(record(), log.c_str()), 0);
    // The fakes go in only after the connection is full and the log is open, so the recorded
    // pauses belong to the wait alone.
    platform::systemCalls.tickCount = fakeTick;
    platform::systemCalls.sleepMs = fakeSleep;
    EXPECT_EQ(waitWritable(record().control.socket, 100), 0);
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{12, 22, 32, 42}));
    xfrtest::restoreSystemCalls();
    closeLog(record());
    // Each mark is a stamp and "!" with no line end, so they run together.
    const std::string text = xfrtest::readFile(log);
    // Skips the date line. What remains cannot be split into lines and is cut into pieces of 14
    // characters, a stamp of 13 and the mark; four pauses make 56.
    const std::string tail = text.substr(text.find("\r\n", text.find("Today is")) + 2);
    EXPECT_EQ(tail.size(), 4 * 14u) << "'" << tail << "'";
    for (size_t at = 0; at + 14 <= tail.size(); at += 14) {
        EXPECT_TRUE(xfrtest::hasStamp(tail.substr(at, 13))) << "'" << tail << "'";
        EXPECT_EQ(tail[at + 13], '!') << "'" << tail << "'";
    }
}

// ---- creating and closing ------------------------------------------------------------

struct KindCase {
    // The word is the one the library writes into its closing line, and it also names the test
    // case.
    SocketKind kind;
    const char* word;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.word; }

class CloseKind : public ChannelSockets, public ::testing::WithParamInterface<KindCase> {};

// Returns the library's own counter by reference. A kind other than Control and Data falls through
// to the listen counter.
std::atomic<int32_t>& counterFor(SocketKind kind) {
    return kind == SocketKind::Control ? library.controlSocketsOpen
           : kind == SocketKind::Data  ? library.dataSocketsOpen
                                  : library.listenSocketsOpen;
}

TEST_P(CloseKind, ZeroesTheFieldFirstCountsAndLogs) {
    const KindCase& c = GetParam();
    const std::string log = temp_.file("close.log");
    ASSERT_GT(openLog(record(), log.c_str()), 0);
    // The counters belong to the whole library, so the test compares with the value before and not
    // with 0.
    const int32_t before = counterFor(c.kind).load();
    const int32_t socket = openSocket(c.kind);
    ASSERT_GT(socket, 0);
    EXPECT_EQ(counterFor(c.kind).load(), before + 1);
    const SocketHandle handle = static_cast<SocketHandle>(socket);
    // openSocket counts the socket but only returns its number; storing it in the channel is the
    // caller's task.
    switch (c.kind) {
        case SocketKind::Control: record().control.socket = handle; break;
        case SocketKind::Data: record().data.socket = handle; break;
        default: record().dataSetup.listenSocket = handle; break;
    }

    platform::systemCalls.sleepMs = recordSleep;
    // Only the low 16 bits of the delay count, and the pause is half of them: 0x10000 + 125 leaves
    // 125, and integer division gives 62.
    EXPECT_EQ(closeChannelSocket(record(), 0x10000 + 125, c.kind), 1);
    xfrtest::restoreSystemCalls();
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{62}));
    EXPECT_EQ(counterFor(c.kind).load(), before);
    EXPECT_EQ(record().control.socket, 0u);
    EXPECT_EQ(record().data.socket, 0u);
    EXPECT_EQ(record().dataSetup.listenSocket, 0u);
    // The handle was saved above because the field is zero by now. A poll for exceptions answers 1
    // for a number the system no longer knows.
    EXPECT_EQ(pollSocket(handle, kPollException), 1) << "the socket was not closed";

    const std::string expected =
        std::string("Closing ") + c.word + " socket " + std::to_string(socket);
    const std::vector<std::string> lines = logged(log);
    // Searches the whole log, so other lines may stand around the expected one.
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
}

INSTANTIATE_TEST_SUITE_P(Kinds, CloseKind,
                         ::testing::Values(KindCase{SocketKind::Control, "control"},
                                           KindCase{SocketKind::Data, "data"},
                                           KindCase{SocketKind::Listen, "listen"}));

TEST_F(ChannelSockets, ClosingAMissingSocketOnlyPauses) {
    const std::string log = temp_.file("none.log");
    ASSERT_GT(openLog(record(), log.c_str()), 0);
    const int32_t before[3] = {library.controlSocketsOpen.load(), library.dataSocketsOpen.load(),
                               library.listenSocketsOpen.load()};
    platform::systemCalls.sleepMs = recordSleep;
    // A kind that is none of the three closes nothing either.
    for (SocketKind kind : {SocketKind::Control, SocketKind::Data, SocketKind::Listen,
                            static_cast<SocketKind>('X')}) {
        // No socket is open, yet the call returns 1 and makes its pause; 500 becomes 250 for each
        // of the four kinds.
        EXPECT_EQ(closeChannelSocket(record(), 500, kind), 1) << "kind " << static_cast<int>(kind);
    }
    xfrtest::restoreSystemCalls();
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{250, 250, 250, 250}));
    EXPECT_EQ(library.controlSocketsOpen.load(), before[0]);
    EXPECT_EQ(library.dataSocketsOpen.load(), before[1]);
    EXPECT_EQ(library.listenSocketsOpen.load(), before[2]);
    for (const std::string& line : logged(log)) {
        EXPECT_EQ(line.find("Closing"), std::string::npos) << line;
    }
}

TEST_F(ChannelSockets, CloseTransferClosesFileListenerAndDataButNotControl) {
    connectControlPair();
    const std::string log = temp_.file("transfer.log");
    ASSERT_GT(openLog(record(), log.c_str()), 0);
    const std::string file = temp_.file("part.bin");
    record().transfer.fileHandle = platform::fileCreate(file.c_str(), 0);
    ASSERT_GT(record().transfer.fileHandle, 0);
    // Kept for the expected log text, since closeTransfer sets the field to 0.
    const int32_t fileHandle = record().transfer.fileHandle;
    const int32_t listen = openSocket(SocketKind::Listen);
    const int32_t data = openSocket(SocketKind::Data);
    ASSERT_GT(listen, 0);
    ASSERT_GT(data, 0);
    record().dataSetup.listenSocket = static_cast<SocketHandle>(listen);
    record().data.socket = static_cast<SocketHandle>(data);
    const SocketHandle control = record().control.socket;

    closeTransfer(record(), 0);
    EXPECT_EQ(record().transfer.fileHandle, 0);
    EXPECT_EQ(record().dataSetup.listenSocket, 0u);
    EXPECT_EQ(record().data.socket, 0u);
    EXPECT_EQ(record().control.socket, control);
    // An unchanged handle number would not prove enough; the probe shows that the control
    // connection still works.
    EXPECT_EQ(probeConnection(control), 1);

    std::vector<std::string> closing;
    for (const std::string& line : logged(log)) {
        // True only when the line begins with the word.
        if (line.rfind("Closing", 0) == 0) closing.push_back(line);
    }
    // The comparison includes the order: the file first, then the listener, then the data socket.
    EXPECT_EQ(closing, (std::vector<std::string>{
                           "Closing file " + std::to_string(fileHandle),
                           "Closing listen socket " + std::to_string(listen),
                           "Closing data socket " + std::to_string(data)}));
}

TEST_F(ChannelSockets, LocalFileThatWillNotCloseIsLoggedAndForgotten) {
    const std::string log = temp_.file("file.log");
    ASSERT_GT(openLog(record(), log.c_str()), 0);
    record().transfer.fileHandle = 0x7FFF0000;  // no such file
    closeLocalFile(record());
    // The field is cleared although the close failed, so a later call does not try the same handle
    // again.
    EXPECT_EQ(record().transfer.fileHandle, 0);
    const std::vector<std::string> lines = logged(log);
    // Guards the index below: with fewer than two lines, size() - 2 would wrap to a huge number.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Closing file " + std::to_string(0x7FFF0000));
    EXPECT_EQ(lines.back(), "Cannot close file!");
}

// ---- names and addresses --------------------------------------------------------------

TEST_F(ChannelSockets, ResolvesADottedNameAndHonoursTheAddressIndex) {
    std::strcpy(record().serverName, "127.0.0.1");
    settings.hostAddressIndex.set(0);
    EXPECT_EQ(resolveServer(record()), 1);
    EXPECT_EQ(record().session.serverAddress, kLoopback);
    EXPECT_EQ(record().session.hostAddressCount, 1);

    // Cleared so that the failing call can be seen to leave the address alone.
    record().session.serverAddress = 0;
    // The index counts from 0, so 1 asks for a second address.
    settings.hostAddressIndex.set(1);  // the name has one address only
    EXPECT_EQ(resolveServer(record()), -6);
    EXPECT_EQ(record().session.serverAddress, 0u);
}

TEST_F(ChannelSockets, ResolvesLocalhost) {
    std::strcpy(record().serverName, "localhost");
    EXPECT_EQ(resolveServer(record()), 1);
    // Compares only the first field, because the system decides which loopback address the name
    // stands for.
    EXPECT_EQ(record().session.serverAddress >> 24, 127u);
}

TEST_F(ChannelSockets, UnknownHostGivesTheResolversError) {
    std::strcpy(record().serverName, "no-such-host.invalid");
    const int32_t result = resolveServer(record());
    // The top-level name "invalid" is reserved and does not resolve. A machine without a reachable
    // name server reports a temporary failure instead, so both results pass.
    EXPECT_TRUE(result == NetError::kHostNotFound || result == NetError::kTryAgain) << "result " << result;
    EXPECT_EQ(record().session.hostAddressCount, 0);
}

TEST_F(ChannelSockets, LocalHostNameIsNotEmpty) {
    char name[256];
    EXPECT_EQ(getLocalHostName(name, sizeof name), 1);
    EXPECT_GT(std::strlen(name), 0u);
    // A size of 0 leaves no room even for the terminator and is refused with -12.
    EXPECT_EQ(getLocalHostName(name, 0), -12);
}

TEST_F(ChannelSockets, LocalAddressComesFromTheControlSocket) {
    // The address is read from the connected control socket, so it cannot be known before there is
    // one.
    EXPECT_EQ(readLocalAddress(record()), -6) << "no control socket yet";
    connectControlPair();
    const std::string log = temp_.file("local.log");
    ASSERT_GT(openLog(record(), log.c_str()), 0);
    EXPECT_EQ(readLocalAddress(record()), 1);
    EXPECT_EQ(record().session.localAddress, kLoopback);
    EXPECT_STREQ(record().session.localAddressText, "127.0.0.1");
    EXPECT_EQ(logged(log).back(), "LocalIP=[127.0.0.1]");
}

// ---- the control connect ------------------------------------------------------------------

class ControlConnect : public ChannelSockets {
protected:
    // Fills in by hand what connectControl expects: the open socket, the server address in both
    // forms and the port. The peer address has port 0 here; the port to use comes from serverPort.
    void openControl() {
        const int32_t socket = openSocket(SocketKind::Control);
        ASSERT_GT(socket, 0);
        record().control.socket = static_cast<SocketHandle>(socket);
        record().session.serverAddress = kLoopback;
        record().session.peerAddress = platform::inetAddress(kLoopback, 0);
        record().session.serverPort = port_;
    }
    // The local address is taken from the settings into the channel first. A test must therefore
    // change those settings before it calls this.
    int32_t connect() {
        takeLocalControlAddress(record());
        return connectControl(record(), settings.connectWait.get());
    }
};

TEST_F(ControlConnect, ConnectsToTheServer) {
    openControl();
    EXPECT_EQ(connect(), 1);
    // Accepting afterwards is enough, as the listener has queued the connection.
    acceptServer();
    EXPECT_EQ(record().session.controlAddr.port, port_);
    EXPECT_EQ(record().session.controlAddr.address, kLoopback);
    EXPECT_EQ(probeConnection(record().control.socket), 1);
}

TEST_F(ControlConnect, RefusedConnectClosesTheSocket) {
    platform::socketClose(listener_);  // nothing listens on the port now
    // Keeps TearDown from closing the listener a second time.
    listener_ = 0;
    // Taken before openControl raises the counter, so an equal value afterwards proves that the
    // failed connect closed the socket.
    const int32_t before = library.controlSocketsOpen.load();
    openControl();
    platform::systemCalls.sleepMs = recordSleep;
    EXPECT_EQ(connect(), NetError::kConnectionRefused);
    EXPECT_EQ(record().control.socket, 0u);
    EXPECT_EQ(library.controlSocketsOpen.load(), before);
    // The single pause comes from closing the socket after the refusal.
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{250}));
}

TEST_F(ControlConnect, NonBlockingConnectIsLeftUnderWay) {
    record().session.nonBlockingConnect = 1;
    openControl();
    const int32_t result = connect();
    // Over loopback the connect may be complete at once or still under way; both are correct, and
    // in both cases the socket has to stay open.
    EXPECT_TRUE(result == 1 || result == NetError::kWouldBlock) << result;
    EXPECT_NE(record().control.socket, 0u);
    EXPECT_EQ(record().session.nonBlockingArg, 1u);
    EXPECT_EQ(record().step.awaitWritable, 1u);
    // The socket becomes writable when the connect is complete, which also gives the listener a
    // connection to accept.
    EXPECT_EQ(waitWritable(record().control.socket, 2000), 1);
    acceptServer();
}

TEST_F(ControlConnect, BindsToTheLocalAddressWhenOneIsSet) {
    settings.localAddress.set(kLoopback);
    // Port 0 fixes the address but lets the system pick the port.
    settings.localPort.set(0);
    openControl();
    EXPECT_EQ(connect(), 1);
    acceptServer();
    EXPECT_EQ(readLocalAddress(record()), 1);
    EXPECT_EQ(record().session.localAddress, kLoopback);
}

TEST_F(ControlConnect, FailedBindClosesTheSocket) {
    settings.localAddress.set(kLoopback);
    // The listener is bound to the same address and port, so the bind fails before a connect is
    // tried, and the socket must still be closed and uncounted.
    settings.localPort.set(port_);  // the listener holds it
    const int32_t before = library.controlSocketsOpen.load();
    openControl();
    EXPECT_EQ(connect(), NetError::kAddressInUse);
    EXPECT_EQ(record().control.socket, 0u);
    EXPECT_EQ(library.controlSocketsOpen.load(), before);
}

}  // namespace
