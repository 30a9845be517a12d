/*
 * Runs planned measurements in turns, picks a median for each, and supplies what they are built
 * from: CPU times, a kernel count of system calls, source files with a byte comparison, and child
 * processes. A child passes from spawn, which notes the start time and keeps the reading end of
 * its output pipe, to reap, which empties that pipe, waits for the end and takes exit status and
 * CPU time. The signal thread and the measuring code share one atomic flag, which stopRequested
 * reads. The remaining functions describe the machine and fall back to a placeholder text or a
 * second source when a read fails.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double processCpu() {
    rusage u{};
    // Children are not included here; their time comes from reap.
    getrusage(RUSAGE_SELF, &u);
    return cpuSeconds(u);
}

double threadCpu() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return cpuSeconds(u);
}

namespace {

// The tracepoint's id, from tracefs (-1 where it cannot be read).
long syscallTracepointId(std::string& why) {
    // The same file can appear under two mount points, tracefs itself and the older place below
    // debugfs, so both are tried.
    for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
        std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(path, "r"), std::fclose);
        long id = -1;
        if (in && std::fscanf(in.get(), "%ld", &id) == 1) return id;
    }
    why = "no raw_syscalls:sys_enter tracepoint in tracefs";
    return -1;
}

}  // namespace

SyscallCounter::SyscallCounter() {
    // The id is looked up once per process. idWhy is declared first because the lookup writes into
    // it, and each later counter that fails for this cause copies the same reason.
    static std::string idWhy;
    static const long id = syscallTracepointId(idWhy);
    if (id < 0) {
        why_ = idWhy;
        return;
    }
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = static_cast<uint64_t>(id);
    attr.inherit = 1;  // the children's counts come back when they end
    attr.sample_period = 0;
    // Process 0 with CPU -1 means the calling thread on whichever CPU it runs. The close-on-exec
    // flag keeps the descriptor out of the children that spawn starts.
    const long fd = syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) {
        why_ = std::string("perf_event_open: ") + std::strerror(errno);
        return;
    }
    fd_ = static_cast<int>(fd);
}

SyscallCounter::~SyscallCounter() {
    if (fd_ >= 0) close(fd_);
}

uint64_t SyscallCounter::count() const {
    uint64_t value = 0;
    // An unavailable counter and a failed read both give 0, so ask available() before taking 0 as
    // a count.
    if (fd_ < 0 || read(fd_, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return 0;
    return value;
}

bool syscallCountingWorks(std::string& why) {
    static std::string reason;
    // The test runs once, inside the initializer of a static, and its reason is kept beside it for
    // later callers. Opening the counter is not taken as proof; it also has to see real calls.
    static const bool works = [] {
        SyscallCounter counter;
        if (!counter.available()) {
            reason = counter.why();
            return false;
        }
        const uint64_t before = counter.count();
        for (int i = 0; i < 100; ++i) (void)syscall(SYS_getppid);  // 100 calls it must see
        const uint64_t seen = counter.count() - before;
        // Reading the counter is a system call too, so more than 100 is normal and only fewer is a
        // failure.
        if (seen < 100) {
            reason = "the counter saw " + std::to_string(seen) + " of 100 system calls";
            return false;
        }
        return true;
    }();
    why = reason;
    return works;
}

// With repeats of 3 and 1 for a and b the order is a, b, a, a: the outer loop runs to the largest
// repeat, and each plan drops out when its own is reached, when it fails or when it is cut short.
// Results keep the order of the plan.
std::vector<Figure> inTurns(const std::vector<Planned>& plan, double shortSeconds) {
    std::vector<std::vector<Figure>> runs(plan.size());
    std::vector<bool> finished(plan.size(), false);
    int turns = 1;
    for (const Planned& p : plan) turns = std::max(turns, p.repeat);
    for (int turn = 0; turn < turns; ++turn) {
        for (size_t i = 0; i < plan.size(); ++i) {
            if (!plan[i].measure || finished[i] || turn >= plan[i].repeat) continue;
            const Clock::time_point start = Clock::now();
            runs[i].push_back(plan[i].measure());
            const Figure& last = runs[i].back();
            if (!last.ok) finished[i] = true;
            // Only the first turn is judged, and only where repeats remain to be saved. The clock
            // runs around the whole call, not just the part that the figure itself times.
            if (turn == 0 && plan[i].repeat > 1 && seconds(Clock::now() - start) > shortSeconds) {
                runs[i].back().cutShort = true;
                finished[i] = true;
            }
        }
    }
    std::vector<Figure> medians(plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
        std::vector<Figure>& figures = runs[i];
        // A plan that never ran keeps its default Figure.
        if (figures.empty()) continue;
        std::vector<double> inOrder;
        // The speeds are collected before the sort below, which would lose the order of the turns.
        for (const Figure& f : figures) inOrder.push_back(f.mbps());
        // A failure ends its plan, so a failed run can only be the last one. It has to be looked
        // for before sorting moves it.
        if (!figures.back().ok) {
            medians[i] = figures.back();
        } else {
            std::sort(figures.begin(), figures.end(),
                      [](const Figure& a, const Figure& b) { return a.seconds < b.seconds; });
            // Of three runs this takes index 1. Of four it takes index 2, the slower of the middle
            // two, so the figure is always a run that took place and not an average.
            medians[i] = figures[figures.size() / 2];
        }
        medians[i].runs = static_cast<int>(figures.size());
        medians[i].runMbps = inOrder;
    }
    return medians;
}

bool writeRandomFile(const std::string& path, uint64_t size) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    std::vector<uint64_t> chunk(1 << 17);  // 1 MiB
    // The start value depends on the size alone, so equal sizes give equal bytes in every run. It
    // must not be 0, since xorshift would then yield nothing but zeros.
    uint64_t state = 0x9E3779B97F4A7C15ull ^ size;
    bool ok = true;
    for (uint64_t written = 0; ok && written < size;) {
        for (uint64_t& word : chunk) {  // xorshift64*: bytes no server compresses
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            word = state * 0x2545F4914F6CDD1Dull;
        }
        // The last chunk may be short: 1.5 MiB is written as 1048576 and then 524288 bytes.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - written, chunk.size() * 8));
        ok = std::fwrite(chunk.data(), 1, n, out) == n;
        written += n;
    }
    // fclose stands first so that the file is closed even after a failed write. Its result matters
    // too, because buffered data may fail only at this point.
    return std::fclose(out) == 0 && ok;
}

bool sameBytes(const std::string& path, const std::string& reference, uint64_t size, std::string& why) {
    std::error_code error;
    const uint64_t have = fs::file_size(path, error);
    if (error) {
        why = path + ": " + error.message();
        return false;
    }
    // Comparing lengths first catches a file that is too long, which the loop below would not
    // notice as it stops at size.
    if (have != size) {
        why = path + ": " + std::to_string(have) + " bytes, expected " + std::to_string(size);
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> a(std::fopen(path.c_str(), "rb"), std::fclose);
    std::unique_ptr<FILE, int (*)(FILE*)> b(std::fopen(reference.c_str(), "rb"), std::fclose);
    if (!a || !b) {
        why = "cannot read " + path;
        return false;
    }
    std::vector<char> x(4 << 20), y(4 << 20);
    for (uint64_t done = 0; done < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, x.size()));
        if (std::fread(x.data(), 1, want, a.get()) != want || std::fread(y.data(), 1, want, b.get()) != want ||
            std::memcmp(x.data(), y.data(), want) != 0) {
            // The position named is the start of the 4 MiB block, so the first difference lies
            // somewhere after it. A short read of either file is reported the same way.
            why = path + ": differs from the source near byte " + std::to_string(done);
            return false;
        }
        done += want;
    }
    return true;
}

void removeFile(const std::string& path) {
    // With an error code the call does not throw, so removing a file that is already gone is
    // harmless.
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::string tail(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!in) return "";
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) text.append(buffer, n);
    // The cut comes before the line ends are trimmed, so the result can be shorter than 600 bytes.
    if (text.size() > 600) text = text.substr(text.size() - 600);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

Child spawn(const std::vector<std::string>& argv, const std::string& errLog) {
    Child child;
    int pipeFds[2];
    // Close-on-exec keeps both ends out of other children. One that inherited the writing end
    // would hold the pipe open and keep reap waiting. The copy made on descriptor 1 does not carry
    // the flag, so the child keeps its output.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before the spawn, so the child's start-up counts as part of its time.
    child.started = Clock::now();
    // posix_spawn does not search PATH, so argv needs at least one element and the first must be a
    // usable path. On failure pid is set to -1, which tells reap that there is nothing to wait
    // for.
    if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Our own writing end has to go, or reap would never see the end of the output.
    close(pipeFds[1]);
    child.out = pipeFds[0];
    return child;
}

// Call it once for each Child, since pid and out keep their values afterwards. The output is read
// to its end before the wait: a child that filled the pipe with nobody reading would block and
// never exit.
Finished reap(Child& child) {
    Finished f;
    if (child.pid <= 0) {
        if (child.out >= 0) close(child.out);
        return f;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(child.out, buffer, sizeof buffer)) > 0) f.output.append(buffer, static_cast<size_t>(n));
    close(child.out);
    int status = 0;
    rusage usage{};
    while (wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    f.ended = Clock::now();
    // Death by a signal counts as failure, as does a nonzero exit status.
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    f.cpu = cpuSeconds(usage);
    return f;
}

namespace {
std::atomic<bool> stopAsked{false};
}  // namespace

void watchSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every later thread inherits it
    // An ordinary thread that waits for the signal may use stdio, which a signal handler may not.
    // It is detached because nothing joins it.
    std::thread([set]() mutable {
        int signal = 0;
        sigwait(&set, &signal);
        std::fprintf(stderr, "\ntransfer_bench: stopping after the current run\n");
        stopAsked = true;
    }).detach();
}

bool stopRequested() { return stopAsked.load(); }

int cpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity call fails where the kernel's CPU mask is larger than cpu_set_t; the number of
    // CPUs online then stands in.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return CPU_COUNT(&set);
}

std::string cpuModel() {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen("/proc/cpuinfo", "r"), std::fclose);
    char line[512];
    while (in && std::fgets(line, sizeof line, in.get()) != nullptr) {
        // The first matching line is enough, since the file repeats it for each CPU. Where no such
        // line exists, the function ends with "unknown CPU".
        if (std::strncmp(line, "model name", 10) != 0) continue;
        const char* colon = std::strchr(line, ':');
        std::string model = colon != nullptr ? colon + 1 : "";
        while (!model.empty() && (model.front() == ' ' || model.front() == '\t')) model.erase(0, 1);
        while (!model.empty() && (model.back() == '\n' || model.back() == ' ')) model.pop_back();
        return model;
    }
    return "unknown CPU";
}

std::string loadAverage() {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen("/proc/loadavg", "r"), std::fclose);
    double a = 0, b = 0, c = 0;
    // All three numbers must be read, or the whole result is "?".
    if (!in || std::fscanf(in.get(), "%lf %lf %lf", &a, &b, &c) != 3) return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", a, b, c);
    return text;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    // gmtime_r fills the local struct, so no static buffer is shared with other threads.
    gmtime_r(&now, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

}  // namespace bench
