// Process-wide settings shared by every channel. Each is one relaxed atomic
// value: a change made through any channel is seen at the next read of
// every other channel, without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace xfr {

template <typename T>
class Setting {
public:
    constexpr explicit Setting(T initial) : value_(initial) {}
    T get() const { return value_.load(std::memory_order_relaxed); }
    void set(T value) { value_.store(value, std::memory_order_relaxed); }
    // In the one total order of all such accesses (sequentially consistent),
    // for values read and written together under a version count.
    T getOrdered() const { return value_.load(); }
    void setOrdered(T value) { value_.store(value); }
    // Replaces the value only while it still is `expected`; true when it did.
    bool exchangeIf(T expected, T value) { return value_.compare_exchange_strong(expected, value); }

private:
    std::atomic<T> value_;
};

struct GlobalSettings {
    Setting<uint32_t> connectWait{60000};
    Setting<uint32_t> responseDelay{0};
    Setting<uint32_t> responseWait{60000};
    Setting<uint32_t> dataBlockDelay{0};
    Setting<uint32_t> dataWait{60000};
    Setting<uint32_t> sleepTime{12};
    Setting<uint32_t> uploadEofDelay{50};
    Setting<uint32_t> blockSize{1024};
    Setting<uint32_t> transferWait{25000};
    Setting<uint32_t> hostAddressIndex{0};
    Setting<uint8_t> nameSeparator{':'};
    Setting<uint32_t> lineWait{1000};
    Setting<uint32_t> closeLogOnClose{1};
    Setting<uint32_t> waitBeforeSend{1};
    Setting<uint32_t> skipWriteTest{0};
    Setting<int32_t> errorReplyLevel{400};
    Setting<uint32_t> greetingDelay{100};
    Setting<uint16_t> localPort{0};
    Setting<uint32_t> localAddress{0};  // host byte order; 0 = none
    // An IPv6 local control address in its place: written and read together
    // with localAddress through localAddressVersion (net/sockets.cpp), so
    // that a connect never takes half of one address and half of another.
    Setting<uint32_t> localAddressVersion{0};  // odd while a write is under way
    Setting<uint32_t> localAddress6Set{0};
    Setting<uint64_t> localAddress6High{0};
    Setting<uint64_t> localAddress6Low{0};
    Setting<uint32_t> fieldTrace{0};
    // Nonzero: every pause sleeps its whole length and waits sleep beside
    // their polls, as the step design gives them; 0: pauses and waits end
    // as soon as what they wait for has happened.
    Setting<uint32_t> classicTiming{0};
};

extern GlobalSettings settings;

inline bool classicTiming() { return settings.classicTiming.get() != 0; }

// The version as four hexadecimal digits and the build number.
constexpr const char* kVersionDigits = "0320";
constexpr const char* kBuildDigits = "0005";

// Hexadecimal digits read as a number; a character that is not one counts as 0.
constexpr int32_t hexDigitsValue(const char* digits) {
    int32_t value = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        int32_t digit = 0;
        if (*p >= '0' && *p <= '9') digit = *p - '0';
        else if (*p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') digit = *p - 'A' + 10;
        value = value * 16 + digit;
    }
    return value;
}

constexpr int32_t kVersionNumber = hexDigitsValue(kVersionDigits);  // 0x0320
constexpr int32_t kBuildNumber = hexDigitsValue(kBuildDigits);      // 5

}  // namespace xfr
