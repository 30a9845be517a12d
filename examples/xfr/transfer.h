// Downloads and uploads driven step by step through xfrDriver, so that the
// progress line can be redrawn between the steps.
#pragma once

#include <cstdint>
#include <string>

#include "progress.h"

namespace xfrclient {

// The one channel the client uses.
constexpr int32_t kChannel = 0;
// What a transfer returns when Ctrl-C stopped it; no library code is this low.
constexpr int32_t kInterrupted = -1000000;

struct TransferStyle {
    Progress::Style style = Progress::Style::Summary;
    int width = 80;
    uint64_t rateLimit = 0;  // bytes per second; 0 = no limit
};

// The file `remote` into `localName` in the channel's local directory, and
// `localName` up to `remote`. `size` is the size if known, else -1. Result:
// 0, a negative library code, or kInterrupted.
int32_t download(const std::string& remote, const std::string& localName, int64_t size,
                 const TransferStyle& style);
int32_t upload(const std::string& localName, const std::string& remote, int64_t size,
               const TransferStyle& style);

// The two names of xfrGetFile and xfrPutFile in one argument, split at the
// separator the client sets.
std::string namePair(const std::string& source, const std::string& destination);
constexpr char kNameSeparator = '\x1f';

}  // namespace xfrclient
