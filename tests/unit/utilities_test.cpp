// xfrShortToByte, xfrByteToShort, xfrGetTicks, xfrSleep, xfrToInteger.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/system_calls.h"
#include "xfr32.h"

TEST(ToInteger, ReadsDigitsOfAStretch) {
    struct Case {
        const char* text;
        int32_t offset, count;
        int32_t expected;
    };
    const Case cases[] = {
        {"12345", 1, 3, 234},
        {"12345", 0, 0, 0},
        {"12345", 0, 5, 12345},
        {"12345", 0, 99, 12345},  // stops at the zero byte
        {"12345", 4, 1, 5},
        {"12345", 5, 3, 0},  // the offset of the terminator
        {"12a45", 0, 5, 12},
        {"-12", 0, 3, 0},  // no sign
        {" 12", 0, 3, 0},  // no blank
        {"", -1, 3, 0},    // an empty text before the argument checks
        {nullptr, -1, -1, 0},
        {"12345", -1, 3, XFR_CANNOT_COMPLY},
        {"12345", 0, -1, XFR_CANNOT_COMPLY},
        {"12345", 6, 1, XFR_CANNOT_COMPLY},  // behind the terminator
        {"12345", INT32_MAX, 1, XFR_CANNOT_COMPLY},
        {"4294967297", 0, 10, 1},  // wraps around in 32 bits
        {"2147483648", 0, 10, INT32_MIN},
    };
    for (const Case& c : cases) {
        // Exactly sized on the heap, so that a read past the text shows under
        // a sanitizer.
        std::vector<char> text;
        if (c.text != nullptr) text.assign(c.text, c.text + std::strlen(c.text) + 1);
        const char* argument = c.text == nullptr ? nullptr : text.data();
        EXPECT_EQ(xfrToInteger(argument, c.offset, c.count), c.expected)
            << "text '" << (c.text ? c.text : "(null)") << "' offset " << c.offset << " count "
            << c.count;
    }
}

TEST(TextConversion, ByteToShortAndBack) {
    char buffer[10];
    std::memset(buffer, '#', sizeof buffer);
    std::memcpy(buffer, "abc", 4);
    EXPECT_EQ(xfrByteToShort(buffer), 3);
    EXPECT_EQ(std::string(buffer, 6), std::string("a\0b\0c\0", 6));
    EXPECT_EQ(buffer[6], '#');  // no 16-bit terminator is written
    EXPECT_EQ(buffer[7], '#');

    buffer[6] = '\0';
    buffer[7] = '\0';
    EXPECT_EQ(xfrShortToByte(buffer), 3);
    EXPECT_STREQ(buffer, "abc");
}

TEST(TextConversion, ShortToByteDropsHighBytes) {
    // 'a', 256 (low byte zero), 'b', then the terminator.
    char ends[] = {'a', 0, 0, 1, 'b', 0, 0, 0};
    EXPECT_EQ(xfrShortToByte(ends), 1);
    EXPECT_STREQ(ends, "a");

    // 0x141 keeps only its low byte 'A'.
    char high[] = {0x41, 0x01, 'z', 0, 0, 0};
    EXPECT_EQ(xfrShortToByte(high), 2);
    EXPECT_STREQ(high, "Az");
}

TEST(TextConversion, EmptyAndNullTexts) {
    char empty[4] = {0, '#', '#', '#'};
    EXPECT_EQ(xfrByteToShort(empty), 0);
    EXPECT_EQ(empty[1], '#');
    EXPECT_EQ(xfrShortToByte(empty), 0);
    EXPECT_EQ(xfrByteToShort(nullptr), 0);
    EXPECT_EQ(xfrShortToByte(nullptr), 0);
}

class Timing : public ::testing::Test {
protected:
    static uint32_t fixedTick() { return 0xFFFFFFF0u; }
    static void recordSleep(uint32_t ms) { slept.push_back(ms); }
    static inline std::vector<uint32_t> slept;

    void SetUp() override { slept.clear(); }
};

using xfr::platform::SystemCalls;
using xfrtest::ScopedSystemCall;

TEST_F(Timing, TicksAreThePlatformCountReadAsSigned) {
    {
        ScopedSystemCall tick(&SystemCalls::tickCount, &Timing::fixedTick);
        EXPECT_EQ(xfrGetTicks(), -16);
    }
    const uint32_t before = xfr::platform::tickCount();
    const uint32_t ticks = static_cast<uint32_t>(xfrGetTicks());
    EXPECT_LE(ticks - before, 1000u);
}

TEST_F(Timing, SleepPassesTheTimeOnAndReturnsOne) {
    {
        ScopedSystemCall sleep(&SystemCalls::sleepMs, &Timing::recordSleep);
        EXPECT_EQ(xfrSleep(0), 1);
        EXPECT_EQ(xfrSleep(0xFFFFFFFFu), 1);
        EXPECT_EQ(slept, (std::vector<uint32_t>{0, 0xFFFFFFFFu}));
    }
    EXPECT_EQ(xfrSleep(0), 1);  // the real sleep of 0 only yields
}
