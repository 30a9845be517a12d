// S/KEY (RFC 2289, otp-md5) responses to a login challenge.
#pragma once

#include <cstdint>

#include "core/channel.h"

namespace xfr {

constexpr uint32_t kOtpResponseSize = 256;  // room the caller provides

// Looks for an "otp-md5" challenge in the USER reply's final line (still in
// recvText from its fifth character on); 1 with the six-word response
// written, 0 otherwise.
int32_t otpAnswerChallenge(ChannelRecord& record, char* response);
// The RFC 2289 computation; 1 with the response written, 0 when the seed or
// pass phrase is refused.
int32_t otpCompute(uint32_t sequence, const char* seed, const char* passPhrase, char* response);

}  // namespace xfr
