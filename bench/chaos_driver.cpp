// The chaos driver: up to 32 channels on one thread, AUTO_CALL off, against
// bench/chaos_server.py, for a number of seconds. Every channel is kept busy
// with a random mix of logins, downloads, uploads, listings, SIZE, CWD, raw
// commands, closes and reconnects; every xfrDriver call is timed with the
// monotonic clock. Each operation that returns 0 is checked against what the
// server meant (the file's bytes, the upload as stored, the listing, the
// reply's text and tag), and one that is wrong counts as a false success.
// Uses the public header only. Run by bench/chaos.sh; see bench/README.md.
//
//   chaos_driver --port P --root DIR --expect DIR --work DIR --out DIR
//                [--seconds N] [--channels N] [--wait-ms MS] [--seed S]
//                [--tls --ca PEM] [--quiet-file FILE] [--no-log]
//                [--long-ms MS] [--passive-share F]
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "xfr32.h"

namespace {

// This sizes the channels_ array, and parseOptions refuses a larger --channels, so a channel index
// below o_.channels is always inside the array.
constexpr int kMostChannels = 32;
constexpr int32_t kOnlyWaited = 9999;  // xfrDriver: no step ran, the call slept
// Each Channel holds a buffer of this size inside itself. With 32 channels that is 2 MiB within
// the ChaosRun object, which main places on its stack, so raising this value raises the stack
// needed.
constexpr int kListBufferSize = 65536;
// keepLogs stops after this many operations. Each may copy two files, this operation's log and the
// one before, so out/logs gets at most 800 files.
constexpr int kMostLogCopies = 400;

// Durations and deadlines all use this clock, because setting the system time must not stretch or
// shorten them. Its values mean nothing outside this machine's current boot, so records meant to
// be matched with the server use wallSeconds instead.
int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Wall-clock seconds: the server's records carry the same clock.
double wallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The local port of the channel's control connection (0 when it has none),
// which the server logs with the session: it ties a session that failed
// before its tagged login to its operation.
int controlPort(int32_t ch) {
    int32_t handle = xfrGetInteger(ch, XFR_GET_CONTROL_SOCKET);
    if (handle <= 0) return 0;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

// ---- options -------------------------------------------------------------------

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    int seconds = 180;
    int channels = kMostChannels;
    // The library's four waits are set to this value, and the driver's own limits are multiples of
    // it: the hang bound, the watchdog, the drain at the end and the delays before uploads are
    // looked at again or removed.
    int waitMs = 2500;
    // Fixes the sequence of random draws. Which channel takes which draw still depends on timing,
    // so two runs with one seed need not do the same operations.
    uint32_t seed = 1;
    bool tls = false;
    std::string ca;
    std::string root, expect, work, out, quietFile;
    bool logs = true;
    // In milliseconds, and it decides log keeping alone; the 50 ms and 100 ms step counts in the
    // summary have fixed limits in step().
    int longMs = 50;              // a step this long gets its channel's log kept
    double passiveShare = 0.75;   // the rest of the transfers are active (PORT)
};

// Also used by run() for missing input files. The process ends with 2 here, 1 when the library
// cannot be attached or refuses TLS, and 3 when the watchdog gives up.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "chaos_driver: %s\n(see the head of bench/chaos_driver.cpp)\n", why);
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The lambda captures i by reference and advances it, so the loop does not take the
        // option's value for the next option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--host") o.host = value();
        else if (a == "--port") o.port = std::atoi(value().c_str());
        else if (a == "--seconds") o.seconds = std::atoi(value().c_str());
        else if (a == "--channels") o.channels = std::atoi(value().c_str());
        else if (a == "--wait-ms") o.waitMs = std::atoi(value().c_str());
        else if (a == "--seed") o.seed = uint32_t(std::strtoul(value().c_str(), nullptr, 10));
        else if (a == "--tls") o.tls = true;
        else if (a == "--ca") o.ca = value();
        else if (a == "--root") o.root = value();
        else if (a == "--expect") o.expect = value();
        else if (a == "--work") o.work = value();
        else if (a == "--out") o.out = value();
        else if (a == "--quiet-file") o.quietFile = value();
        else if (a == "--no-log") o.logs = false;
        else if (a == "--long-ms") o.longMs = std::atoi(value().c_str());
        else if (a == "--passive-share") o.passiveShare = std::atof(value().c_str());
        else usage(("unknown argument " + a).c_str());
    }
    if (o.port <= 0 || o.root.empty() || o.expect.empty() || o.work.empty() || o.out.empty())
        usage("--port, --root, --expect, --work and --out are needed");
    if (o.channels < 1 || o.channels > kMostChannels) usage("--channels is 1 to 32");
    // The lower limit on seconds also keeps the run long enough to have a real start, middle and
    // end to sample.
    if (o.seconds < 1 || o.waitMs < 100) usage("--seconds >= 1, --wait-ms >= 100");
    if (o.tls && o.ca.empty()) usage("--tls needs --ca");
    return o;
}

// ---- files and texts -------------------------------------------------------------

bool readFile(const std::string& path, std::string& into) {
    // Returns false, with the target left as it was, when the file cannot be opened. An empty file
    // is a success and gives an empty string.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    into = all.str();
    return true;
}

// "" when the file holds exactly want, else how it differs. Read in pieces:
// the driver's own memory stays flat, so the RSS figures are the library's.
std::string compareFile(const std::string& path, const std::string& want) {
    // Static, so this function must stay on the one driver thread; the watchdog does not call it.
    static char piece[65536];
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return "no file";
    size_t at = 0, got = 0;
    bool same = true;
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, in)) > 0;) {
        // The loop increments at once more after the mismatch, so the differing byte is at - 1. A
        // file longer than want fails here at index want.size(): 12 bytes against 10 equal ones
        // leaves at = 11 and reports 10. A shorter file never fails here and is caught by the size
        // test below, with its own length reported as the difference.
        for (size_t i = 0; i < n && same; ++i, ++at)
            if (got + i >= want.size() || piece[i] != want[got + i]) same = false;
        got += n;
    }
    std::fclose(in);
    if (same && got == want.size()) return "";
    char text[160];
    std::snprintf(text, sizeof text, "got %zu bytes, expected %zu, first difference at %zu", got, want.size(),
                  same ? std::min(got, want.size()) : at - 1);
    return text;
}

// Where two byte strings first differ, for the report.
std::string describeDifference(const std::string& got, const std::string& want) {
    // When one text is a prefix of the other, this ends at the shorter length, which is then the
    // reported position.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    char text[160];
    std::snprintf(text, sizeof text, "got %zu bytes, expected %zu, first difference at %zu", got.size(),
                  want.size(), at);
    return text;
}

// The reply's final line without its line end, which is what check() compares. For
// "230-hello\r\n230 done\r\n" the trailing CR and LF are skipped, the LF after "hello" is found,
// and "230 done" is returned.
std::string lastLine(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, end - start);
}

// Tabs and line ends out of a text that goes into one TSV field.
std::string oneField(std::string text) {
    // Other bytes outside printable ASCII become a question mark, so a damaged reply cannot break
    // a row of ops.tsv into two or add a column.
    for (char& c : text)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
        else if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '?';
    if (text.size() > 300) text.resize(300);
    return text;
}

// Quotes and backslashes are escaped and unprintable bytes replaced, so the result is a valid JSON
// string whatever bytes come in, though not a reversible one.
std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) {
            out += '?';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string replyText(int32_t ch) {
    // One byte longer than the length passed to the library. The buffer starts zeroed, so that
    // last byte remains a terminator. The text is returned as a copy and the next call does not
    // disturb it.
    static char buffer[8193];
    int32_t n = xfrGetString(ch, XFR_GET_REPLY_TEXT, buffer, int32_t(sizeof buffer - 1));
    if (n < 0) return "";
    return std::string(buffer);
}

// Descriptors open in this process, the one that counts them not counted.
int openDescriptors() {
    // Relies on Linux's /proc. A failure gives -1, which goes into the samples as it is and so is
    // easy to tell from a real count.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int n = 0;
    while (readdir(dir)) ++n;
    closedir(dir);
    return n - 3;  // ".", ".." and the directory's own descriptor
}

long residentKiB() {
    // The second number in statm is the resident size in pages. Pages of 4096 bytes make a factor
    // of 4, so 1000 pages are 4000 KiB.
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// ---- step times ---------------------------------------------------------------

// Durations in buckets of about 3% (32 per power of two), for percentiles.
class Histogram {
public:
    void add(int64_t ns) {
        // The logarithm of zero has no finite value to turn into an index, so a step too short for
        // the clock counts as 1 ns, which is bucket 0.
        if (ns < 1) ns = 1;
        ++count_;
        if (ns > max_) max_ = ns;
        ++buckets_[bucketOf(ns)];
    }
    uint64_t count() const { return count_; }
    int64_t max() const { return max_; }
    // Walks the buckets until the running count reaches the rank, then answers with that bucket's
    // upper edge, capped at the true maximum. For 250 durations the 99th percentile has rank 248
    // (247.5 rounded up). The answer may therefore lie about 2% above the real value, but not
    // above the longest duration seen.
    int64_t percentile(double p) const {
        if (count_ == 0) return 0;
        uint64_t rank = uint64_t(std::ceil(p / 100.0 * double(count_)));
        uint64_t seen = 0;
        for (size_t b = 0; b < buckets_.size(); ++b) {
            seen += buckets_[b];
            if (seen >= rank) return std::min(upperOf(b), max_);
        }
        return max_;
    }

private:
    static constexpr int kPerOctave = 32;
    static size_t bucketOf(int64_t ns) {
        // For 1000 ns the logarithm is about 9.966, times 32 is 318.9, so it lands in bucket 318,
        // whose upper edge is about 1002 ns.
        return size_t(std::log2(double(ns)) * kPerOctave);
    }
    static int64_t upperOf(size_t bucket) {
        return int64_t(std::exp2(double(bucket + 1) / kPerOctave));
    }
    // 2048 buckets. The largest int64_t has a logarithm of 63 and lands in bucket 2016, so no
    // duration can index past the end.
    std::vector<uint64_t> buckets_ = std::vector<uint64_t>(64 * kPerOctave, 0);
    uint64_t count_ = 0;
    int64_t max_ = 0;
};

// ---- operations -----------------------------------------------------------------

enum class Kind { Connect, Reconnect, Get, GetAbort, Put, List, Size, Cwd, Echo, Type, Hello, Close };

// These names are the keys of the summary's tables and the kind column of ops.tsv, so changing one
// changes the output format. The switch has no default, which lets a compiler warn when a new Kind
// is left out.
const char* kindName(Kind k) {
    switch (k) {
        case Kind::Connect: return "connect";
        case Kind::Reconnect: return "reconnect";
        case Kind::Get: return "get";
        case Kind::GetAbort: return "get+abort";
        case Kind::Put: return "put";
        case Kind::List: return "list";
        case Kind::Size: return "size";
        case Kind::Cwd: return "cwd";
        case Kind::Echo: return "raw";
        case Kind::Type: return "type";
        case Kind::Hello: return "noop";
        case Kind::Close: return "close";
    }
    return "?";
}

// How many waits an operation may go through one after another; three times
// that is its bound, past which it counts as a hang.
int waitsOf(Kind k) {
    // With the default wait of 2500 ms, a login is bounded at 8 x 2.5 x 3 = 60 s, a transfer at
    // 82.5 s and a plain command at 22.5 s.
    switch (k) {
        case Kind::Connect:
        case Kind::Reconnect: return 8;  // connect, greeting, AUTH, handshake, USER, PASS, slack
        case Kind::Get:
        case Kind::GetAbort:
        case Kind::Put:
        case Kind::List: return 11;  // owed replies, PASV, connect, PBSZ, PROT, command, handshake, data, 226
        default: return 3;           // owed replies, the command, its reply
    }
}

// Channels and deferred uploads keep pointers to bytes, so the vector that holds these must not
// grow once operations have started.
struct ServerFile {
    std::string name;
    std::string bytes;
};

// One slot for each library channel, reused from operation to operation. startOperation resets
// what belongs to a single operation. The session, its tag and port, the binary flag, the log flip
// and the operation counter carry over.
struct Channel {
    bool session = false;  // logged in, as far as this channel knows
    std::string sessionTag;  // the tag of the login that opened the session
    int localPort = 0;       // of the login's control connection
    double startWall = 0;
    bool busy = false;
    Kind kind = Kind::Connect;
    std::string tag, what;  // the operation's tag; what it works on
    std::string expected;   // the reply line it must bring
    // Points into files_ or listings_ and owns nothing; null for operations that are judged by
    // their reply line or not at all.
    const std::string* expectedBytes = nullptr;  // the file or listing it must bring
    // localName is relative to the work directory, which configure() makes the channel's local
    // directory. storedPath is where the upload shows up on disk under --root.
    std::string localName, storedPath;
    // Changes when a transfer starts. Other operations keep, and record, the value of the
    // channel's latest transfer.
    bool passive = true;
    // The library's transfer type: binary once xfrSetMode 'B' was called on
    // the channel (it holds across sessions); a download checks the size its
    // 150 announced only in binary.
    bool binary = false, binaryAtStart = false;
    int64_t startNs = 0;
    int32_t last = 0;  // what the last xfrDriver call returned
    uint32_t seenReceived = 0, seenSent = 0;
    // An abortAfter of -1 means the operation is left to end by itself.
    int steps = 0, abortAfter = -1;
    int64_t longestNs = 0;
    int32_t longestFrom = 0, longestResult = 0;
    std::string trail;  // the distinct states the operation went through
    // Which of the channel's two log files, 0 or 1, belongs to the current operation.
    int logFlip = 0;
    // Limits an operation to one kept copy, so one that is both false and slow uses up one place
    // under the cap.
    bool logKept = false;
    uint64_t operations = 0;
    // Must stay in place while a listing runs: the library is handed this address at the start,
    // and check() reads the result from it at the end.
    char listing[kListBufferSize];
};

// One finished operation, as ops.tsv has it.
struct OpRecord {
    // A copy of the channel's values and not a reference to the channel, because a deferred upload
    // waits here while its channel already runs other operations.
    std::string tag, kind, what, verdict, why, trail, sessionTag, storedPath;
    int ch = 0, localPort = 0;
    bool passive = true, binary = false;
    int32_t result = 0, longestFrom = 0, longestResult = 0;
    double ms = 0, atSeconds = 0, startWall = 0;
    // dueNs is set just for deferred uploads: the monotonic time at which the stored file is
    // compared again.
    int64_t longestUs = 0, dueNs = 0;
    const std::string* expectedBytes = nullptr;
};

struct LongStep {
    int64_t ns;
    int ch;
    std::string kind, tag;
    int32_t from, result;
    double atSeconds;
};

struct Sample {
    double atSeconds;
    int descriptors;
    long rssKiB;
};

// Good for a single run(), since its counters and its stopping and finished flags are not reset.
// One thread runs the operations and changes the channels. The watchdog thread learns of the call
// in progress through the atomics.
class ChaosRun {
public:
    explicit ChaosRun(const Options& options) : o_(options), random_(options.seed) {}

    int run();

private:
    void configure();
    void start(int ch);
    void startOperation(int ch, Kind kind);
    // Ends the channel's operation and judges it. A forced verdict ("aborted" or "hang") replaces
    // the check, because an operation cut short has no full result to compare.
    void finish(int ch, int32_t result, const char* forced = nullptr);
    void record(const OpRecord& op);
    void recheckDeferred(bool all);
    std::string check(int ch);
    void keepLogs(int ch, const char* why);
    void openLog(int ch);
    // Sets moved and slept to true but does not clear them, so one pair can gather the outcome of
    // a whole pass over the channels.
    void step(int ch, bool& moved, bool& slept);
    void sample();
    void writeSummary(double seconds, int closeMaxUs);
    Kind pickKind(const Channel& c);
    double secondsIn() const { return double(nowNs() - runStartNs_) / 1e9; }
    std::string newTag(int ch) {
        char text[32];
        // Channel 3's seventh operation is c03n000007. Tags are unique within a run. They go into
        // logins, paths and log names, which lets a reply or a stored file be tied to exactly one
        // operation.
        std::snprintf(text, sizeof text, "c%02dn%06" PRIu64, ch, ++channels_[ch].operations);
        return text;
    }

    Options o_;
    std::mt19937 random_;
    std::vector<ServerFile> files_;
    std::map<std::string, std::string> listings_;
    Channel channels_[kMostChannels];
    int64_t runStartNs_ = 0, stopNs_ = 0;
    bool stopping_ = false;
    // Every step goes into steps_ and into exactly one of stepsBusy_ and stepsWaited_. startCalls_
    // times the call that begins each operation, before its first step.
    Histogram steps_, stepsBusy_, stepsWaited_, startCalls_;
    // Sorted with the longest first and held at 20 entries by step().
    std::vector<LongStep> longSteps_;
    std::map<std::string, std::map<int32_t, uint64_t>> results_;     // kind -> result -> count
    // The first is in milliseconds and the second in nanoseconds, which writeSummary divides down
    // to microseconds.
    std::map<std::string, int64_t> longestOpMs_, longestStepByKind_;
    uint64_t operations_ = 0, falseSuccesses_ = 0, hangs_ = 0, logCopies_ = 0, longStepCount_ = 0;
    uint64_t slowStepCount_ = 0;
    int64_t longStepNs_ = 0, slowStepNs_ = 0;
    std::vector<Sample> samples_;
    int64_t nextSampleNs_ = 0;
    // Each entry is due a fixed delay after it is queued, so the front is always the next one due
    // and run() need not search.
    std::deque<std::pair<int64_t, std::string>> toRemove_;  // stored uploads, removed later
    std::deque<OpRecord> deferred_;  // uploads to look at again
    FILE* ops_ = nullptr;
    FILE* events_ = nullptr;
    // The call in progress, for the watchdog: a step that never returns
    // cannot be seen from the loop that made it.
    std::atomic<int64_t> callSinceNs_{0};
    // step() stores these two before callSinceNs_, so a watchdog that sees a start time sees the
    // channel and state that go with it.
    std::atomic<int> callChannel_{-1}, callFrom_{0};
    std::atomic<bool> finished_{false};
    void watch();
};

void ChaosRun::watch() {
    // The bound of the longest kinds of operation, 82.5 s by default. It applies to a single call,
    // so it trips only when xfrDriver itself does not come back; an operation that keeps returning
    // but makes no progress is caught in step().
    const int64_t limitNs = int64_t(waitsOf(Kind::Get)) * o_.waitMs * 3 * 1000000;
    while (!finished_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int64_t since = callSinceNs_;
        if (since != 0 && nowNs() - since > limitNs) {
            int ch = callChannel_;
            std::fprintf(stderr,
                         "chaos_driver: xfrDriver(%d) has not returned for %.0f s (state %d before the call, "
                         "operation %s %s): counted as a hang, stopping\n",
                         ch, double(nowNs() - since) / 1e9, int(callFrom_), kindName(channels_[ch].kind),
                         channels_[ch].tag.c_str());
            std::fflush(stderr);
            // Ends the process without destructors or joins: the driver thread is still inside the
            // library and could not be waited for. No summary.json is written in this case, and
            // the exit code 3 tells the caller why.
            std::_Exit(3);
        }
    }
}

// Must run after xfrAttach, which sets up the channels, and before any operation starts.
void ChaosRun::configure() {
    // Global waits, short so that every stall resolves within seconds.
    xfrSetInteger(0, XFR_SET_CONNECT_WAIT, o_.waitMs);
    xfrSetInteger(0, XFR_SET_MAX_RESPONSE_WAIT, o_.waitMs);
    xfrSetInteger(0, XFR_SET_MAX_TRANSFER_WAIT, o_.waitMs);
    xfrSetInteger(0, XFR_SET_MAX_DATA_WAIT, o_.waitMs);
    xfrSetInteger(0, XFR_SET_BLOCK_SIZE, 16384);
    xfrSetInteger(0, XFR_SET_CLOSE_LOG_ON_CLOSE, 0);  // the logs are the driver's to rotate
    for (int ch = 0; ch < o_.channels; ++ch) {
        // The starting calls then just begin an operation, and step() carries it on by calling
        // xfrDriver. run() turns this back on for the final closes, where nothing steps the
        // channels any more.
        xfrSetInteger(ch, XFR_SET_AUTO_CALL, 0);
        xfrSetInteger(ch, XFR_SET_SERVER_PORT, o_.port);
        xfrSetLocalDir(ch, o_.work.c_str());
        if (o_.tls) {
            // Checked, unlike the settings above, because the summary reports the mode from the
            // options and would otherwise say "tls" for a run that was not.
            if (xfrSetInteger(ch, XFR_SET_TLS_MODE, XFR_TLS_EXPLICIT) < 0 ||
                xfrSetString(ch, XFR_SET_TLS_CA_FILE, o_.ca.c_str()) < 0) {
                std::fprintf(stderr, "chaos_driver: the library refuses the TLS settings\n");
                std::exit(1);
            }
        }
    }
}

Kind ChaosRun::pickKind(const Channel& c) {
    // Without a session a login is the one operation worth starting, so the mix below applies to
    // logged-in channels alone.
    if (!c.session) return Kind::Connect;
    // The weights add up to 100 and so read as percentages. The total is still computed, so a
    // weight can be changed without adjusting the others.
    static const std::pair<Kind, int> kMix[] = {
        {Kind::Get, 26}, {Kind::GetAbort, 3}, {Kind::Put, 15}, {Kind::List, 12}, {Kind::Size, 10},
        {Kind::Cwd, 7},  {Kind::Echo, 9},     {Kind::Type, 4}, {Kind::Hello, 4}, {Kind::Close, 5},
        {Kind::Reconnect, 5}};
    int total = 0;
    for (auto& entry : kMix) total += entry.second;
    int pick = std::uniform_int_distribution<int>(0, total - 1)(random_);
    for (auto& entry : kMix) {
        // A draw of 30 passes Get (30 - 26 = 4) and GetAbort (4 - 3 = 1), then stops at Put
        // because 1 is less than 15.
        if (pick < entry.second) return entry.first;
        pick -= entry.second;
    }
    return Kind::Get;
}

void ChaosRun::openLog(int ch) {
    if (!o_.logs) return;
    Channel& c = channels_[ch];
    // Switching between two files keeps the log of the operation before available to keepLogs,
    // where the cause of a wrong result may lie.
    c.logFlip ^= 1;
    char path[600];
    std::snprintf(path, sizeof path, "%s/logs/ch%02d.%d.log", o_.work.c_str(), ch, c.logFlip);
    xfrSetString(ch, XFR_SET_LOG_FILE, path);
    xfrSetString(ch, XFR_SET_LOG_TEXT, ("chaos op " + c.tag + " " + kindName(c.kind) + " " + c.what).c_str());
}

// The channel's log of this operation and of the one before, into out/logs.
void ChaosRun::keepLogs(int ch, const char* why) {
    Channel& c = channels_[ch];
    // The first reason wins: an operation kept as "false" is not copied a second time as
    // "longstep".
    if (!o_.logs || c.logKept || logCopies_ >= kMostLogCopies) return;
    c.logKept = true;
    ++logCopies_;
    for (int which = 0; which < 2; ++which) {
        int flip = which == 0 ? c.logFlip : c.logFlip ^ 1;
        char from[600], to[700];
        std::snprintf(from, sizeof from, "%s/logs/ch%02d.%d.log", o_.work.c_str(), ch, flip);
        std::snprintf(to, sizeof to, "%s/logs/%s.%s.%s.log", o_.out.c_str(), c.tag.c_str(), why,
                      which == 0 ? "this" : "before");
        std::string text;
        // The log may not be there, as with the "before" log of a channel's first operation; the
        // other one is still copied.
        if (!readFile(from, text)) continue;
        std::ofstream(to, std::ios::binary) << text;
    }
}

// Works in a fixed order: reset the slot, choose the argument and the expected result, switch the
// log, then make the library call. The log heading needs the tag and argument, and the call may
// finish the operation at once, which needs everything else in place.
void ChaosRun::startOperation(int ch, Kind kind) {
    Channel& c = channels_[ch];
    c.kind = kind;
    c.tag = newTag(ch);
    if (kind == Kind::Connect || kind == Kind::Reconnect) {
        // Later operations on the channel record this tag as their session until the next login
        // replaces it.
        c.sessionTag = c.tag;
        c.localPort = 0;
    }
    c.startWall = wallSeconds();
    c.busy = true;
    c.last = 0;
    c.steps = 0;
    c.abortAfter = -1;
    c.longestNs = 0;
    c.longestFrom = c.longestResult = 0;
    c.trail.clear();
    c.logKept = false;
    c.what.clear();
    c.expected.clear();
    c.expectedBytes = nullptr;
    c.localName.clear();
    c.storedPath.clear();
    c.seenReceived = c.seenSent = 0;
    // Taken before the Type case below can set binary, so the record shows the mode the operation
    // began under.
    c.binaryAtStart = c.binary;
    auto anyFile = [&]() -> const ServerFile& {
        return files_[std::uniform_int_distribution<size_t>(0, files_.size() - 1)(random_)];
    };
    if (kind == Kind::Get || kind == Kind::GetAbort || kind == Kind::Put || kind == Kind::List) {
        // The draw is at least 0 and below 1, so a share of 1 makes every transfer passive and 0
        // makes every one active.
        c.passive = std::uniform_real_distribution<double>(0, 1)(random_) < o_.passiveShare;
        xfrSetInteger(ch, XFR_SET_PASSIVE, c.passive ? 1 : 0);
    }
    // The argument of each operation, and what its success must bring.
    switch (kind) {
        case Kind::Connect:
        case Kind::Reconnect: c.what = "login"; break;
        case Kind::Get:
        case Kind::GetAbort: {
            const ServerFile& f = anyFile();
            c.what = "/files/" + f.name + "@" + c.tag;
            c.expectedBytes = &f.bytes;
            c.localName = "dl/ch" + std::to_string(ch) + ".bin";
            // A file left from an earlier download could pass the comparison although this one
            // wrote nothing.
            std::remove((o_.work + "/" + c.localName).c_str());
            // Counted in xfrDriver calls, waits included, so the abort lands at varying stages. A
            // download that ends sooner is compared in full.
            if (kind == Kind::GetAbort) c.abortAfter = std::uniform_int_distribution<int>(1, 30)(random_);
            break;
        }
        case Kind::Put: {
            const ServerFile& f = anyFile();
            // Resolved against the work directory, so that directory must offer the server's files
            // under root/files; run() creates just dl and logs there.
            c.localName = "root/files/" + f.name;
            c.what = "/incoming/put-" + f.name + "@" + c.tag;
            // The tag is part of the stored name, so two channels sending the same file do not
            // overwrite each other.
            c.storedPath = o_.root + "/incoming/put-" + f.name + "@" + c.tag;
            c.expectedBytes = &f.bytes;
            break;
        }
        case Kind::List: {
            bool names = random_() & 1;
            bool sub = random_() & 1;
            std::string key = std::string(names ? "NLST_" : "LIST_") + (sub ? "sub" : "files");
            // For example "NLST_sub /sub@c03n000007". The part before the space names the expected
            // listing, and the code that makes the call splits it there again.
            c.what = key + " " + (sub ? "/sub@" : "/files@") + c.tag;
            // The four possible keys are the ones run() loads before the first operation, so this
            // lookup finds an existing entry and does not add an empty one.
            c.expectedBytes = &listings_[key];
            break;
        }
        case Kind::Size: {
            const ServerFile& f = anyFile();
            c.what = "/files/" + f.name + "@" + c.tag;
            c.expected = "213 " + std::to_string(f.bytes.size());
            break;
        }
        case Kind::Cwd: {
            static const char* const kDirs[] = {"/", "/files", "/sub"};
            std::string dir = kDirs[random_() % 3];
            c.what = dir + "@" + c.tag;
            // The tag goes out with the path but is not part of the reply, which names the plain
            // directory.
            c.expected = "250 Directory is now " + dir;
            break;
        }
        case Kind::Echo:
            c.what = "SITE ECHO " + c.tag;
            c.expected = "200 ECHO " + c.tag;
            break;
        case Kind::Type: c.what = "TYPE I"; c.expected = "200 Type set to I."; break;
        case Kind::Hello: c.what = "NOOP"; c.expected = "200 NOOP ok."; break;
        case Kind::Close: c.what = "QUIT"; break;
    }
    openLog(ch);
    int64_t t0 = nowNs();
    int32_t r = 0;
    switch (kind) {
        case Kind::Connect:
        case Kind::Reconnect:
            xfrSetInteger(ch, XFR_SET_BLOCKING_CONNECT, 0);
            r = xfrConnect(ch, o_.host.c_str(), ("chaos@" + c.tag).c_str(), c.tag.c_str());
            break;
        case Kind::Get:
        // A download is written as remote:local and an upload, below, as local:remote: the source
        // comes first in both.
        case Kind::GetAbort: r = xfrGetFile(ch, (c.what + ":" + c.localName).c_str()); break;
        case Kind::Put: r = xfrPutFile(ch, (c.localName + ":" + c.what).c_str()); break;
        case Kind::List: {
            bool names = c.what.compare(0, 4, "NLST") == 0;
            std::string argument = c.what.substr(c.what.find(' ') + 1);
            // The library takes the path from the same buffer it fills with the listing, so the
            // argument has to be copied in before each call.
            std::snprintf(c.listing, sizeof c.listing, "%s", argument.c_str());
            r = xfrGetList(ch, names ? XFR_LIST_NAMES_ARG : XFR_LIST_FULL_ARG, c.listing, kListBufferSize);
            break;
        }
        case Kind::Size: r = xfrGetFileSize(ch, c.what.c_str()); break;
        case Kind::Cwd: r = xfrSetServerDir(ch, c.what.c_str()); break;
        case Kind::Echo: r = xfrCommand(ch, c.what.c_str()); break;
        case Kind::Type:
            r = xfrSetMode(ch, 'B');
            c.binary = true;  // set before the command is sent, whatever its reply
            break;
        case Kind::Hello: r = xfrHello(ch); break;
        case Kind::Close: r = xfrClose(ch); break;
    }
    startCalls_.add(nowNs() - t0);
    // Set after the starting call has returned, so the operation's time and its hang bound cover
    // the stepping alone; the call itself is in startCalls_.
    c.startNs = nowNs();
    if (r < 0) finish(ch, r);  // refused before any step (a closed session's xfrClose, say)
}

void ChaosRun::start(int ch) {
    startOperation(ch, pickKind(channels_[ch]));
}

// What is wrong with an operation that returned 0, or "" when it is right.
std::string ChaosRun::check(int ch) {
    Channel& c = channels_[ch];
    std::string reply = replyText(ch);
    std::string line = lastLine(reply);
    switch (c.kind) {
        case Kind::Connect:
        case Kind::Reconnect:
            // Three things must hold: the code is 230, the last line is the final 230 line, and it
            // carries this login's tag. The tag shows that the reply belongs to this login and not
            // to an earlier one on the channel.
            if (xfrGetInteger(ch, XFR_GET_REPLY_CODE) != 230 || line.compare(0, 4, "230 ") != 0 ||
                line.find("token " + c.tag) == std::string::npos)
                return "login not confirmed for this token: reply '" + line + "'";
            return "";
        case Kind::Get:
        case Kind::GetAbort: {  // one that ended before its abort is a download like any other
            std::string why = compareFile(o_.work + "/" + c.localName, *c.expectedBytes);
            return why.empty() ? "" : "file differs: " + why;
        }
        case Kind::Put: {
            std::string why = compareFile(c.storedPath, *c.expectedBytes);
            return why.empty() ? "" : "stored upload differs: " + why;
        }
        case Kind::List: {
            // Bounded by the buffer's size, so a listing that fills it without a terminator is not
            // read past its end.
            std::string got(c.listing, strnlen(c.listing, kListBufferSize));
            if (got != *c.expectedBytes) return "listing differs: " + describeDifference(got, *c.expectedBytes);
            return "";
        }
        case Kind::Size:
        case Kind::Cwd:
        case Kind::Echo:
        case Kind::Type:
        case Kind::Hello:
            // The whole line has to match, so a reply that belongs to another command is noticed:
            // "200 NOOP ok." arriving for a SIZE makes the operation false even though the library
            // returned 0.
            if (line != c.expected) return "reply '" + line + "' is not this command's ('" + c.expected + "')";
            return "";
        default: return "";
    }
}

// The channel is free as soon as this returns, so everything needed later is copied into the
// record. The check comes before the local and stored files are removed, because it reads them.
void ChaosRun::finish(int ch, int32_t result, const char* forced) {
    Channel& c = channels_[ch];
    c.busy = false;
    OpRecord op;
    op.tag = c.tag;
    op.ch = ch;
    op.kind = kindName(c.kind);
    op.what = c.what;
    op.passive = c.passive;
    op.binary = c.binaryAtStart;
    op.result = result;
    op.ms = double(nowNs() - c.startNs) / 1e6;
    op.longestUs = c.longestNs / 1000;
    op.longestFrom = c.longestFrom;
    op.longestResult = c.longestResult;
    op.trail = c.trail;
    op.atSeconds = secondsIn();
    op.sessionTag = c.sessionTag;
    op.localPort = c.localPort;
    op.startWall = c.startWall;
    if (forced) {
        op.verdict = forced;
    } else if (result < 0) {
        op.verdict = "fail";
    } else if (c.kind == Kind::Close) {
        // A close that returned 0 brings no content to compare, so it counts neither as ok nor as
        // false.
        op.verdict = "unchecked";
    } else {
        op.why = check(ch);
        op.verdict = op.why.empty() ? "ok" : "false";
    }
    if (op.verdict == "false") keepLogs(ch, "false");
    else if (op.verdict == "hang") keepLogs(ch, "hang");
    // Applies whatever the verdict, so a slow step is kept even when the operation succeeded.
    if (c.longestNs >= int64_t(o_.longMs) * 1000000) keepLogs(ch, "longstep");

    // The session after the operation: a failed login, a close, a hang or a
    // failure that closed the connection leaves none.
    if (c.kind == Kind::Connect || c.kind == Kind::Reconnect) c.session = result == 0 && op.verdict != "hang";
    else if (c.kind == Kind::Close || op.verdict == "hang") c.session = false;
    else if (result < 0 && xfrGetInteger(ch, XFR_GET_SOCKET_STATUS) < 0) c.session = false;

    if (c.kind == Kind::Get || c.kind == Kind::GetAbort) std::remove((o_.work + "/" + c.localName).c_str());
    if (c.kind == Kind::Put) {
        op.storedPath = c.storedPath;
        op.expectedBytes = c.expectedBytes;
        // A server that answered 226 before the data had all come stores
        // the file only once it has: look again before calling it short.
        if (op.verdict == "false") {
            // Two waits from now, 5 s by default.
            op.dueNs = nowNs() + int64_t(o_.waitMs) * 2000000;
            // Not recorded yet. recheckDeferred records it with the final verdict, so the upload
            // is counted once and becomes a false success only if the second look fails too.
            deferred_.push_back(op);
            return;
        }
        std::remove(c.storedPath.c_str());
        // A late STOR can still land: remove it again later.
        toRemove_.emplace_back(nowNs() + int64_t(o_.waitMs) * 4000000, c.storedPath);
    }
    record(op);
}

// Every entry waits the same time, so the queue is in due order and looking at the front is
// enough. With all set, the due times are ignored; run() first waits for them at the end.
void ChaosRun::recheckDeferred(bool all) {
    int64_t now = nowNs();
    while (!deferred_.empty() && (all || deferred_.front().dueNs <= now)) {
        OpRecord op = deferred_.front();
        deferred_.pop_front();
        std::string why = compareFile(op.storedPath, *op.expectedBytes);
        if (why.empty()) {
            op.verdict = "ok";
            op.why.clear();
            for (const char* which : {"this", "before"})
                std::remove((o_.out + "/logs/" + op.tag + ".false." + which + ".log").c_str());
        } else {
            op.why = "stored upload differs (" + std::to_string(o_.waitMs * 2) + " ms after the 226): " + why;
        }
        std::remove(op.storedPath.c_str());
        // The same second removal that finish() plans for uploads it does not defer, four waits
        // on.
        toRemove_.emplace_back(now + int64_t(o_.waitMs) * 4000000, op.storedPath);
        record(op);
    }
}

void ChaosRun::record(const OpRecord& op) {
    ++operations_;
    // A hang's result is whatever state the library was in, so all hangs are gathered under 1.
    // Aborted downloads are recorded with 0 and share that count with the ones that completed.
    results_[op.kind][op.verdict == "hang" ? 1 : op.result]++;
    if (op.verdict == "false") ++falseSuccesses_;
    else if (op.verdict == "hang") ++hangs_;
    int64_t& longest = longestOpMs_[op.kind];
    longest = std::max<int64_t>(longest, int64_t(op.ms));
    int64_t& longestStep = longestStepByKind_[op.kind];
    longestStep = std::max(longestStep, op.longestUs * 1000);
    // The fields must stay in the order of the header line that run() writes, 18 columns in all.
    std::fprintf(ops_, "%s\t%d\t%s\t%s\t%s\t%d\t%s\t%.1f\t%" PRId64 "\t%d\t%d\t%s\t%s\t%.3f\t%s\t%d\t%.3f\t%s\n",
                 op.tag.c_str(), op.ch, op.kind.c_str(), oneField(op.what).c_str(), op.passive ? "pasv" : "port",
                 int(op.result), op.verdict.c_str(), op.ms, op.longestUs, int(op.longestFrom),
                 int(op.longestResult), oneField(op.trail).c_str(), oneField(op.why).c_str(), op.atSeconds,
                 op.sessionTag.c_str(), op.localPort, op.startWall, op.binary ? "I" : "A");
}

void ChaosRun::step(int ch, bool& moved, bool& slept) {
    Channel& c = channels_[ch];
    // The state before the call tells where a long step began; r tells where it ended.
    int32_t from = c.last;
    int64_t t0 = nowNs();
    callChannel_ = ch;
    callFrom_ = from;
    callSinceNs_ = t0;
    int32_t r = xfrDriver(ch);
    // Zero means no call is in progress, so time spent in the driver's own checks is not charged
    // to the library.
    callSinceNs_ = 0;
    int64_t ns = nowNs() - t0;
    steps_.add(ns);
    (r == kOnlyWaited ? stepsWaited_ : stepsBusy_).add(ns);
    // A long step holds up every channel of the thread.
    if (ns >= 100000000) {
        ++longStepCount_;
        longStepNs_ += ns;
    }
    // Steps over 100 ms pass this test as well, so the second pair of figures includes the first.
    if (ns >= 50000000) {
        ++slowStepCount_;
        slowStepNs_ += ns;
    }
    ++c.steps;
    if (ns > c.longestNs) {
        c.longestNs = ns;
        c.longestFrom = from;
        c.longestResult = r;
    }
    // Once the list is full, a step has to beat its shortest entry to get in, which spares the
    // sort for nearly all steps.
    if (longSteps_.size() < 20 || ns > longSteps_.back().ns) {
        longSteps_.push_back({ns, ch, kindName(c.kind), c.tag, from, r, secondsIn()});
        std::sort(longSteps_.begin(), longSteps_.end(),
                  [](const LongStep& a, const LongStep& b) { return a.ns > b.ns; });
        if (longSteps_.size() > 20) longSteps_.pop_back();
    }
    if (r != kOnlyWaited && r > 0 && r != c.last) {
        // A state met again after a wait is added again, since last then holds kOnlyWaited: 101,
        // 9999, 101 gives "101 101".
        if (c.trail.size() < 400) c.trail += (c.trail.empty() ? "" : " ") + std::to_string(r);
    }
    // The byte counts show progress while the state number stays the same, as in the middle of a
    // transfer.
    uint32_t received = uint32_t(xfrGetInteger(ch, XFR_GET_FILE_BYTES_RCVD));
    uint32_t sent = uint32_t(xfrGetInteger(ch, XFR_GET_FILE_BYTES_SENT));
    // Connected once the state has passed the connect (101, 102).
    if ((c.kind == Kind::Connect || c.kind == Kind::Reconnect) && c.localPort == 0 && r != 101 && r != 102 &&
        r != kOnlyWaited)
        c.localPort = controlPort(ch);
    // Zero is success and a negative value is failure; both end the operation. Anything above zero
    // means it is still under way.
    if (r <= 0) {
        moved = true;
        c.last = r;
        finish(ch, r);
        return;
    }
    if (r == kOnlyWaited) slept = true;
    else if (r != c.last || received != c.seenReceived || sent != c.seenSent) moved = true;
    c.last = r;
    c.seenReceived = received;
    c.seenSent = sent;
    // Reached only while the download is still running. finish() gets 0 and a forced verdict, so
    // nothing is compared and the channel keeps its session.
    if (c.abortAfter >= 0 && c.steps >= c.abortAfter) {
        xfrAbort(ch);
        finish(ch, 0, "aborted");
        return;
    }
    int64_t bound = int64_t(waitsOf(c.kind)) * o_.waitMs * 3 * 1000000;
    if (nowNs() - c.startNs > bound) {
        std::fprintf(stderr, "chaos_driver: channel %d hangs in %s %s, state %d after %.1f s\n", ch,
                     kindName(c.kind), c.tag.c_str(), int(r), double(nowNs() - c.startNs) / 1e9);
        // The abort frees the channel in the library, and the verdict "hang" makes finish() drop
        // the session, so the channel's next operation is a new login.
        xfrAbort(ch);
        finish(ch, r, "hang");
    }
}

void ChaosRun::sample() {
    samples_.push_back({secondsIn(), openDescriptors(), residentKiB()});
    std::fprintf(events_, "{\"sample\":%.1f,\"fds\":%d,\"rss_kib\":%ld}\n", samples_.back().atSeconds,
                 samples_.back().descriptors, samples_.back().rssKiB);
    // Flushed row by row, so the samples taken so far are in the file even if the watchdog ends
    // the process.
    std::fflush(events_);
}

int ChaosRun::run() {
    for (const char* key : {"LIST_files", "NLST_files", "LIST_sub", "NLST_sub"})
        if (!readFile(o_.expect + "/" + key + ".txt", listings_[key])) usage("no expected listing");
    // The server's files are the names of its NLST of /files.
    std::istringstream names(listings_["NLST_files"]);
    for (std::string name; std::getline(names, name);) {
        if (!name.empty() && name.back() == '\r') name.pop_back();
        ServerFile f{name, ""};
        if (!readFile(o_.root + "/files/" + name, f.bytes)) usage(("no server file " + name).c_str());
        // The last change to files_. From here on channels keep pointers into its elements, which
        // a later push_back could move.
        files_.push_back(f);
    }
    if (files_.empty()) usage("the server lists no files");
    ::mkdir((o_.work + "/dl").c_str(), 0755);
    ::mkdir((o_.work + "/logs").c_str(), 0755);
    ::mkdir((o_.out + "/logs").c_str(), 0755);
    ops_ = std::fopen((o_.out + "/ops.tsv").c_str(), "w");
    events_ = std::fopen((o_.out + "/samples.jsonl").c_str(), "w");
    if (!ops_ || !events_) usage("cannot write into --out");
    std::fprintf(ops_, "tag\tch\tkind\twhat\tmode\tresult\tverdict\tms\tlongest_step_us\tstep_from\tstep_result"
                       "\tstates\twhy\tat_s\tsession\tlocal_port\tstart_wall\tlib_type\n");

    // Has to come before the first sample, whose time is counted from here.
    runStartNs_ = nowNs();
    // writeSummary finds samples by position: this is number 0, the one after configure() is
    // number 1, and the two after the loop are the last. Adding or moving a sample() call outside
    // the loop shifts its figures.
    sample();  // before xfrAttach
    int baselineFds = samples_.back().descriptors;
    long baselineRss = samples_.back().rssKiB;
    if (xfrAttach(o_.channels, 0) < 0) {
        std::fprintf(stderr, "chaos_driver: xfrAttach failed\n");
        return 1;
    }
    configure();
    // Started after the attach has succeeded, because returning with a running, unjoined
    // std::thread would terminate the process.
    std::thread watchdog([this] { watch(); });
    sample();  // attached, nothing connected
    stopNs_ = runStartNs_ + int64_t(o_.seconds) * 1000000000;
    nextSampleNs_ = runStartNs_ + 1000000000;
    int64_t drainEndNs = 0;
    for (;;) {
        int64_t now = nowNs();
        if (!stopping_ && now >= stopNs_) {
            stopping_ = true;
            sample();  // the end of the run, every channel still busy
            // The file appears when no new operations will be started, so another process can take
            // it as the signal that the run is ending.
            if (!o_.quietFile.empty()) std::ofstream(o_.quietFile) << "stop\n";
            // Four times the transfer waits, 110 s by default, against three times for the hang
            // bound. An operation that is stuck is therefore declared a hang before the drain
            // gives up.
            drainEndNs = now + int64_t(waitsOf(Kind::Get)) * o_.waitMs * 4 * 1000000;
        }
        bool moved = false, slept = false, anyBusy = false;
        for (int ch = 0; ch < o_.channels; ++ch) {
            if (!channels_[ch].busy) {
                if (stopping_) continue;
                start(ch);
                moved = true;
                // The call was refused and finish() has already run; the channel tries again on
                // the next pass.
                if (!channels_[ch].busy) continue;
            }
            anyBusy = true;
            step(ch, moved, slept);
        }
        if (stopping_ && (!anyBusy || nowNs() > drainEndNs)) break;
        // Sleeps only when no channel made progress and no call waited inside the library, so an
        // idle loop does not spin and a busy one is not slowed.
        if (!moved && !slept) xfrSleep(1);
        now = nowNs();
        if (now >= nextSampleNs_) {
            sample();
            // Advances from the planned time and not from now, so delays do not add up. After a
            // stall the missed samples are taken one per pass.
            nextSampleNs_ += 1000000000;
        }
        recheckDeferred(false);
        while (!toRemove_.empty() && toRemove_.front().first <= now) {
            std::remove(toRemove_.front().second.c_str());
            toRemove_.pop_front();
        }
    }
    // The planned length of the run, without the drain, so the samples picked by time fall within
    // the busy part.
    double ranSeconds = double(stopNs_ - runStartNs_) / 1e9;
    while (!deferred_.empty() && deferred_.front().dueNs > nowNs()) xfrSleep(10);
    recheckDeferred(true);
    // Every session closed with AUTO_CALL on (the server answers at once by
    // now), then the library released: what stays open afterwards leaked.
    int64_t closeMaxNs = 0;
    for (int ch = 0; ch < o_.channels; ++ch) {
        xfrSetInteger(ch, XFR_SET_AUTO_CALL, 1);
        int64_t t0 = nowNs();
        xfrClose(ch);
        // The longest single close is kept. These calls are outside step(), so they appear in no
        // step figure.
        closeMaxNs = std::max(closeMaxNs, nowNs() - t0);
        xfrSetInteger(ch, XFR_SET_CLOSE_LOG, 0);
    }
    sample();  // all closed
    xfrRelease();
    sample();  // released
    // Whatever is still queued goes now, whether due or not, as no session is left that could
    // store it again.
    for (auto& entry : toRemove_) std::remove(entry.second.c_str());
    std::fprintf(events_, "{\"baseline_fds\":%d,\"baseline_rss_kib\":%ld}\n", baselineFds, baselineRss);
    // Must come before the join, or the watchdog would loop for ever. The join then takes up to
    // one 200 ms sleep.
    finished_ = true;
    watchdog.join();
    writeSummary(ranSeconds, int(closeMaxNs / 1000));
    std::fclose(ops_);
    std::fclose(events_);
    // Zero means that the run completed. False successes and hangs do not change it; they are in
    // the summary.
    return 0;
}

void ChaosRun::writeSummary(double seconds, int closeMaxUs) {
    FILE* out = std::fopen((o_.out + "/summary.json").c_str(), "w");
    if (!out) return;
    auto sampleNear = [&](double at) -> const Sample& {
        const Sample* best = &samples_[2 < samples_.size() ? 2 : 0];
        // Leaves out the two samples taken before the loop and the two taken after it. With 8
        // samples, numbers 2 to 5 are compared.
        for (size_t i = 2; i + 2 < samples_.size(); ++i)
            if (std::fabs(samples_[i].atSeconds - at) < std::fabs(best->atSeconds - at)) best = &samples_[i];
        return *best;
    };
    // Start: once every channel has worked a while (10% of the run, at most
    // 10 s); end: the last second of the run, every channel still busy.
    const Sample& first = sampleNear(std::min(10.0, seconds * 0.1));
    const Sample& middle = sampleNear(seconds / 2);
    const Sample& last = samples_[samples_.size() - 3];
    // These two are the samples run() takes after the final closes and after xfrRelease, so
    // comparing them with the one before the attach shows what was not given back.
    const Sample& closed = samples_[samples_.size() - 2];
    const Sample& released = samples_.back();
    int mostFds = 0;
    // Covers every sample, those before and after the loop included.
    for (auto& s : samples_) mostFds = std::max(mostFds, s.descriptors);
    std::fprintf(out, "{\n \"mode\": \"%s\", \"seconds\": %.0f, \"channels\": %d, \"wait_ms\": %d, \"seed\": %u,\n",
                 o_.tls ? "tls" : "plain", seconds, o_.channels, o_.waitMs, unsigned(o_.seed));
    std::fprintf(out, " \"operations\": %" PRIu64 ", \"false_successes\": %" PRIu64 ", \"hangs\": %" PRIu64 ",\n",
                 operations_, falseSuccesses_, hangs_);
    // The histograms hold nanoseconds, so the figures are divided by 1000 here to match their _us
    // names.
    std::fprintf(out, " \"steps\": %" PRIu64 ", \"step_max_us\": %" PRId64 ", \"step_p99_us\": %" PRId64
                      ", \"step_p999_us\": %" PRId64 ",\n",
                 steps_.count(), steps_.max() / 1000, steps_.percentile(99) / 1000, steps_.percentile(99.9) / 1000);
    std::fprintf(out, " \"busy_steps\": %" PRIu64 ", \"busy_step_max_us\": %" PRId64 ", \"busy_step_p99_us\": %" PRId64
                      ",\n",
                 stepsBusy_.count(), stepsBusy_.max() / 1000, stepsBusy_.percentile(99) / 1000);
    std::fprintf(out, " \"waited_steps\": %" PRIu64 ", \"waited_step_max_us\": %" PRId64
                      ", \"waited_step_p99_us\": %" PRId64 ",\n",
                 stepsWaited_.count(), stepsWaited_.max() / 1000, stepsWaited_.percentile(99) / 1000);
    std::fprintf(out, " \"start_call_max_us\": %" PRId64 ", \"final_close_max_us\": %d,\n", startCalls_.max() / 1000,
                 closeMaxUs);
    std::fprintf(out, " \"steps_over_100ms\": %" PRIu64 ", \"ms_in_steps_over_100ms\": %" PRId64 ",\n", longStepCount_,
                 longStepNs_ / 1000000);
    std::fprintf(out, " \"steps_over_50ms\": %" PRIu64 ", \"ms_in_steps_over_50ms\": %" PRId64 ",\n", slowStepCount_,
                 slowStepNs_ / 1000000);
    std::fprintf(out,
                 " \"fds\": {\"before_attach\": %d, \"start\": %d, \"middle\": %d, \"end\": %d, \"most\": %d, "
                 "\"closed\": %d, \"released\": %d},\n",
                 samples_[0].descriptors, first.descriptors, middle.descriptors, last.descriptors, mostFds,
                 closed.descriptors, released.descriptors);
    std::fprintf(out,
                 " \"rss_kib\": {\"before_attach\": %ld, \"start\": %ld, \"middle\": %ld, \"end\": %ld, "
                 "\"closed\": %ld, \"released\": %ld},\n",
                 samples_[0].rssKiB, first.rssKiB, middle.rssKiB, last.rssKiB, closed.rssKiB, released.rssKiB);
    std::fprintf(out, " \"sample_times\": [%.1f, %.1f, %.1f],\n", first.atSeconds, middle.atSeconds,
                 last.atSeconds);
    std::fprintf(out, " \"results\": {");
    bool firstKind = true;
    for (auto& kind : results_) {
        std::fprintf(out, "%s\n  %s: {", firstKind ? "" : ",", jsonText(kind.first).c_str());
        firstKind = false;
        bool firstCode = true;
        // Result codes are written as strings, since JSON keys cannot be numbers. The map keeps
        // them in order, failures first.
        for (auto& code : kind.second) {
            std::fprintf(out, "%s\"%d\": %" PRIu64, firstCode ? "" : ", ", int(code.first), code.second);
            firstCode = false;
        }
        std::fprintf(out, "}");
    }
    std::fprintf(out, "},\n \"longest_op_ms\": {");
    firstKind = true;
    for (auto& kind : longestOpMs_) {
        std::fprintf(out, "%s%s: %" PRId64, firstKind ? "" : ", ", jsonText(kind.first).c_str(), kind.second);
        firstKind = false;
    }
    std::fprintf(out, "},\n \"longest_step_us_by_kind\": {");
    firstKind = true;
    for (auto& kind : longestStepByKind_) {
        std::fprintf(out, "%s%s: %" PRId64, firstKind ? "" : ", ", jsonText(kind.first).c_str(), kind.second / 1000);
        firstKind = false;
    }
    std::fprintf(out, "},\n \"long_steps\": [");
    for (size_t i = 0; i < longSteps_.size(); ++i) {
        const LongStep& s = longSteps_[i];
        std::fprintf(out, "%s\n  {\"us\": %" PRId64 ", \"ch\": %d, \"kind\": %s, \"tag\": %s, \"from\": %d, "
                          "\"result\": %d, \"at_s\": %.2f}",
                     i ? "," : "", s.ns / 1000, s.ch, jsonText(s.kind).c_str(), jsonText(s.tag).c_str(), int(s.from),
                     int(s.result), s.atSeconds);
    }
    std::fprintf(out, "]\n}\n");
    std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parseOptions(argc, argv);
    // Holds all channels and their listing buffers, so it takes over 2 MiB of this thread's stack.
    ChaosRun run(options);
    return run.run();
}
