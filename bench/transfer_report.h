// What the case table measured, and the report of it: the progress line of
// each row (stderr) and the tables, ratios and targets at the end (stdout).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "alloc_counter.h"
#include "bench_support.h"
#include "transfer_cases.h"

namespace bench {

struct LargeRow {  // one session
    Key key;
    Figure ours, classic, curl, ftplib;
};

struct MultiRow {  // `channels` sessions at once
    Key key;
    Figure driver, threads, driverClassic, threadsClassic, curl, ftplib;
};

struct OpRow {  // one operation repeated in one session: ms per operation
    ServerKind server;
    bool passive;
    std::string what;
    Figure ours, classic, curl, ftplib;
};

struct FanoutRow {  // small uploads on one thread, one channel and many
    ServerKind server;
    bool passive;
    Figure one, many, oneClassic, manyClassic;
};

struct SlowRow {
    std::string loop;
    Timing timing;
    Figure figure;
};

struct LoopRow {  // one download per channel, driven three ways
    int channels;
    Figure autoCall, everyStep, whenIdle;
};

// The calls of a batch driven through xfrDriver, in nanoseconds, pooled
// over its runs.
struct StepTimes {
    std::vector<int64_t> stateCalls;  // xfrDriver calls that ran a state
    std::vector<int64_t> sleepCalls;  // xfrDriver calls that returned 9999 (slept, by design)
    std::vector<int64_t> startCalls;  // xfrConnect, xfrSetMode, xfrGetFile, xfrClose with AUTO_CALL off
    int64_t longest = 0;              // the longest call that ran a state
    int32_t longestState = -1;        // the state it ran (what the call before returned; -1: the first)
};

struct StepsRow {  // small downloads on one thread: how long one call takes
    ServerKind server;
    bool passive;
    int channels;
    Figure figure;
    StepTimes times;
};

struct CallsRow {  // one session: CPU and system calls per MiB, ours beside curl
    Key key;
    Figure ours, curl;
};

struct AllocRow {
    Timing timing;
    bool ok = false;
    int calls = 0;  // library calls made while counting; -1: not measured (no classic timing)
    AllocationCounts counts{};
    std::string error;
};

struct Results {
    std::vector<LargeRow> large;
    std::vector<MultiRow> multi;
    std::vector<OpRow> ops;
    std::vector<FanoutRow> fanout;
    std::vector<SlowRow> slow;
    std::vector<AllocRow> alloc;
    std::vector<LoopRow> loops;
    std::vector<CallsRow> calls;
    std::vector<StepsRow> steps;
    std::vector<std::string> notes;
};

// The run as a whole, for the report's head.
struct RunFacts {
    bool timingSupported = false;
    unsigned version = 0;  // XFR_GET_VERSION
    std::string loadAtStart;
    Clock::time_point began;
};

// "  get file pasv 1024   ours 947 MB/s [1102 927 947] ..." on stderr.
void printProgress(const std::string& what, const std::vector<std::pair<const char*, const Figure*>>& figures);
void printSlowProgress(const SlowRow& row);
void printAllocationProgress(const AllocRow& row);
void printStepsProgress(const std::string& what, const StepsRow& row);

// The tables of what was measured, the targets, the notes and the failures.
void printReport(const Options& o, const RunFacts& run, const Results& results);

}  // namespace bench
