// The diagnostic log writers, opening and closing the log, and xfrDebug.
#include "core/log.h"

#include <cstdarg>
#include <cstring>

#include "xfr32.h"

namespace xfr {

std::atomic<int32_t> traceFile{0};

namespace {

constexpr uint32_t kStampLength = 13;  // "hh:mm:ss.mmm "
constexpr uint32_t kFormatCut = 1024;

// Formats the time stamp in the caller's storage: channels on different
// threads never share it.
void formatStamp(char* out) {
    platform::LocalTime now{};
    platform::localTime(now);
    char stamp[32];
    platform::formatText(stamp, sizeof stamp, "%02d:%02d:%02d.%03d  ", now.hour, now.minute,
                         now.second, now.millisecond);
    std::memcpy(out, stamp, kStampLength);
}

}  // namespace

void logLine(int32_t file, const char* text, uint32_t length) {
    if (file <= 0) {
        return;
    }
    // One write for the stamp and the text keeps lines of two channels that
    // share a file from interleaving within a line.
    char line[kStampLength + kTextBufferSize];
    formatStamp(line);
    if (length <= kTextBufferSize) {
        std::memcpy(line + kStampLength, text, length);
        platform::fileWrite(file, line, kStampLength + length);
    } else {
        platform::fileWrite(file, line, kStampLength);
        platform::fileWrite(file, text, length);
    }
}

void logRaw(int32_t file, const char* text, uint32_t length) {
    if (file > 0 && length > 0) {
        platform::fileWrite(file, text, length);
    }
}

namespace {

// One formatted line, in the caller's storage, written to a log file.
void logFormatted(int32_t file, const char* format, va_list args) {
    char line[kFormatCut + 1];
    const int32_t length = platform::formatTextV(line, sizeof line, format, args);
    logLine(file, line, static_cast<uint32_t>(length));
}

}  // namespace

void logFormat(ChannelRecord& record, const char* format, ...) {
    if (record.logFile == 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    logFormatted(record.logFile, format, args);
    va_end(args);
}

void logText(ChannelRecord& record, const char* text) {
    if (record.logFile != 0) {
        logLine(record.logFile, text, static_cast<uint32_t>(std::strlen(text)));
    }
}

namespace {

// Trace writes and the closing of logs exclude each other: a log's
// descriptor number is free for the next socket or file the moment it is
// closed, so a trace write that read traceFile before the close must have
// finished by then. Created on first use and never destroyed, because the
// trace log outlives xfrRelease.
platform::CriticalSection& traceLock() {
    static platform::CriticalSection lock;
    static const bool created = (lock.create(), true);
    static_cast<void>(created);
    return lock;
}

class TraceLockGuard {
public:
    TraceLockGuard() { traceLock().enter(); }
    ~TraceLockGuard() { traceLock().leave(); }
    TraceLockGuard(const TraceLockGuard&) = delete;
    TraceLockGuard& operator=(const TraceLockGuard&) = delete;
};

// Closes the channel's log; the trace log stops with it always, or only
// when it is that very file.
void closeLogFile(ChannelRecord& record, bool stopTraceAlways) {
    TraceLockGuard guard;
    platform::fileClose(record.logFile);
    if (stopTraceAlways || traceFile.load() == record.logFile) traceFile.store(0);
    record.logFile = 0;
}

}  // namespace

void traceLine(const char* text, uint32_t length) {
    if (traceFile.load(std::memory_order_relaxed) == 0) {
        return;
    }
    TraceLockGuard guard;
    logLine(traceFile.load(), text, length);
}

void traceRaw(const char* text, uint32_t length) {
    if (traceFile.load(std::memory_order_relaxed) == 0) {
        return;
    }
    TraceLockGuard guard;
    logRaw(traceFile.load(), text, length);
}

void traceFormat(const char* format, ...) {
    if (traceFile.load(std::memory_order_relaxed) == 0) {
        return;
    }
    char line[kFormatCut + 1];
    va_list args;
    va_start(args, format);
    const int32_t length = platform::formatTextV(line, sizeof line, format, args);
    va_end(args);
    traceLine(line, static_cast<uint32_t>(length));
}

int32_t openLog(ChannelRecord& record, const char* path) {
    // A log already open on this channel is closed first, so that its file
    // is not left open and unreachable.
    if (record.logFile != 0) {
        closeLogFile(record, false);
    }
    const int32_t file = platform::fileCreate(path, 0);
    if (file <= 0) {
        record.logFile = 0;
        return -1;
    }
    record.logFile = file;
    {
        TraceLockGuard guard;
        traceFile.store(file);
    }
    static constexpr char kBanner[] = "*** Korvel Tessera ***\r\n";
    logRaw(file, kBanner, sizeof kBanner - 1);
    platform::LocalTime today{};
    platform::localTime(today);
    logFormat(record, "Today is %02d-%02d-%04d\r\n", today.month, today.day, today.year);
    return file;
}

void closeLog(ChannelRecord& record) {
    if (record.logFile != 0) {
        closeLogFile(record, true);
    }
}

}  // namespace xfr

using namespace xfr;

extern "C" int32_t XFR_CALL xfrDebug(int32_t channel, int32_t /*unused1*/, int32_t /*unused2*/,
                                     int32_t code) {
    switch (code) {
        case 9901: return library.listenSocketsOpen.load();
        case 9902: return library.controlSocketsOpen.load();
        case 9903: return library.dataSocketsOpen.load();
        default: break;
    }
    int32_t result = 0;
    ChannelRecord* record = lookupChannel(channel, &result);
    if (record == nullptr) {
        return result;
    }
    logText(*record, "*** xfrDebug\r\n");
    return 1;
}
