// The diagnostic log: one file per channel, one time-stamped line per event.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/channel.h"

namespace xfr {

// The log opened last by any channel; receive/send/queue trace lines go here.
// Read it to decide whether a trace line is worth formatting; write through
// traceLine and traceRaw.
extern std::atomic<int32_t> traceFile;

// The time stamp "hh:mm:ss.mmm " and then length bytes of text.
void logLine(int32_t file, const char* text, uint32_t length);
// Length bytes of text, no time stamp: continues a line.
void logRaw(int32_t file, const char* text, uint32_t length);

// Formats in the caller's storage, not in the channel's logText, and writes
// the text as a log line, only while the channel's log is open. Text past
// 1024 characters is cut off.
void logFormat(ChannelRecord& record, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Writes a fixed text as a log line while the channel's log is open.
void logText(ChannelRecord& record, const char* text);
// Formats in the caller's storage and writes a line to the trace log, if open.
void traceFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// logLine and logRaw into the trace log, if open. Every trace write goes
// through these: they never overlap the closing of a log on another thread.
void traceLine(const char* text, uint32_t length);
void traceRaw(const char* text, uint32_t length);

// Creates the log file and writes its banner; the handle, or -1.
int32_t openLog(ChannelRecord& record, const char* path);
// Closes the channel's log if open; the trace log stops with it.
void closeLog(ChannelRecord& record);

}  // namespace xfr
