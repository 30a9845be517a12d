// The driver cycle: idle steps, notBefore, the time stop (also across a wrap
// of the tick count), unknown states, the error exit, the clock text and the
// argument copy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/deadline.h"
#include "ftp/driver.h"
#include "ftp/states.h"
#include "platform/platform.h"
#include "support/fake_clock.h"
#include "support/library_test_support.h"
#include "support/system_calls.h"

using xfr::State;
using namespace xfrtest;

namespace {

// Replaces the tick count for one test.
class FakeClock {
public:
    // Members are initialised before the constructor body runs, so tick_ is already in place when
    // fakeNow gets its start value.
    explicit FakeClock(uint32_t start) { fakeNow = start; }
    // Unsigned addition wraps modulo 2^32, which the wrap tests rely on: 0xFFFFFF00 + 0x200 gives
    // 0x100.
    void advance(uint32_t ms) { fakeNow += ms; }

private:
    ScopedSystemCall<decltype(&fakeTick)> tick_{&xfr::platform::SystemCalls::tickCount, &fakeTick};
};

constexpr int32_t kNotBeforeAheadResult = 9999;

// No state has this number.
constexpr State kUnknownState = static_cast<State>(555);

// Members are built in declaration order and destroyed in reverse, so settingsGuard is built
// before the library attaches and destroyed last. logPath calls dir.file() and has to stay below
// dir.
class Driver : public ::testing::Test {
protected:
    SettingsGuard settingsGuard;
    AttachedLibrary library{1};
    TempDir dir;
    std::string logPath = dir.file("driver.log");
    xfr::ChannelRecord& record() { return library.record(0); }
    // A failing ASSERT leaves only this helper; the calling test carries on without a log.
    void openLog() { ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0); }
    // Closes the log before reading it back, then cuts the 13 characters of the time stamp from
    // each line. substr throws on a line shorter than that. The tests take index 2 as the first
    // line of their own, behind the opening lines of the log.
    std::vector<std::string> closeAndReadLog() {
        xfrSetInteger(0, XFR_SET_CLOSE_LOG, 0);
        std::vector<std::string> lines;
        for (const std::string& line : readLogLines(logPath)) lines.push_back(line.substr(13));
        return lines;
    }
};

}  // namespace

TEST_F(Driver, IdleChannelReturnsZeroAndTracesStateZeroEachCall) {
    FakeClock clock(60000);
    openLog();
    EXPECT_EQ(xfrDriver(0), 0);
    EXPECT_EQ(xfrDriver(0), 0);
    // Idle calls are traced but not counted as steps, unlike the unknown state further down, which
    // counts each call.
    EXPECT_EQ(record().step.stepCount, 0u);
    EXPECT_EQ(record().step.thisState, -1);
    const auto lines = closeAndReadLog();
    ASSERT_GE(lines.size(), 4u);
    // State number padded to three places, then the clock text: 60000 ms is 060.000.
    EXPECT_EQ(lines[2], "<  0:060.000>");
    EXPECT_EQ(lines[3], "<  0:060.000>");
}

TEST_F(Driver, NotBeforeAheadReturns9999AndChangesNothing) {
    FakeClock clock(1000);
    // A state the driver cannot run makes a wrongly taken step visible: it would raise stepCount
    // and change prevState.
    goTo(record(), kUnknownState);
    record().step.notBefore = 1500;
    EXPECT_EQ(xfrDriver(0), 9999);
    EXPECT_EQ(record().step.stepCount, 0u);
    EXPECT_EQ(record().step.nextState, stateNumber(kUnknownState));
    EXPECT_EQ(record().step.prevState, -2);
}

TEST_F(Driver, UnknownStateIsLoggedAndKept) {
    openLog();
    goTo(record(), kUnknownState);
    // The error does not go through the error exit: the state stays in nextState, so the second
    // call meets it again and returns the same number.
    EXPECT_EQ(xfrDriver(0), stateNumber(kUnknownState));
    EXPECT_EQ(xfrDriver(0), stateNumber(kUnknownState));
    EXPECT_EQ(record().step.stepCount, 2u);
    EXPECT_EQ(record().step.prevState, stateNumber(kUnknownState));
    const auto lines = closeAndReadLog();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2].substr(0, 5), "<555:");  // traced once
    EXPECT_EQ(lines[3], "ERROR! Unknown state 555");
    EXPECT_EQ(lines[4], "ERROR! Unknown state 555");
}

TEST_F(Driver, TimeStopEndsTheWaitWithMinus22AgainAndAgain) {
    FakeClock clock(5000);
    openLog();
    // UserReply waits for the USER reply; with nothing queued it repeats.
    goTo(record(), State::UserReply);
    // 100 ms ahead of the clock. The calls below run at 5000, 5100 and 5101, and the last one is
    // the first to count as late.
    record().step.timeStop = 5100;
    EXPECT_EQ(xfrDriver(0), stateNumber(State::UserReply));
    clock.advance(100);
    EXPECT_EQ(xfrDriver(0), stateNumber(State::UserReply));  // at the deadline: not yet passed
    clock.advance(1);
    EXPECT_EQ(xfrDriver(0), XFR_TIMED_OUT);
    EXPECT_EQ(record().step.nextState, stateNumber(State::Idle));
    EXPECT_EQ(record().step.thisState, -1);
    // The time stop comes before a state runs: no state was running.
    EXPECT_EQ(record().step.prevState, -1);
    // The error exit leaves timeStop in the past.
    EXPECT_EQ(xfrDriver(0), XFR_TIMED_OUT);
    const auto lines = closeAndReadLog();
    // Trace lines of the two waiting calls come first, so the report is searched for by its line
    // start. If none is found, first ends at lines.size() and the assert prints the whole log.
    size_t first = 0;
    while (first < lines.size() && lines[first].rfind("TimeStop", 0) != 0) ++first;
    ASSERT_LE(first + 5, lines.size()) << readFile(logPath);
    EXPECT_EQ(lines[first], "TimeStop exceeded [5101:5100]");
    // PrevState and NextState are both 105 because the earlier calls ran UserReply and it was
    // still due. The second report shows -1 and 0, the values the first error exit left behind.
    EXPECT_EQ(lines[first + 1],
              "ERROR(005.101): SockCode=0 xfrCode=-22 PrevState=105 ThisState=-1 NextState=105");
    // The error text is written as a line of its own but has no line end:
    // the next stamped line follows it directly.
    const std::string text = "Socket timed out.";
    ASSERT_EQ(lines[first + 2].substr(0, text.size()), text);
    EXPECT_EQ(unstamped(lines[first + 2].substr(text.size())), "TimeStop exceeded [5101:5100]");
    EXPECT_EQ(lines[first + 3],
              "ERROR(005.101): SockCode=0 xfrCode=-22 PrevState=-1 ThisState=-1 NextState=0");
}

TEST_F(Driver, TimeStopCodeOneIsReportedOnceThenMinus22) {
    FakeClock clock(5000);
    goTo(record(), State::UserReply);
    // Already 1000 ms in the past, so the first call times out at once and returns timeStopCode in
    // place of -22. The code is 0 afterwards, which makes the second call fall back to
    // XFR_TIMED_OUT.
    record().step.timeStop = 4000;
    record().step.timeStopCode = 1;
    EXPECT_EQ(xfrDriver(0), 1);
    EXPECT_EQ(record().step.timeStopCode, 0);
    EXPECT_EQ(xfrDriver(0), XFR_TIMED_OUT);
}

TEST_F(Driver, DeadlinesSurviveTheWrapOfTheTickCount) {
    FakeClock clock(0xFFFFFF00u);
    goTo(record(), State::UserReply);
    // 0xFFFFFF00 + 0x3E8 is 2^32 + 0x2E8. A plain unsigned comparison would see the clock far
    // beyond 0x2E8 and time out on the first call. The two advances bring the clock to 0x100,
    // before the deadline, and to 0x300, behind it.
    xfr::setTimes(record(), 0, 1000);  // the deadline wraps to 0x2E8
    EXPECT_EQ(record().step.timeStop, 0x2E8u);
    EXPECT_EQ(xfrDriver(0), stateNumber(State::UserReply));
    clock.advance(0x200);  // past the wrap, before the deadline
    EXPECT_EQ(xfrDriver(0), stateNumber(State::UserReply));
    clock.advance(0x200);
    EXPECT_EQ(xfrDriver(0), XFR_TIMED_OUT);

    // Across the wrap, tick 5 lies 21 ticks after 0xFFFFFFF0, so it counts as the later one
    // although its value is smaller.
    EXPECT_TRUE(xfr::deadlineReached(5, 0xFFFFFFF0u));
    EXPECT_FALSE(xfr::deadlineReached(0xFFFFFFF0u, 5));
    EXPECT_TRUE(xfr::tickLater(5, 0xFFFFFFF0u));
}

TEST_F(Driver, ATimeStopThatLandsOnTickZeroStillFires) {
    // This is 2^32 - 1000, so adding 1000 lands exactly on tick 0.
    FakeClock clock(0xFFFFFFFFu - 999);
    goTo(record(), State::UserReply);
    xfr::setTimes(record(), 1000, 1000);  // now + 1000 is 2^32: tick 0 means "none"
    EXPECT_NE(record().step.timeStop, 0u);
    EXPECT_NE(record().step.notBefore, 0u);
    clock.advance(1000);
    // The clock now reads 0 and notBefore still lies ahead, as it was stored as a nonzero tick.
    // Two ticks later the wait is over and the time stop has passed.
    EXPECT_EQ(xfrDriver(0), kNotBeforeAheadResult);
    clock.advance(2);
    EXPECT_EQ(xfrDriver(0), XFR_TIMED_OUT);
}

TEST_F(Driver, AutoCallOffLeavesTheStepsToTheApplication) {
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
    // With AUTO_CALL off an operation only sets its start state.
    EXPECT_EQ(xfrHello(0), 0);
    // The start state is set but stepCount is still 0: the application has to call xfrDriver
    // itself to move on.
    EXPECT_EQ(record().step.nextState, stateNumber(State::SendNoop));
    EXPECT_EQ(record().step.stepCount, 0u);
}

TEST(ErrorExit, ResultIsTheSocketCodeWhenNegative) {
    AttachedLibrary library(1);
    struct Case {
        int32_t sockCode, xfrCode, result;
    };
    constexpr int32_t kReset = xfr::platform::NetError::kConnectionReset;
    // A negative socket code wins over xfrCode. With 0 or a positive one, such as 5 with -25,
    // xfrCode is the result, yet lastSockCode still stores the 5.
    for (const Case c : {Case{kReset, -21, kReset}, Case{0, -18, -18}, Case{5, -25, -25},
                         Case{0, 0, 0}}) {
        xfr::ChannelRecord& r = library.record();
        // All cases share one record, and each error exit resets its states, so they are set up
        // afresh every time. timeStopCode starts at 1 to make its clearing visible.
        goTo(r, State::RetrReply);
        r.step.thisState = stateNumber(State::RetrReply);
        r.step.timeStopCode = 1;
        EXPECT_EQ(xfr::errorExit(r, c.sockCode, c.xfrCode), c.result) << c.sockCode << "," << c.xfrCode;
        EXPECT_EQ(r.step.nextState, stateNumber(State::Idle));
        EXPECT_EQ(r.step.prevState, stateNumber(State::RetrReply));
        EXPECT_EQ(r.step.thisState, -1);
        EXPECT_EQ(r.step.lastSockCode, c.sockCode);
        EXPECT_EQ(r.step.timeStopCode, 0);
    }
}

TEST(ClockText, SecondsAndMillisecondsModulo524288) {
    struct Case {
        uint32_t tick;
        const char* text;
    };
    // 524288 is 2^19, so only the low 19 bits count: 0xFFFFFFFF leaves 524287, shown as 524.287.
    // Seconds therefore never need more than three digits.
    for (const Case c : {Case{60000, "060.000"}, Case{524288, "000.000"}, Case{5, "000.005"},
                         Case{7045, "007.045"}, Case{524287, "524.287"}, Case{0xFFFFFFFF, "524.287"}}) {
        char out[16];
        xfr::formatClockText(c.tick, out);
        EXPECT_STREQ(out, c.text) << c.tick;
    }
}

TEST(CopyArgument, StopsAtLineEndsAndTheLimit) {
    struct Case {
        std::string source;
        uint32_t max;
        std::string stored;
    };
    const Case cases[] = {
        {std::string(300, 'a'), 255, std::string(255, 'a')},
        {"abc\r\ndef", 255, "abc"},
        {"abc\ndef", 255, "abc"},
        {"", 64, ""},
        {"exactly", 7, "exactly"},
    };
    for (const Case& c : cases) {
        // Has to hold the largest max plus the zero byte, here 255 + 1.
        char dest[300];
        // With this fill, a zero byte found in dest can only come from copyArgument, not from
        // leftover stack contents.
        std::memset(dest, '#', sizeof dest);
        EXPECT_EQ(xfr::copyArgument(dest, c.source.c_str(), c.max), c.stored.size());
        EXPECT_EQ(std::string(dest), c.stored);
    }
    // A null source counts as empty text: the old contents are replaced by a lone zero byte.
    char dest[4] = "xyz";
    EXPECT_EQ(xfr::copyArgument(dest, nullptr, 3), 0u);
    EXPECT_STREQ(dest, "");
}
