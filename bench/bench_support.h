// What the transfer benchmark measures with, apart from the library: clocks
// and CPU times, one measured figure and the median of several, the source
// files and their byte comparison, the peers' child processes, the machine.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

double seconds(Clock::duration d);
double cpuSeconds(const rusage& u);  // user + system
double processCpu();                 // every thread of this process
double threadCpu();                  // the calling thread only

// One measurement: a timed part that moved `bytes` in `ops` operations.
struct Figure {
    bool measured = false;  // false: not run (a "-" cell)
    bool ok = false;
    double seconds = 0;  // wall time of the timed part
    double cpu = 0;      // CPU seconds of whoever did the work (see bench/README.md)
    uint64_t bytes = 0;
    uint64_t ops = 0;
    uint64_t steps = 0;  // ours: driver steps that ran a state
    bool syscallsCounted = false;
    uint64_t syscalls = 0;  // system calls of the run (see SyscallCounter)
    int runs = 0;        // measurements the median was taken of
    std::vector<double> runMbps;  // every run's MB/s, in turn order (set by inTurns)
    bool cutShort = false;  // run once, as its first run took long
    std::string error;

    double mbps() const { return ok && seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
    double cpuPerGiB() const { return ok && bytes > 0 ? cpu / (static_cast<double>(bytes) / kGiB) : 0; }
    double msPerOp() const { return ok && ops > 0 ? seconds * 1000 / static_cast<double>(ops) : 0; }
    double syscallsPerMiB() const {
        return ok && syscallsCounted && bytes > 0 ? static_cast<double>(syscalls) / (static_cast<double>(bytes) / 1048576.0)
                                                  : 0;
    }
};

// The kernel's count of system calls entered (the raw_syscalls:sys_enter
// tracepoint, through perf_event_open) by the thread that makes the counter
// and by the threads and processes it starts afterwards, once they have
// ended: ours on the calling thread, a peer as a child process (its whole
// life, start-up included). Costs nothing per call, unlike a tracer. Where
// the kernel refuses it (no tracefs, perf_event_paranoid, no root),
// `available()` is false and `why()` says why.
class SyscallCounter {
public:
    SyscallCounter();
    ~SyscallCounter();
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;
    bool available() const { return fd_ >= 0; }
    const std::string& why() const { return why_; }
    uint64_t count() const;  // since the counter was made

private:
    int fd_ = -1;
    std::string why_;
};
// Whether the counter works here, and if not why (asked once).
bool syscallCountingWorks(std::string& why);

using Measure = std::function<Figure()>;

struct Planned {
    Measure measure;  // empty: not run
    int repeat = 1;   // runs at most
};

// Runs the measures in turns (a, b, c, a, b, c, ...), each up to its repeat
// count, so that a change in the machine's load touches all alike, and keeps
// the median by time of each. A measure whose first run took longer than
// `shortSeconds` (setup included) runs once; a failed run ends that measure's
// repeats and is what it reports.
std::vector<Figure> inTurns(const std::vector<Planned>& plan, double shortSeconds);

// ---- files ----
bool writeRandomFile(const std::string& path, uint64_t size);
// Whether the file holds exactly the first `size` bytes of `reference`.
bool sameBytes(const std::string& path, const std::string& reference, uint64_t size, std::string& why);
void removeFile(const std::string& path);
std::string tail(const std::string& path);  // the last 600 bytes of a file

// ---- child processes (the peers) ----
struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output
    Clock::time_point started;
};

struct Finished {
    bool ok = false;
    double cpu = 0;  // user + system of the child, from wait4
    Clock::time_point ended;
    std::string output;
};

// Standard input from /dev/null, standard error appended to errLog.
Child spawn(const std::vector<std::string>& argv, const std::string& errLog);
// Bounded only by the peer's own time-outs (60 s per wait, like the library).
Finished reap(Child& child);

// ---- stopping ----
// SIGINT and SIGTERM stop the benchmark between runs (stopRequested() turns
// true), so that the servers are stopped and the large files removed by the
// destructors. Called first in main: every later thread inherits the mask.
void watchSignals();
bool stopRequested();

// ---- the machine ----
int cpuCount();              // the CPUs this process may run on, as nproc counts them
std::string cpuModel();      // "model name" of /proc/cpuinfo
std::string loadAverage();   // the first three fields of /proc/loadavg
std::string utcNow();        // "2026-12-24 05:40 UTC"

}  // namespace bench
