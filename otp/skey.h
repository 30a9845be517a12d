// S/KEY (RFC 2289, otp-md5) responses to a login challenge.
#pragma once

#include <cstdint>

#include "core/channel.h"

namespace xfr {

constexpr uint32_t kOtpResponseSize = 256;  // room the caller provides
// The largest sequence number answered. Generators start at a few hundred or
// a few thousand; one MD5 step per unit makes a larger number from a hostile
// server cost minutes of CPU.
constexpr uint32_t kOtpSequenceMax = 99999;
constexpr uint32_t kOtpNoTimeLimit = UINT32_MAX;
// The two refusals, with the values of the public results they stand for
// (otp/ stands beside the layers and does not include the public header).
constexpr int32_t kOtpSequenceRefused = -18;  // XFR_SERVER_ERROR
constexpr int32_t kOtpTimedOut = -22;         // XFR_TIMED_OUT

// Looks for an "otp-md5" challenge in the USER reply's final line (still in
// recvText from its fifth character on); 1 with the six-word response
// written, 0 when there is none to answer (the password goes out as it is).
// A challenge that must not be answered at all gives an error, logged: -18
// for a sequence above kOtpSequenceMax, -22 when the computation outlasts
// the response wait.
int32_t otpAnswerChallenge(ChannelRecord& record, char* response);
// The RFC 2289 computation; 1 with the response written, 0 when the seed or
// pass phrase is refused, -22 when timeLimitMs passed before the last step.
// Nothing is written unless the result is 1.
int32_t otpCompute(uint32_t sequence, const char* seed, const char* passPhrase, char* response,
                   uint32_t timeLimitMs = kOtpNoTimeLimit);

}  // namespace xfr
