// Replacing entries of the platform's system-call table in a test.
//
//     xfrtest::ScopedSystemCall send(&xfr::platform::SystemCalls::socketSend, fakeSend);
//
// puts fakeSend in place of the system's send until the guard goes out of
// scope, then restores the entry it found (so guards nest). A fake that
// passes a call on to the system calls xfr::platform::defaultSystemCalls().
// RestoreSystemCalls puts the whole table back, for fixtures whose tests
// set entries directly.
#pragma once

#include "platform/platform.h"

namespace xfrtest {

template <typename Entry>
struct SameType {
    using type = Entry;
};

template <typename Entry>
class ScopedSystemCall {
public:
    // The replacement is not deduced, so a lambda without captures converts.
    ScopedSystemCall(Entry xfr::platform::SystemCalls::*entry, typename SameType<Entry>::type replacement)
        : entry_(entry), saved_(xfr::platform::systemCalls.*entry) {
        xfr::platform::systemCalls.*entry_ = replacement;
    }
    ~ScopedSystemCall() { xfr::platform::systemCalls.*entry_ = saved_; }
    ScopedSystemCall(const ScopedSystemCall&) = delete;
    ScopedSystemCall& operator=(const ScopedSystemCall&) = delete;

private:
    Entry xfr::platform::SystemCalls::*entry_;
    Entry saved_;
};

inline void restoreSystemCalls() { xfr::platform::systemCalls = xfr::platform::defaultSystemCalls(); }

struct RestoreSystemCalls {
    RestoreSystemCalls() = default;
    RestoreSystemCalls(const RestoreSystemCalls&) = delete;
    RestoreSystemCalls& operator=(const RestoreSystemCalls&) = delete;
    ~RestoreSystemCalls() { restoreSystemCalls(); }
};

}  // namespace xfrtest
