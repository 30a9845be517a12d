// Local files of transfers.
#pragma once

#include <cstdint>

#include "core/channel.h"
#include "ftp/states.h"

namespace xfr {

constexpr char kModeWrite = 'W';   // create or empty
constexpr char kModeAppend = 'A';  // existing file, written from fileOffset
constexpr char kModeRead = 'R';    // existing file, read from fileOffset

// Bytes one step of a download, upload or listing moves at most while the
// socket keeps up, so that one thread driving many channels serves each in
// turn.
constexpr uint32_t kStepDataBudget = 256 * 1024;
// With a data block delay set, each step moves one block: one receive of at
// most this many bytes (what one receive brought before the data went
// straight to the buffer, so that a delay still gives the same rate), or one
// upload block.
constexpr uint32_t kPacedReceiveMax = 4095;

// Opens localDir + name; the handle (> 0) or a negative value. Clears
// fileOffset. Does not store the handle.
int32_t openLocalFile(ChannelRecord& record, const char* name, char mode);

// Splits "first<separator>second" into fileName and fileName2.
void splitNames(ChannelRecord& record, const char* names);

// The listener of an active connection is normally open already (the PORT
// state opens it before PORT goes out); here it is opened only if it is not.
// 1, or openListener's negative result.
int32_t ensureListener(ChannelRecord& record);

// A transfer or listing command has gone out: its reply comes next, within
// `wait` ms, in active mode once the server's connection has been accepted.
void awaitTransferReply(ChannelRecord& record, State replyState, uint32_t wait);

}  // namespace xfr
