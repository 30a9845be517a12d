// Local files of transfers.
#pragma once

#include <cstdint>

#include "core/channel.h"

namespace xfr {

constexpr char kModeWrite = 'W';   // create or empty
constexpr char kModeAppend = 'A';  // existing file, written from fileOffset
constexpr char kModeRead = 'R';    // existing file, read from fileOffset

// Opens localDir + name; the handle (> 0) or a negative value. Clears
// fileOffset. Does not store the handle.
int32_t openLocalFile(ChannelRecord& record, const char* name, char mode);

// Splits "first<separator>second" into fileName and fileName2.
void splitNames(ChannelRecord& record, const char* names);

}  // namespace xfr
