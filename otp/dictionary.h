// The S/KEY six-word dictionary (RFC 2289): 2048 words of 1 to 4 upper-case
// letters, indexed by 11-bit values.
#pragma once

#include <cstdint>

namespace xfr {

constexpr uint32_t kOtpWordCount = 2048;
constexpr uint32_t kOtpWordSize = 5;  // four letters and a terminator

extern const char otpDictionary[kOtpWordCount][kOtpWordSize];

}  // namespace xfr
