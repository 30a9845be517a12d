// Transfer benchmark: the library on 127.0.0.1 against vsftpd and pyftpdlib,
// beside curl and Python's ftplib doing the same against the same server and
// file in the same run. Large downloads and uploads (MB/s, CPU seconds per
// GiB), 32 sessions on one thread and on 32 threads, small files, logins and
// SIZE round trips in one session, many channels on one thread, the CPU of a
// wait for a slow server, and the heap allocations between xfrAttach and
// xfrRelease. Both timings of the library are measured when it has them.
// See bench/README.md.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "alloc_counter.h"
#include "bench_support.h"
#include "support/real_servers.h"
#include "support/scripted_server.h"
#include "xfr32.h"

namespace fs = std::filesystem;
using namespace bench;
using xfr::test::RealServer;
using xfr::test::ServerKind;

namespace {

constexpr int kMaxChannels = 32;
constexpr int kWaitMs = 60000;  // every library wait: generous, the transfers are long
constexpr uint64_t kSmallFileSize = 1024;
constexpr int32_t kOnlyWaited = 9999;  // xfrDriver: no step ran, the call slept
// The global timing setting (XFR_SET_CLASSIC_TIMING): 0 the timing whose
// pauses end when their reason is gone, 1 classic, every pause its full
// length. Used by number: older headers do not name it, older libraries
// refuse it (then classic is their only timing).
constexpr int32_t kClassicTimingCode = 600;
constexpr int kSlowReplyMs = 2000;  // the slow server's pause before its reply

// ---- options -----------------------------------------------------------------

enum class Op { Get, Put };
enum class Local { File, Null };  // get: the local file; put: the server's file
enum class Chan { One, Driver, Threads };
enum class Timing { Fast, Classic };
enum class Case { Large, Multi, Files, Login, Size, Fanout, Slow, Alloc, Loops };
// When an AUTO_CALL-off loop pauses: after every step (the loop once given in
// docs/driver.md, kept to measure against) or only when nothing moved.
enum class Pause { EveryStep, WhenIdle };

const std::pair<Case, const char*> kCaseNames[] = {
    {Case::Large, "large"}, {Case::Multi, "multi"},   {Case::Files, "files"}, {Case::Login, "login"},
    {Case::Size, "size"},   {Case::Fanout, "fanout"}, {Case::Slow, "slow"},   {Case::Alloc, "alloc"},
    {Case::Loops, "loops"}};

struct Options {
    bool quick = false;
    uint64_t sizeMiB = 1024;
    int channels = kMaxChannels;
    std::vector<ServerKind> servers = {ServerKind::Vsftpd, ServerKind::Pyftpdlib};
    std::vector<Op> ops = {Op::Get, Op::Put};
    std::vector<Local> locals = {Local::File, Local::Null};
    std::vector<bool> passives = {true, false};
    std::vector<uint32_t> blocks = {1024, 16384};
    std::vector<Chan> chans = {Chan::One, Chan::Driver, Chan::Threads};
    std::vector<Case> cases = {Case::Large, Case::Multi, Case::Files, Case::Login,
                               Case::Size,  Case::Fanout, Case::Slow, Case::Alloc, Case::Loops};
    int files = 200;         // small files each way in one session
    int classicFiles = 200;  // the same in classic timing (per-file figures: fewer will do)
    int logins = 5;          // connect + login + QUIT cycles per measurement
    int sizes = 1000;        // SIZE round trips per measurement
    int fanout = 8;          // channels on one thread for the small uploads
    int loopChannels = 3;    // channels of the many-channel loop in the loops case
    bool curl = true;
    bool ftplib = true;
    bool ours = true;
    bool classic = true;     // also measure classic timing (when the library has it)
    int repeat = 3;          // measurements per figure; the median is kept
    int classicRepeat = 1;
    double shortSeconds = 5;  // a case whose first run takes longer is not repeated
    bool verify = true;
    int peerTimeout = 0;  // curl's --max-time, seconds (0: none)
    bool tls = false;  // FTP over TLS: servers that require it; ours (one session per channel) and curl --ssl-reqd
    std::vector<std::pair<int32_t, int32_t>> settings;  // extra xfrSetInteger codes
    std::string logDir;
    std::string workParent = "/tmp";

    bool has(Case c) const { return std::find(cases.begin(), cases.end(), c) != cases.end(); }
    bool hasChan(Chan c) const { return std::find(chans.begin(), chans.end(), c) != chans.end(); }
};

const char* opName(Op op) { return op == Op::Get ? "get" : "put"; }
const char* localName(Op op, Local local) {
    if (local == Local::File) return "file";
    return op == Op::Get ? "null" : "srvnull";
}
const char* modeName(bool passive) { return passive ? "pasv" : "active"; }

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

[[noreturn]] void usage(const char* why) {
    if (why != nullptr) std::fprintf(stderr, "transfer_bench: %s\n", why);
    std::fprintf(stderr,
                 "usage: transfer_bench [--quick] [--size MiB] [--channels N] [--servers vsftpd,pyftpdlib]\n"
                 "         [--ops get,put] [--local file,null] [--modes pasv,active] [--blocks 1024,16384]\n"
                 "         [--chan 1,drv,thr] [--cases large,multi,files,login,size,fanout,slow,alloc,loops]\n"
                 "         [--files N] [--classic-files N] [--logins N] [--sizes N] [--fanout N]\n"
                 "         [--peers curl,ftplib|none] [--no-ours] [--no-classic] [--repeat N]\n"
                 "         [--classic-repeat N] [--short SECONDS] [--no-verify] [--set CODE=VALUE]...\n"
                 "         [--log DIR] [--work DIR] [--tls] [--peer-timeout SECONDS]\n");
    std::exit(2);
}

int positive(const std::string& text, const char* what, int most) {
    const int n = std::atoi(text.c_str());
    if (n < 1 || n > most) usage((std::string(what) + ": 1 to " + std::to_string(most)).c_str());
    return n;
}

// --quick: every case once, in about ten minutes (see bench/README.md).
void quickPreset(Options& o) {
    o.quick = true;
    o.sizeMiB = 256;
    o.passives = {true};
    o.classicFiles = 24;
    o.cases.erase(std::remove(o.cases.begin(), o.cases.end(), Case::Loops), o.cases.end());
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--quick") quickPreset(o);  // first, so that the rest can change it
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--quick") {
        } else if (arg == "--size") {
            o.sizeMiB = static_cast<uint64_t>(positive(value(), "--size", 3 * 1024));
        } else if (arg == "--channels") {
            o.channels = positive(value(), "--channels", kMaxChannels);
            if (o.channels < 2) usage("--channels: 2 to 32");
        } else if (arg == "--servers") {
            o.servers.clear();
            for (const std::string& s : splitList(value())) {
                if (s == "vsftpd") o.servers.push_back(ServerKind::Vsftpd);
                else if (s == "pyftpdlib") o.servers.push_back(ServerKind::Pyftpdlib);
                else if (s == "proftpd") o.servers.push_back(ServerKind::Proftpd);
                else if (s == "pureftpd") o.servers.push_back(ServerKind::PureFtpd);
                else usage(("unknown server " + s).c_str());
            }
        } else if (arg == "--ops") {
            o.ops.clear();
            for (const std::string& s : splitList(value())) {
                if (s == "get") o.ops.push_back(Op::Get);
                else if (s == "put") o.ops.push_back(Op::Put);
                else usage(("unknown op " + s).c_str());
            }
        } else if (arg == "--local") {
            o.locals.clear();
            for (const std::string& s : splitList(value())) {
                if (s == "file") o.locals.push_back(Local::File);
                else if (s == "null") o.locals.push_back(Local::Null);
                else usage(("unknown local " + s).c_str());
            }
        } else if (arg == "--modes") {
            o.passives.clear();
            for (const std::string& s : splitList(value())) {
                if (s == "pasv") o.passives.push_back(true);
                else if (s == "active") o.passives.push_back(false);
                else usage(("unknown mode " + s).c_str());
            }
        } else if (arg == "--blocks") {
            o.blocks.clear();
            for (const std::string& s : splitList(value())) {
                const long b = std::atol(s.c_str());
                if (b < 128 || b > 16384) usage("--blocks: 128 to 16384");
                o.blocks.push_back(static_cast<uint32_t>(b));
            }
        } else if (arg == "--chan") {
            o.chans.clear();
            for (const std::string& s : splitList(value())) {
                if (s == "1") o.chans.push_back(Chan::One);
                else if (s == "drv") o.chans.push_back(Chan::Driver);
                else if (s == "thr") o.chans.push_back(Chan::Threads);
                else usage(("unknown --chan " + s).c_str());
            }
        } else if (arg == "--cases") {
            o.cases.clear();
            for (const std::string& s : splitList(value())) {
                bool known = false;
                for (const auto& [c, name] : kCaseNames) {
                    if (s == name) {
                        o.cases.push_back(c);
                        known = true;
                    }
                }
                if (!known) usage(("unknown case " + s).c_str());
            }
        } else if (arg == "--files") {
            o.files = o.classicFiles = positive(value(), "--files", 999);
        } else if (arg == "--classic-files") {
            o.classicFiles = positive(value(), "--classic-files", 999);
        } else if (arg == "--logins") {
            o.logins = positive(value(), "--logins", 1000);
        } else if (arg == "--sizes") {
            o.sizes = positive(value(), "--sizes", 100000);
        } else if (arg == "--fanout") {
            o.fanout = positive(value(), "--fanout", kMaxChannels);
        } else if (arg == "--peers") {
            o.curl = o.ftplib = false;
            for (const std::string& s : splitList(value())) {
                if (s == "curl") o.curl = true;
                else if (s == "ftplib") o.ftplib = true;
                else if (s != "none") usage(("unknown peer " + s).c_str());
            }
        } else if (arg == "--no-ours") {
            o.ours = false;
        } else if (arg == "--no-classic") {
            o.classic = false;
        } else if (arg == "--repeat") {
            o.repeat = positive(value(), "--repeat", 99);
        } else if (arg == "--classic-repeat") {
            o.classicRepeat = positive(value(), "--classic-repeat", 99);
        } else if (arg == "--short") {
            o.shortSeconds = std::atof(value().c_str());
        } else if (arg == "--tls") {
            o.tls = true;
        } else if (arg == "--peer-timeout") {
            o.peerTimeout = positive(value(), "--peer-timeout", 100000);
        } else if (arg == "--no-verify") {
            o.verify = false;
        } else if (arg == "--set") {
            const std::string v = value();
            const size_t eq = v.find('=');
            if (eq == std::string::npos) usage("--set CODE=VALUE");
            o.settings.emplace_back(std::atoi(v.substr(0, eq).c_str()), std::atoi(v.substr(eq + 1).c_str()));
        } else if (arg == "--log") {
            o.logDir = value();
        } else if (arg == "--work") {
            o.workParent = value();
        } else if (arg == "--help" || arg == "-h") {
            usage(nullptr);
        } else {
            usage(("unknown option " + arg).c_str());
        }
    }
    if (o.classicFiles > o.files) o.classicFiles = o.files;
    return o;
}

// Stops between runs on SIGINT or SIGTERM, so that the servers are stopped
// and the large files removed by the destructors.
std::atomic<bool> stopRequested{false};

void watchSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every later thread inherits it
    std::thread([set]() mutable {
        int signal = 0;
        sigwait(&set, &signal);
        std::fprintf(stderr, "\ntransfer_bench: stopping after the current run\n");
        stopRequested = true;
    }).detach();
}

// ---- driving channels with AUTO_CALL off -----------------------------------------

// The loop of docs/driver.md for one channel: a pause of 1 ms only after a
// step that moved nothing (the same state again and no new bytes); 9999 has
// slept already. `counter` is the byte counter to watch (0: none).
int32_t driveOne(int32_t channel, int32_t counter, Pause pause = Pause::WhenIdle) {
    int32_t state = -1;
    uint32_t seen = 0;
    for (;;) {
        const int32_t r = xfrDriver(channel);
        if (r <= 0) return r;
        const uint32_t bytes = counter != 0 ? static_cast<uint32_t>(xfrGetInteger(channel, counter)) : 0;
        const bool idle = r == state && bytes == seen;
        if (r != kOnlyWaited && (idle || pause == Pause::EveryStep)) xfrSleep(1);
        state = r;
        seen = bytes;
    }
}

// The many-channel loop of docs/driver.md: one step per busy channel in turn,
// and a pause of 1 ms only after a round in which no channel moved and no
// call slept. `ended(channel, result)` is told of each operation's end and
// returns true when it has started another one on that channel.
template <typename Ended>
void driveMany(const std::vector<int32_t>& channels, int32_t counter, Ended ended, Pause pause = Pause::WhenIdle) {
    const size_t count = channels.size();
    std::vector<int32_t> state(count, -1);
    std::vector<uint32_t> seen(count, 0);
    std::vector<char> busy(count, 1);
    for (size_t running = count; running > 0 && !stopRequested;) {
        bool moved = false, slept = false;
        for (size_t i = 0; i < count; ++i) {
            if (!busy[i]) continue;
            const int32_t r = xfrDriver(channels[i]);
            const uint32_t bytes = static_cast<uint32_t>(xfrGetInteger(channels[i], counter));
            if (r <= 0) {
                moved = true;
                if (!ended(channels[i], r)) {
                    busy[i] = 0;
                    --running;
                }
            } else if (r == kOnlyWaited) {
                slept = true;
            } else if (r != state[i] || bytes != seen[i]) {
                moved = true;
            }
            state[i] = r;
            seen[i] = bytes;
        }
        if ((!moved && !slept) || pause == Pause::EveryStep) xfrSleep(1);
    }
}

// Runs `work(n)` for n in [0, count) on a thread each and waits for all.
template <typename Work>
void onThreads(int count, Work work) {
    std::vector<std::thread> threads;
    for (int n = 0; n < count; ++n) threads.emplace_back([&work, n] { work(n); });
    for (std::thread& t : threads) t.join();
}

// ---- what is measured --------------------------------------------------------------

struct Key {
    ServerKind server;
    Op op;
    Local local;
    bool passive;
    uint32_t block;
    int count;  // sessions at once
    bool operator<(const Key& o) const {
        return std::tie(server, op, local, passive, block, count) <
               std::tie(o.server, o.op, o.local, o.passive, o.block, o.count);
    }
};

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

struct AllocRow {
    Timing timing;
    bool ok = false;
    int calls = 0;  // library calls made while counting; -1: not measured (no classic timing)
    AllocationCounts counts{};
    std::string error;
};

class Bench {
public:
    explicit Bench(Options options) : o_(std::move(options)) {}
    int run();

private:
    uint64_t fullSize() const { return o_.sizeMiB << 20; }
    uint64_t partSize() const { return fullSize() / static_cast<uint64_t>(o_.channels); }
    uint64_t sizeFor(int count) const { return count == 1 ? fullSize() : partSize(); }
    std::string sourceFor(int count) const { return work_ + "/" + (count == 1 ? "src.bin" : "part.bin"); }
    std::string smallSource() const { return work_ + "/kib.bin"; }
    std::string serverSourceFor(int count) const { return count == 1 ? "big.bin" : "part.bin"; }
    std::string downName(int n) const { return "down-" + std::to_string(n) + ".bin"; }
    std::string upName(int n) const { return "up-" + std::to_string(n) + ".bin"; }
    // One null device per session: vsftpd locks the file an upload writes,
    // so sessions sharing one would take turns.
    std::string nullName(int n) const { return "null-" + std::to_string(n); }
    static std::string numbered(const char* stem, int k) {
        char text[64];
        std::snprintf(text, sizeof text, "%s-%03d.bin", stem, k);
        return text;
    }
    std::string remoteName(const Key& key, int n) const {
        if (key.op == Op::Get) return serverSourceFor(key.count);
        return key.local == Local::Null ? nullName(n) : upName(n);
    }
    std::string url(const RealServer& server, const std::string& name) const {
        return "ftp://" + server.host() + ":" + std::to_string(server.port()) + "/" + name;
    }
    bool classicToo() const { return timingSupported_ && o_.classic; }

    bool prepareWork();
    bool prepareServer(RealServer& server, std::string& why);
    void applySettings(uint32_t block, Timing timing);
    bool connectChannel(int channel, const RealServer& server, bool passive, const std::string& localDir,
                        std::string& why);
    bool session(const RealServer& server, bool passive, std::string& why);
    void closeSession();
    void closeChannels(int count);

    // The cases.
    void large(const RealServer& server);
    void multi(const RealServer& server);
    void files(const RealServer& server);
    void logins(const RealServer& server);
    void sizes(const RealServer& server);
    void fanout(const RealServer& server);
    void slow();
    void allocations(const RealServer& server);
    void loops(const RealServer& server);

    // Ours.
    Figure oursOne(const RealServer& server, const Key& key, Timing timing);
    Figure oursMany(const RealServer& server, const Key& key, Chan chan, Timing timing);
    Figure oursFiles(const RealServer& server, Op op, bool passive, int count, Timing timing);
    Figure oursLogins(const RealServer& server, Timing timing);
    Figure oursSizes(const RealServer& server, Timing timing);
    Figure oursFanout(const RealServer& server, bool passive, int channels, int files, Timing timing);
    Figure oursSlowReply(bool driverLoop, Timing timing);
    AllocRow countAllocations(const RealServer& server, Timing timing);
    Figure oursLoop(const RealServer& server, int channels, bool autoCall, Pause pause);

    // The peers.
    Figure curl(const RealServer& server, const Key& key);
    Figure ftplib(const RealServer& server, const Key& key);
    Figure curlFiles(const RealServer& server, Op op, bool passive);
    Figure ftplibRun(const RealServer& server, const char* op, bool passive, int repeat, const std::string& remote,
                     const std::string& local, uint64_t bytesEach);
    Figure curlLogins(const RealServer& server);
    Figure curlSizes(const RealServer& server);
    std::vector<std::string> curlBase(const RealServer& server) const;

    bool checkResult(const RealServer& server, const Key& key, Figure& f);
    bool checkSmallFiles(const std::vector<std::string>& paths, Figure& f);

    void progress(const char* what, const std::vector<std::pair<const char*, const Figure*>>& figures) const;
    void report() const;
    void reportTargets() const;

    Options o_;
    std::string work_;
    std::string curlPath_;
    bool timingSupported_ = false;
    bool sessionOpen_ = false;  // channel 0's session of the one-channel cases
    uint16_t sessionPort_ = 0;
    bool sessionPassive_ = true;
    Clock::time_point began_ = Clock::now();
    std::string loadAtStart_;
    std::vector<LargeRow> large_;
    std::vector<MultiRow> multi_;
    std::vector<OpRow> ops_;
    std::vector<FanoutRow> fanout_;
    std::vector<SlowRow> slow_;
    std::vector<AllocRow> alloc_;
    std::vector<LoopRow> loops_;
    std::vector<std::string> notes_;
};

// ---- setup -----------------------------------------------------------------------

bool Bench::prepareWork() {
    std::string pattern = o_.workParent + "/xfr-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "transfer_bench: mkdtemp in %s: %s\n", o_.workParent.c_str(), std::strerror(errno));
        return false;
    }
    work_ = pattern;
    chmod(work_.c_str(), 0755);
    std::fprintf(stderr, "work directory %s: writing %llu MiB of random bytes\n", work_.c_str(),
                 static_cast<unsigned long long>(o_.sizeMiB));
    if (!writeRandomFile(work_ + "/src.bin", fullSize()) || !writeRandomFile(work_ + "/part.bin", partSize()) ||
        !writeRandomFile(smallSource(), kSmallFileSize)) {
        std::fprintf(stderr, "transfer_bench: cannot write the source files in %s\n", work_.c_str());
        return false;
    }
    for (const char* name : {"src.bin", "part.bin", "kib.bin"}) chmod((work_ + "/" + name).c_str(), 0644);
    if (access("/usr/bin/curl", X_OK) == 0) {
        curlPath_ = "/usr/bin/curl";
    } else if (o_.curl) {
        notes_.push_back("curl is not installed (apt-get install curl): no curl figures");
        o_.curl = false;
    }
    if (o_.ftplib && o_.tls) {
        notes_.push_back("--tls: the ftplib peer speaks no TLS here: no ftplib figures");
        o_.ftplib = false;
    }
    if (o_.ftplib && access("/usr/bin/python3", X_OK) != 0) {
        notes_.push_back("/usr/bin/python3 is missing: no ftplib figures");
        o_.ftplib = false;
    }
    return true;
}

// The large files and the small ones go into the server's root as hard links
// of the sources (same file system, no second copy); "null-N" are null device
// nodes there, the server side's /dev/null for uploads.
bool Bench::prepareServer(RealServer& server, std::string& why) {
    std::vector<std::pair<std::string, std::string>> links = {
        {"src.bin", "big.bin"}, {"part.bin", "part.bin"}, {"kib.bin", "kib.bin"}};
    for (int k = 0; k < o_.files; ++k) links.emplace_back("kib.bin", numbered("small", k));
    for (const auto& [from, to] : links) {
        const std::string target = server.path(to);
        if (link((work_ + "/" + from).c_str(), target.c_str()) != 0) {
            std::error_code error;  // another file system: a copy then
            fs::copy_file(work_ + "/" + from, target, fs::copy_options::overwrite_existing, error);
            if (error) {
                why = "cannot place " + target + ": " + error.message();
                return false;
            }
            chmod(target.c_str(), 0644);
        }
    }
    for (int n = 0; n < o_.channels; ++n) {
        const std::string device = server.path(nullName(n));
        if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
            notes_.push_back(std::string(server.name()) + ": no null device in its root (" +
                             std::strerror(errno) + "): srvnull uploads fail");
            break;
        }
        chmod(device.c_str(), 0666);
    }
    return true;
}

// Global settings: set before every measurement, all channels share them.
void Bench::applySettings(uint32_t block, Timing timing) {
    xfrSetInteger(0, XFR_SET_CONNECT_WAIT, kWaitMs);
    xfrSetInteger(0, XFR_SET_MAX_RESPONSE_WAIT, kWaitMs);
    xfrSetInteger(0, XFR_SET_MAX_DATA_WAIT, kWaitMs);
    xfrSetInteger(0, XFR_SET_MAX_TRANSFER_WAIT, kWaitMs);
    xfrSetInteger(0, XFR_SET_SKIP_WRITE_TEST, 1);  // "/dev/" is the local directory of some runs
    xfrSetInteger(0, XFR_SET_BLOCK_SIZE, static_cast<int32_t>(block));
    if (timingSupported_) xfrSetInteger(0, kClassicTimingCode, timing == Timing::Classic ? 1 : 0);
    for (const auto& [code, value] : o_.settings) xfrSetInteger(0, code, value);
}

bool Bench::connectChannel(int channel, const RealServer& server, bool passive, const std::string& localDir,
                           std::string& why) {
    xfrSetInteger(channel, XFR_SET_AUTO_CALL, 1);
    if (!o_.logDir.empty()) {
        const std::string log = o_.logDir + "/channel-" + std::to_string(channel) + ".log";
        xfrSetString(channel, XFR_SET_LOG_FILE, log.c_str());
    }
    xfrSetInteger(channel, XFR_SET_SERVER_PORT, server.port());
    if (o_.tls) {
        xfrSetInteger(channel, XFR_SET_TLS_MODE, XFR_TLS_EXPLICIT);
        xfrSetString(channel, XFR_SET_TLS_CA_FILE, xfr::test::TestCertificates::get().caFile().c_str());
    }
    int32_t r = xfrConnect(channel, server.host().c_str(), server.user().c_str(), server.password().c_str());
    if (r == 0) r = xfrSetMode(channel, 'B');
    if (r == 0) r = xfrSetLocalDir(channel, localDir.c_str());
    xfrSetInteger(channel, XFR_SET_PASSIVE, passive ? 1 : 0);
    xfrSetInteger(channel, XFR_SET_RESTART_APPEND, 0);
    if (r != 0) {
        char text[300];
        xfrErrorText(channel, r, text, sizeof text);
        why = "channel " + std::to_string(channel) + ": connect: " + std::to_string(r) + " " + text;
        xfrClose(channel);
        return false;
    }
    return true;
}

// Channel 0 stays logged in across the one-channel measurements of a server
// and mode: what they time is the transfer, not the login. A failed
// measurement closes it, and the next one logs in again.
bool Bench::session(const RealServer& server, bool passive, std::string& why) {
    if (sessionOpen_ && sessionPort_ == server.port() && sessionPassive_ == passive && xfrIsConnected(0) == 1) {
        xfrSetInteger(0, XFR_SET_RESTART_APPEND, 0);
        return true;
    }
    closeSession();
    if (!connectChannel(0, server, passive, work_, why)) return false;
    sessionOpen_ = true;
    sessionPort_ = server.port();
    sessionPassive_ = passive;
    return true;
}

void Bench::closeSession() {
    if (!sessionOpen_) return;
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    xfrClose(0);
    sessionOpen_ = false;
}

// At once: a close can take a pause of its own.
void Bench::closeChannels(int count) {
    onThreads(count, [](int n) {
        xfrSetInteger(n, XFR_SET_AUTO_CALL, 1);
        xfrClose(n);
    });
}

// ---- ours ------------------------------------------------------------------------

std::string resultText(int channel, int32_t r) {
    char text[300];
    xfrErrorText(channel, r, text, sizeof text);
    return "channel " + std::to_string(channel) + ": " + std::to_string(r) + " " + text;
}

Figure Bench::oursOne(const RealServer& server, const Key& key, Timing timing) {
    Figure f;
    f.measured = true;
    applySettings(key.block, timing);
    if (!session(server, key.passive, f.error)) return f;
    const bool toNull = key.op == Op::Get && key.local == Local::Null;
    xfrSetLocalDir(0, toNull ? "/dev/" : work_.c_str());
    // APPE to the null device: STOR would truncate it, which vsftpd refuses.
    xfrSetInteger(0, XFR_SET_RESTART_APPEND, key.op == Op::Put && key.local == Local::Null ? 1 : 0);
    const std::string remote = remoteName(key, 0);
    const std::string names = key.op == Op::Get ? remote + ":" + (toNull ? "null" : downName(0)) : "src.bin:" + remote;
    const uint32_t steps0 = static_cast<uint32_t>(xfrGetInteger(0, XFR_GET_STEP_COUNT));

    const double cpu0 = threadCpu();
    const Clock::time_point t0 = Clock::now();
    const int32_t r = key.op == Op::Get ? xfrGetFile(0, names.c_str()) : xfrPutFile(0, names.c_str());
    f.seconds = seconds(Clock::now() - t0);
    f.cpu = threadCpu() - cpu0;

    f.steps = static_cast<uint32_t>(xfrGetInteger(0, XFR_GET_STEP_COUNT)) - steps0;
    f.bytes = fullSize();
    f.ops = 1;
    const uint32_t moved =
        static_cast<uint32_t>(xfrGetInteger(0, key.op == Op::Get ? XFR_GET_FILE_BYTES_RCVD : XFR_GET_FILE_BYTES_SENT));
    xfrSetInteger(0, XFR_SET_RESTART_APPEND, 0);
    f.ok = r == 0 && moved == static_cast<uint32_t>(f.bytes);
    if (r != 0) f.error = resultText(0, r);
    else if (!f.ok) f.error = std::to_string(moved) + " bytes moved";
    if (!f.ok) closeSession();
    checkResult(server, key, f);
    return f;
}

Figure Bench::oursMany(const RealServer& server, const Key& key, Chan chan, Timing timing) {
    Figure f;
    f.measured = true;
    closeSession();
    applySettings(key.block, timing);
    const int count = key.count;
    const bool toNull = key.op == Op::Get && key.local == Local::Null;
    std::vector<std::string> names(static_cast<size_t>(count));
    for (int n = 0; n < count; ++n) {
        const std::string remote = remoteName(key, n);
        names[static_cast<size_t>(n)] =
            key.op == Op::Get ? remote + ":" + (toNull ? "null" : downName(n)) : "part.bin:" + remote;
    }

    // The sessions are made beforehand, at once; only the transfers are timed.
    std::vector<std::string> why(static_cast<size_t>(count));
    std::vector<char> connected(static_cast<size_t>(count), 0);
    onThreads(count, [&](int n) {
        connected[static_cast<size_t>(n)] =
            connectChannel(n, server, key.passive, toNull ? "/dev/" : work_, why[static_cast<size_t>(n)]);
        if (key.op == Op::Put && key.local == Local::Null) xfrSetInteger(n, XFR_SET_RESTART_APPEND, 1);
    });
    for (int n = 0; n < count; ++n) {
        if (!connected[static_cast<size_t>(n)]) f.error = why[static_cast<size_t>(n)];
    }
    if (!f.error.empty()) {
        closeChannels(count);
        return f;
    }

    std::vector<int32_t> results(static_cast<size_t>(count), 1);
    std::vector<uint32_t> steps0(static_cast<size_t>(count));
    for (int n = 0; n < count; ++n) {
        steps0[static_cast<size_t>(n)] = static_cast<uint32_t>(xfrGetInteger(n, XFR_GET_STEP_COUNT));
    }
    auto start = [&](int n) {
        const char* arg = names[static_cast<size_t>(n)].c_str();
        return key.op == Op::Get ? xfrGetFile(n, arg) : xfrPutFile(n, arg);
    };
    const int32_t counter = key.op == Op::Get ? XFR_GET_FILE_BYTES_RCVD : XFR_GET_FILE_BYTES_SENT;
    double cpu0 = 0;
    Clock::time_point t0;
    if (chan == Chan::Threads) {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int n = 0; n < count; ++n) {
            threads.emplace_back([&, n] {
                while (!go.load()) std::this_thread::yield();
                results[static_cast<size_t>(n)] = start(n);
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all threads spinning on `go`
        cpu0 = processCpu();
        t0 = Clock::now();
        go = true;
        for (std::thread& t : threads) t.join();
        f.cpu = processCpu() - cpu0;
    } else {
        for (int n = 0; n < count; ++n) xfrSetInteger(n, XFR_SET_AUTO_CALL, 0);
        cpu0 = threadCpu();
        t0 = Clock::now();
        std::vector<int32_t> active;
        for (int n = 0; n < count; ++n) {
            const int32_t r = start(n);
            if (r < 0) results[static_cast<size_t>(n)] = r;
            else active.push_back(n);
        }
        driveMany(active, counter, [&](int32_t n, int32_t r) {
            results[static_cast<size_t>(n)] = r;
            return false;
        });
        f.cpu = threadCpu() - cpu0;
    }
    f.seconds = seconds(Clock::now() - t0);

    const uint64_t each = sizeFor(count);
    f.ok = true;
    for (int n = 0; n < count; ++n) {
        const int32_t r = results[static_cast<size_t>(n)];
        f.steps += static_cast<uint32_t>(xfrGetInteger(n, XFR_GET_STEP_COUNT)) - steps0[static_cast<size_t>(n)];
        const uint32_t moved = static_cast<uint32_t>(xfrGetInteger(n, counter));
        if (r != 0 && f.ok) {
            f.error = resultText(n, r);
            f.ok = false;
        } else if (moved != static_cast<uint32_t>(each) && f.ok) {
            f.error = "channel " + std::to_string(n) + ": " + std::to_string(moved) + " bytes moved";
            f.ok = false;
        }
    }
    closeChannels(count);
    f.bytes = each * static_cast<uint64_t>(count);
    f.ops = static_cast<uint64_t>(count);
    checkResult(server, key, f);
    return f;
}

// `count` files of 1 KiB, one after the other in one logged-in session with
// AUTO_CALL on: what remains is the fixed cost of a transfer.
Figure Bench::oursFiles(const RealServer& server, Op op, bool passive, int count, Timing timing) {
    Figure f;
    f.measured = true;
    applySettings(1024, timing);
    if (!session(server, passive, f.error)) return f;
    xfrSetLocalDir(0, work_.c_str());
    std::vector<std::string> names, arrived;
    for (int k = 0; k < count; ++k) {
        if (op == Op::Get) {
            names.push_back(numbered("small", k) + ":" + numbered("got", k));
            arrived.push_back(work_ + "/" + numbered("got", k));
        } else {
            names.push_back("kib.bin:" + numbered("put", k));
            arrived.push_back(server.path(numbered("put", k)));
        }
    }
    f.ok = true;
    const double cpu0 = threadCpu();
    const Clock::time_point t0 = Clock::now();
    for (int k = 0; k < count && f.ok; ++k) {
        const char* arg = names[static_cast<size_t>(k)].c_str();
        const int32_t r = op == Op::Get ? xfrGetFile(0, arg) : xfrPutFile(0, arg);
        if (r != 0) {
            f.ok = false;
            f.error = std::string(opName(op)) + " " + names[static_cast<size_t>(k)] + ": " + resultText(0, r);
        }
    }
    f.seconds = seconds(Clock::now() - t0);
    f.cpu = threadCpu() - cpu0;
    f.ops = static_cast<uint64_t>(count);
    f.bytes = f.ops * kSmallFileSize;
    if (!f.ok) closeSession();
    checkSmallFiles(arrived, f);
    return f;
}

Figure Bench::oursLogins(const RealServer& server, Timing timing) {
    Figure f;
    f.measured = true;
    closeSession();
    applySettings(1024, timing);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    f.ok = true;
    const double cpu0 = threadCpu();
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < o_.logins && f.ok; ++i) {
        const int32_t r = xfrConnect(0, server.host().c_str(), server.user().c_str(), server.password().c_str());
        const int32_t closed = xfrClose(0);
        if (r != 0 || closed < 0) {
            f.ok = false;
            f.error = "connect + QUIT: " + resultText(0, r != 0 ? r : closed);
        }
    }
    f.seconds = seconds(Clock::now() - t0);
    f.cpu = threadCpu() - cpu0;
    f.ops = static_cast<uint64_t>(o_.logins);
    return f;
}

Figure Bench::oursSizes(const RealServer& server, Timing timing) {
    Figure f;
    f.measured = true;
    applySettings(1024, timing);
    if (!session(server, true, f.error)) return f;
    f.ok = true;
    const double cpu0 = threadCpu();
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < o_.sizes && f.ok; ++i) {
        const int32_t r = xfrGetFileSize(0, "kib.bin");
        if (r != static_cast<int32_t>(kSmallFileSize)) {
            f.ok = false;
            f.error = "SIZE kib.bin: " + resultText(0, r);
        }
    }
    f.seconds = seconds(Clock::now() - t0);
    f.cpu = threadCpu() - cpu0;
    f.ops = static_cast<uint64_t>(o_.sizes);
    if (!f.ok) closeSession();
    return f;
}

// `files` uploads of 1 KiB spread over `channels` channels driven by this one
// thread with AUTO_CALL off: each channel takes the next file when its upload
// ends.
Figure Bench::oursFanout(const RealServer& server, bool passive, int channels, int files, Timing timing) {
    Figure f;
    f.measured = true;
    closeSession();
    applySettings(1024, timing);
    std::vector<std::string> why(static_cast<size_t>(channels));
    std::vector<char> connected(static_cast<size_t>(channels), 0);
    onThreads(channels, [&](int n) {
        connected[static_cast<size_t>(n)] = connectChannel(n, server, passive, work_, why[static_cast<size_t>(n)]);
    });
    for (int n = 0; n < channels; ++n) {
        if (!connected[static_cast<size_t>(n)]) f.error = why[static_cast<size_t>(n)];
    }
    if (!f.error.empty()) {
        closeChannels(channels);
        return f;
    }
    std::vector<std::string> names, arrived;
    for (int k = 0; k < files; ++k) {
        names.push_back("kib.bin:" + numbered("fan", k));
        arrived.push_back(server.path(numbered("fan", k)));
    }
    for (int n = 0; n < channels; ++n) xfrSetInteger(n, XFR_SET_AUTO_CALL, 0);

    int next = 0;
    f.ok = true;
    auto startNext = [&](int32_t n) {
        while (next < files && f.ok) {
            const int32_t r = xfrPutFile(n, names[static_cast<size_t>(next++)].c_str());
            if (r == 0) return true;
            f.ok = false;
            f.error = "put: " + resultText(n, r);
        }
        return false;
    };
    const double cpu0 = threadCpu();
    const Clock::time_point t0 = Clock::now();
    std::vector<int32_t> active;
    for (int n = 0; n < channels; ++n) {
        if (startNext(n)) active.push_back(n);
    }
    driveMany(active, XFR_GET_FILE_BYTES_SENT, [&](int32_t n, int32_t r) {
        if (r != 0 && f.ok) {
            f.ok = false;
            f.error = "put: " + resultText(n, r);
        }
        return startNext(n);
    });
    f.seconds = seconds(Clock::now() - t0);
    f.cpu = threadCpu() - cpu0;
    if (stopRequested && next < files) {
        f.ok = false;
        f.error = "stopped";
    }
    closeChannels(channels);
    f.ops = static_cast<uint64_t>(files);
    f.bytes = f.ops * kSmallFileSize;
    checkSmallFiles(arrived, f);
    return f;
}

// A server that takes 2 s to answer NOOP: the CPU this thread spends on the
// wait, with the library's own loop (AUTO_CALL on) or the driver loop of
// docs/driver.md.
Figure Bench::oursSlowReply(bool driverLoop, Timing timing) {
    using namespace xfr::test;
    Figure f;
    f.measured = true;
    ScriptedServer server({Send("220 Ready\r\n"), Login("bench", "bench"), Expect("NOOP"), Delay(kSlowReplyMs),
                           Send("200 OK\r\n"), Expect("QUIT"), Send("221 Bye\r\n")},
                          kSlowReplyMs + 10000);
    applySettings(1024, timing);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    int32_t r = xfrConnect(0, "127.0.0.1", "bench", "bench");
    if (r != 0) {
        f.error = "slow server: connect: " + resultText(0, r);
        xfrClose(0);
        return f;
    }
    const double cpu0 = threadCpu();
    const Clock::time_point t0 = Clock::now();
    if (driverLoop) {
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 0);
        r = xfrHello(0);
        if (r == 0) r = driveOne(0, 0);
        xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    } else {
        r = xfrHello(0);
    }
    f.seconds = seconds(Clock::now() - t0);
    f.cpu = threadCpu() - cpu0;
    f.ops = 1;
    f.ok = r == 0;
    if (!f.ok) f.error = "slow server: NOOP: " + resultText(0, r);
    xfrClose(0);
    if (!server.waitFinished(5000) && f.ok) {
        f.ok = false;
        f.error = "slow server: " + server.report();
    }
    return f;
}

// Every allocation of the process is counted from xfrAttach to xfrRelease
// while one channel logs in and asks for a size, downloads, uploads and lists
// (passive and active), two channels download at once through xfrDriver, and
// both close. Nothing in between allocates on the benchmark's side: the names
// and buffers are made before, and the dotted address needs no resolver.
AllocRow Bench::countAllocations(const RealServer& server, Timing timing) {
    AllocRow row;
    row.timing = timing;
    closeSession();
    xfrRelease();
    const char* host = server.host().c_str();
    const char* user = server.user().c_str();
    const char* password = server.password().c_str();
    const char* local = work_.c_str();
    const int32_t port = server.port();
    static char listing[1 << 16];
    int32_t results[32];
    int calls = 0;
    auto note = [&](int32_t r) {
        if (calls < 32) results[calls] = r;
        ++calls;
        return r;
    };

    xfrAttach(2, 0);
    allocationCountStart();
    applySettings(1024, timing);
    for (int32_t ch = 0; ch < 2; ++ch) {
        xfrSetInteger(ch, XFR_SET_SERVER_PORT, port);
        note(xfrConnect(ch, host, user, password));
        note(xfrSetMode(ch, 'B'));
        note(xfrSetLocalDir(ch, local));
    }
    note(xfrGetFileSize(0, "kib.bin") == static_cast<int32_t>(kSmallFileSize) ? 0 : -1);
    for (int32_t passive = 1; passive >= 0; --passive) {
        xfrSetInteger(0, XFR_SET_PASSIVE, passive);
        note(xfrGetFile(0, "kib.bin:probe-got.bin"));
        note(xfrPutFile(0, "kib.bin:probe-put.bin"));
        note(xfrGetList(0, XFR_LIST_NAMES, listing, sizeof listing) > 0 ? 0 : -1);
    }
    xfrSetInteger(0, XFR_SET_PASSIVE, 1);
    note(xfrHello(0));
    const int32_t both[2] = {0, 1};
    for (int32_t ch : both) {
        xfrSetInteger(ch, XFR_SET_AUTO_CALL, 0);
        note(xfrGetFile(ch, ch == 0 ? "small-000.bin:probe-0.bin" : "small-001.bin:probe-1.bin"));
    }
    int32_t running = 2, state[2] = {-1, -1};
    uint32_t seen[2] = {0, 0};
    bool busy[2] = {true, true};
    while (running > 0) {  // the loop of driveMany, without its vectors
        bool moved = false, slept = false;
        for (int32_t ch : both) {
            if (!busy[ch]) continue;
            const int32_t r = xfrDriver(ch);
            const uint32_t bytes = static_cast<uint32_t>(xfrGetInteger(ch, XFR_GET_FILE_BYTES_RCVD));
            if (r <= 0) {
                note(r);
                busy[ch] = false;
                --running;
                moved = true;
            } else if (r == kOnlyWaited) {
                slept = true;
            } else if (r != state[ch] || bytes != seen[ch]) {
                moved = true;
            }
            state[ch] = r;
            seen[ch] = bytes;
        }
        if (!moved && !slept) xfrSleep(1);
    }
    for (int32_t ch : both) {
        xfrSetInteger(ch, XFR_SET_AUTO_CALL, 1);
        note(xfrClose(ch) >= 0 ? 0 : -1);
    }
    row.counts = allocationCountStop();
    xfrRelease();
    xfrAttach(kMaxChannels, 0);

    row.calls = calls;
    row.ok = true;
    for (int i = 0; i < std::min(calls, 32); ++i) {
        if (results[i] != 0 && row.ok) {
            row.ok = false;
            row.error = "call " + std::to_string(i + 1) + " of the allocation count returned " +
                        std::to_string(results[i]);
        }
    }
    for (const char* name : {"probe-got.bin", "probe-0.bin", "probe-1.bin"}) removeFile(work_ + "/" + name);
    removeFile(server.path("probe-put.bin"));
    return row;
}

// The large file downloaded into the null device on `channels` channels at
// once: with AUTO_CALL on (one channel), or driven by this thread through
// xfrDriver, pausing after every step or only when nothing moved.
Figure Bench::oursLoop(const RealServer& server, int channels, bool autoCall, Pause pause) {
    Figure f;
    f.measured = true;
    closeSession();
    applySettings(1024, Timing::Fast);
    std::vector<std::string> why(static_cast<size_t>(channels));
    std::vector<char> connected(static_cast<size_t>(channels), 0);
    onThreads(channels, [&](int n) {
        connected[static_cast<size_t>(n)] = connectChannel(n, server, true, "/dev/", why[static_cast<size_t>(n)]);
    });
    for (int n = 0; n < channels; ++n) {
        if (!connected[static_cast<size_t>(n)]) f.error = why[static_cast<size_t>(n)];
    }
    if (!f.error.empty()) {
        closeChannels(channels);
        return f;
    }
    const std::string names = serverSourceFor(1) + ":null";
    std::vector<int32_t> results(static_cast<size_t>(channels), 1);
    for (int n = 0; n < channels; ++n) xfrSetInteger(n, XFR_SET_AUTO_CALL, autoCall ? 1 : 0);
    const double cpu0 = threadCpu();
    const Clock::time_point t0 = Clock::now();
    if (autoCall) {
        results[0] = xfrGetFile(0, names.c_str());
    } else if (channels == 1) {
        results[0] = xfrGetFile(0, names.c_str());
        if (results[0] == 0) results[0] = driveOne(0, XFR_GET_FILE_BYTES_RCVD, pause);
    } else {
        std::vector<int32_t> active;
        for (int n = 0; n < channels; ++n) {
            results[static_cast<size_t>(n)] = xfrGetFile(n, names.c_str());
            if (results[static_cast<size_t>(n)] == 0) active.push_back(n);
        }
        driveMany(
            active, XFR_GET_FILE_BYTES_RCVD,
            [&](int32_t n, int32_t r) {
                results[static_cast<size_t>(n)] = r;
                return false;
            },
            pause);
    }
    f.seconds = seconds(Clock::now() - t0);
    f.cpu = threadCpu() - cpu0;
    f.ok = true;
    for (int n = 0; n < channels && f.ok; ++n) {
        const int32_t r = results[static_cast<size_t>(n)];
        const uint32_t moved = static_cast<uint32_t>(xfrGetInteger(n, XFR_GET_FILE_BYTES_RCVD));
        if (r != 0) {
            f.ok = false;
            f.error = "loop: " + resultText(n, r);
        } else if (moved != static_cast<uint32_t>(fullSize())) {
            f.ok = false;
            f.error = "loop: channel " + std::to_string(n) + ": " + std::to_string(moved) + " bytes moved";
        }
    }
    closeChannels(channels);
    f.bytes = fullSize() * static_cast<uint64_t>(channels);
    f.ops = static_cast<uint64_t>(channels);
    return f;
}

// The bytes that arrived are the source's; the copies are removed either way.
bool Bench::checkResult(const RealServer& server, const Key& key, Figure& f) {
    for (int n = 0; n < key.count; ++n) {
        std::string copy;
        if (key.op == Op::Get && key.local == Local::File) copy = work_ + "/" + downName(n);
        if (key.op == Op::Put && key.local == Local::File) copy = server.path(upName(n));
        if (copy.empty()) continue;
        std::string why;
        if (f.ok && o_.verify && !sameBytes(copy, sourceFor(key.count), sizeFor(key.count), why)) {
            f.ok = false;
            f.error = why;
        }
        removeFile(copy);
    }
    return f.ok;
}

bool Bench::checkSmallFiles(const std::vector<std::string>& paths, Figure& f) {
    for (const std::string& path : paths) {
        std::string why;
        if (f.ok && o_.verify && !sameBytes(path, smallSource(), kSmallFileSize, why)) {
            f.ok = false;
            f.error = why;
        }
        removeFile(path);
    }
    return f.ok;
}

// ---- the peers ---------------------------------------------------------------------

std::vector<std::string> Bench::curlBase(const RealServer& server) const {
    std::vector<std::string> argv = {curlPath_, "-sS", "--user", server.user() + ":" + server.password(),
                                     "--connect-timeout", "60"};
    if (o_.tls) argv.insert(argv.end(), {"--ssl-reqd", "--cacert", xfr::test::TestCertificates::get().caFile()});
    // A bound for a peer that may hang (curl with TLS in active mode against vsftpd).
    if (o_.peerTimeout > 0) argv.insert(argv.end(), {"--max-time", std::to_string(o_.peerTimeout)});
    return argv;
}

// curl as `key.count` processes at once. The time is the transfer window:
// from the first session's start of transfer to the last one's end, as curl
// itself timed them (time_pretransfer, time_total), so its start-up, connect
// and login are not counted; its CPU is all of it.
Figure Bench::curl(const RealServer& server, const Key& key) {
    Figure f;
    f.measured = true;
    const std::string errLog = work_ + "/curl.err";
    removeFile(errLog);
    std::vector<Child> children;
    for (int n = 0; n < key.count; ++n) {
        std::vector<std::string> argv = curlBase(server);
        argv.insert(argv.end(), {"-w", "%{time_pretransfer} %{time_total}\\n"});
        if (key.passive) argv.push_back("--disable-epsv");
        else argv.insert(argv.end(), {"--ftp-port", server.host(), "--disable-eprt"});
        const std::string remote = url(server, remoteName(key, n));
        if (key.op == Op::Get) {
            const std::string local = key.local == Local::Null ? "/dev/null" : work_ + "/" + downName(n);
            argv.insert(argv.end(), {"-o", local, remote});
        } else {
            argv.insert(argv.end(), {"-T", sourceFor(key.count), remote});
            if (key.local == Local::Null) argv.push_back("--append");
        }
        children.push_back(spawn(argv, errLog));
    }
    double first = 1e300, last = -1e300;
    const Clock::time_point origin = children.front().started;
    f.ok = true;
    for (Child& child : children) {
        const Finished done = reap(child);
        f.cpu += done.cpu;
        double pre = 0, total = 0;
        if (!done.ok || std::sscanf(done.output.c_str(), "%lf %lf", &pre, &total) != 2) {
            f.ok = false;
            f.error = "curl failed: " + tail(errLog);
            continue;
        }
        const double base = seconds(child.started - origin);
        first = std::min(first, base + pre);
        last = std::max(last, base + total);
    }
    f.seconds = last - first;
    f.bytes = sizeFor(key.count) * static_cast<uint64_t>(key.count);
    f.ops = static_cast<uint64_t>(key.count);
    checkResult(server, key, f);
    return f;
}

// ftplib as `key.count` threads of one process, timed by the script from the
// release of all threads (after login) to the last transfer's end.
Figure Bench::ftplib(const RealServer& server, const Key& key) {
    std::string remote, local;
    if (key.op == Op::Get) {
        remote = serverSourceFor(key.count);
        local = key.local == Local::Null ? "/dev/null" : work_ + "/down-{n}.bin";
    } else {
        remote = key.local == Local::Null ? "null-{n}" : "up-{n}.bin";
        local = sourceFor(key.count);
    }
    const char* op = key.op == Op::Get ? "get" : key.local == Local::Null ? "append" : "put";
    const std::string errLog = work_ + "/ftplib.err";
    removeFile(errLog);
    Child child = spawn({"/usr/bin/python3", "-I", XFR_BENCH_FTPLIB_PEER, server.host(), std::to_string(server.port()),
                         server.user(), server.password(), op, modeName(key.passive), std::to_string(key.block),
                         std::to_string(key.count), "1", remote, local},
                        errLog);
    const Finished done = reap(child);
    Figure f;
    f.measured = true;
    f.cpu = done.cpu;
    f.ok = done.ok && std::sscanf(done.output.c_str(), "seconds=%lf", &f.seconds) == 1;
    if (!f.ok) f.error = "ftplib failed: " + tail(errLog);
    f.bytes = sizeFor(key.count) * static_cast<uint64_t>(key.count);
    f.ops = static_cast<uint64_t>(key.count);
    checkResult(server, key, f);
    return f;
}

// One ftplib session running `repeat` operations of one kind; the script
// times them (after its login).
Figure Bench::ftplibRun(const RealServer& server, const char* op, bool passive, int repeat,
                        const std::string& remote, const std::string& local, uint64_t bytesEach) {
    const std::string errLog = work_ + "/ftplib.err";
    removeFile(errLog);
    Child child = spawn({"/usr/bin/python3", "-I", XFR_BENCH_FTPLIB_PEER, server.host(), std::to_string(server.port()),
                         server.user(), server.password(), op, modeName(passive), "8192", "1",
                         std::to_string(repeat), remote, local},
                        errLog);
    const Finished done = reap(child);
    Figure f;
    f.measured = true;
    f.cpu = done.cpu;
    f.ok = done.ok && std::sscanf(done.output.c_str(), "seconds=%lf", &f.seconds) == 1;
    if (!f.ok) f.error = std::string("ftplib ") + op + ": " + tail(errLog);
    f.ops = static_cast<uint64_t>(repeat);
    f.bytes = f.ops * bytesEach;
    return f;
}

// curl reuses its session for every URL of one command line. The time is
// the whole process's (start-up, connect and login spread over the files).
Figure Bench::curlFiles(const RealServer& server, Op op, bool passive) {
    std::vector<std::string> argv = curlBase(server);
    if (passive) argv.push_back("--disable-epsv");
    else argv.insert(argv.end(), {"--ftp-port", server.host(), "--disable-eprt"});
    std::vector<std::string> arrived;
    for (int k = 0; k < o_.files; ++k) {
        if (op == Op::Get) {
            arrived.push_back(work_ + "/" + numbered("got", k));
            argv.insert(argv.end(), {"-o", arrived.back(), url(server, numbered("small", k))});
        } else {
            arrived.push_back(server.path(numbered("put", k)));
            argv.insert(argv.end(), {"-T", smallSource(), url(server, numbered("put", k))});
        }
    }
    const std::string errLog = work_ + "/curl.err";
    removeFile(errLog);
    Child child = spawn(argv, errLog);
    const Finished done = reap(child);
    Figure f;
    f.measured = true;
    f.ok = done.ok;
    if (!f.ok) f.error = std::string("curl ") + opName(op) + " files: " + tail(errLog);
    f.seconds = seconds(done.ended - child.started);
    f.cpu = done.cpu;
    f.ops = static_cast<uint64_t>(o_.files);
    f.bytes = f.ops * kSmallFileSize;
    checkSmallFiles(arrived, f);
    return f;
}

// `curl -I` of the root: connect, login and PWD; curl closes without QUIT.
// The time is the whole process's, start-up included.
Figure Bench::curlLogins(const RealServer& server) {
    Figure f;
    f.measured = true;
    f.ok = true;
    const std::string errLog = work_ + "/curl.err";
    removeFile(errLog);
    for (int i = 0; i < o_.logins && f.ok; ++i) {
        std::vector<std::string> argv = curlBase(server);
        argv.insert(argv.end(), {"-I", url(server, "")});
        Child child = spawn(argv, errLog);
        const Finished done = reap(child);
        f.seconds += seconds(done.ended - child.started);
        f.cpu += done.cpu;
        if (!done.ok) {
            f.ok = false;
            f.error = "curl login: " + tail(errLog);
        }
    }
    f.ops = static_cast<uint64_t>(o_.logins);
    return f;
}

// The SIZE commands go as curl's quote commands (-Q) before a `-I` of the
// file; the time is curl's own time_total with them less that without them.
Figure Bench::curlSizes(const RealServer& server) {
    Figure f;
    f.measured = true;
    const std::string errLog = work_ + "/curl.err";
    removeFile(errLog);
    double totals[2] = {0, 0};
    for (int withSizes = 0; withSizes < 2; ++withSizes) {
        std::vector<std::string> argv = curlBase(server);
        argv.insert(argv.end(), {"-w", "%{time_total}\\n", "-o", "/dev/null", "-Q", "TYPE I"});
        for (int i = 0; withSizes != 0 && i < o_.sizes; ++i) argv.insert(argv.end(), {"-Q", "SIZE kib.bin"});
        argv.insert(argv.end(), {"-I", url(server, "kib.bin")});
        Child child = spawn(argv, errLog);
        const Finished done = reap(child);
        if (!done.ok || std::sscanf(done.output.c_str(), "%lf", &totals[withSizes]) != 1) {
            f.error = "curl SIZE: " + tail(errLog);
            return f;
        }
        if (withSizes != 0) f.cpu = done.cpu;
    }
    f.ok = true;
    f.seconds = std::max(0.0, totals[1] - totals[0]);
    f.ops = static_cast<uint64_t>(o_.sizes);
    return f;
}

// ---- the cases -----------------------------------------------------------------------

std::string cellMbps(const Figure& f) {
    if (!f.measured) return "-";
    if (!f.ok) return "FAIL";
    char text[64];
    std::snprintf(text, sizeof text, f.mbps() < 10 ? "%.1f%s" : "%.0f%s", f.mbps(), f.cutShort ? "¹" : "");
    return text;
}

std::string cellCpu(const Figure& f) {
    if (!f.measured || !f.ok) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", f.cpuPerGiB());
    return text;
}

std::string cellMs(const Figure& f) {
    if (!f.measured) return "-";
    if (!f.ok) return "FAIL";
    char text[64];
    const double ms = f.msPerOp();
    std::snprintf(text, sizeof text, ms < 10 ? "%.3f%s" : "%.1f%s", ms, f.cutShort ? "¹" : "");
    return text;
}

std::string cellSeconds(const Figure& f) {
    if (!f.measured) return "-";
    if (!f.ok) return "FAIL";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f%s", f.seconds, f.cutShort ? "¹" : "");
    return text;
}

// a's throughput over b's.
std::string ratio(const Figure& a, const Figure& b) {
    if (!a.ok || !b.ok || b.mbps() <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", a.mbps() / b.mbps());
    return text;
}

// The lowest and highest of a's MB/s over b's, run by run in turn order.
std::string runSpread(const Figure& a, const Figure& b) {
    const size_t n = std::min(a.runMbps.size(), b.runMbps.size());
    if (!a.ok || !b.ok || n < 2) return "-";
    double lo = 1e300, hi = 0;
    for (size_t i = 0; i < n; ++i) {
        if (b.runMbps[i] <= 0) return "-";
        lo = std::min(lo, a.runMbps[i] / b.runMbps[i]);
        hi = std::max(hi, a.runMbps[i] / b.runMbps[i]);
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.2f to %.2f", lo, hi);
    return text;
}

// How many times b's time per operation a takes.
std::string timeRatio(const Figure& a, const Figure& b) {
    if (!a.ok || !b.ok || b.msPerOp() <= 0) return "-";
    char text[32];
    const double r = a.msPerOp() / b.msPerOp();
    std::snprintf(text, sizeof text, r < 10 ? "%.2f" : "%.0f", r);
    return text;
}

const Figure& fastest(const Figure& a, const Figure& b) {
    if (!a.ok) return b;
    if (!b.ok) return a;
    return a.seconds / static_cast<double>(std::max<uint64_t>(a.ops, 1)) <=
                   b.seconds / static_cast<double>(std::max<uint64_t>(b.ops, 1))
               ? a
               : b;
}

const Figure& bestThroughput(const Figure& a, const Figure& b) {
    if (!a.ok) return b;
    if (!b.ok) return a;
    return a.mbps() >= b.mbps() ? a : b;
}

void Bench::progress(const char* what, const std::vector<std::pair<const char*, const Figure*>>& figures) const {
    std::fprintf(stderr, "  %-34s", what);
    for (const auto& [name, f] : figures) {
        if (!f->measured) continue;
        const bool perOperation = f->ops > 1 && f->bytes <= f->ops * kSmallFileSize;
        if (!f->ok) std::fprintf(stderr, " %s FAIL", name);
        else if (perOperation) std::fprintf(stderr, " %s %.3f ms", name, f->msPerOp());
        else std::fprintf(stderr, " %s %.0f MB/s", name, f->mbps());
        if (f->runMbps.size() > 1 && !perOperation) {
            std::fprintf(stderr, " [");
            for (size_t i = 0; i < f->runMbps.size(); ++i) std::fprintf(stderr, "%s%.0f", i ? " " : "", f->runMbps[i]);
            std::fprintf(stderr, "]");
        }
    }
    std::fprintf(stderr, "\n");
}

void Bench::large(const RealServer& server) {
    std::map<Key, Figure> curlDone;  // curl has no block size: one figure for both blocks
    for (Op op : o_.ops) {
        for (Local local : o_.locals) {
            for (bool passive : o_.passives) {
                for (uint32_t block : o_.blocks) {
                    if (stopRequested) return;
                    const Key key{server.kind(), op, local, passive, block, 1};
                    Key curlKey = key;
                    curlKey.block = 0;
                    const bool curlNeeded = o_.curl && curlDone.count(curlKey) == 0;
                    std::vector<Planned> plan = {
                        {o_.ours ? Measure([&] { return oursOne(server, key, Timing::Fast); }) : nullptr, o_.repeat},
                        {o_.ours && classicToo() ? Measure([&] { return oursOne(server, key, Timing::Classic); })
                                                 : nullptr,
                         o_.classicRepeat},
                        {curlNeeded ? Measure([&] { return curl(server, key); }) : nullptr, o_.repeat},
                        {o_.ftplib ? Measure([&] { return ftplib(server, key); }) : nullptr, o_.repeat}};
                    const std::vector<Figure> got = inTurns(plan, o_.shortSeconds);
                    if (curlNeeded) curlDone[curlKey] = got[2];
                    LargeRow row{key, got[0], got[1], o_.curl ? curlDone[curlKey] : Figure{}, got[3]};
                    large_.push_back(row);
                    char what[96];
                    std::snprintf(what, sizeof what, "%s %s %s %u", opName(op), localName(op, local),
                                  modeName(passive), block);
                    progress(what, {{"ours", &row.ours}, {"classic", &row.classic}, {"curl", &row.curl},
                                    {"ftplib", &row.ftplib}});
                }
            }
        }
    }
}

void Bench::multi(const RealServer& server) {
    const bool driver = o_.hasChan(Chan::Driver), threads = o_.hasChan(Chan::Threads);
    if (!driver && !threads) return;
    std::map<Key, Figure> curlDone;
    for (Op op : o_.ops) {
        for (Local local : o_.locals) {
            // --quick: into and from the null devices only, with the largest block.
            if (o_.quick && local != Local::Null) continue;
            for (bool passive : o_.passives) {
                for (uint32_t block : o_.blocks) {
                    if (o_.quick && block != o_.blocks.back()) continue;
                    if (stopRequested) return;
                    const Key key{server.kind(), op, local, passive, block, o_.channels};
                    Key curlKey = key;
                    curlKey.block = 0;
                    const bool curlNeeded = o_.curl && curlDone.count(curlKey) == 0;
                    auto ours = [&](bool wanted, Chan chan, Timing timing) {
                        return wanted && o_.ours && (timing == Timing::Fast || classicToo())
                                   ? Measure([&, chan, timing] { return oursMany(server, key, chan, timing); })
                                   : nullptr;
                    };
                    std::vector<Planned> plan = {
                        {ours(driver, Chan::Driver, Timing::Fast), o_.repeat},
                        {ours(threads, Chan::Threads, Timing::Fast), o_.repeat},
                        {ours(driver, Chan::Driver, Timing::Classic), o_.classicRepeat},
                        {ours(threads, Chan::Threads, Timing::Classic), o_.classicRepeat},
                        {curlNeeded ? Measure([&] { return curl(server, key); }) : nullptr, o_.repeat},
                        {o_.ftplib ? Measure([&] { return ftplib(server, key); }) : nullptr, o_.repeat}};
                    const std::vector<Figure> got = inTurns(plan, o_.shortSeconds);
                    if (curlNeeded) curlDone[curlKey] = got[4];
                    MultiRow row{key, got[0], got[1], got[2], got[3], o_.curl ? curlDone[curlKey] : Figure{}, got[5]};
                    multi_.push_back(row);
                    char what[96];
                    std::snprintf(what, sizeof what, "%d x %s %s %s %u", o_.channels, opName(op),
                                  localName(op, local), modeName(passive), block);
                    progress(what, {{"one thread", &row.driver}, {"threads", &row.threads}, {"curl", &row.curl},
                                    {"ftplib", &row.ftplib}});
                }
            }
        }
    }
}

void Bench::files(const RealServer& server) {
    for (bool passive : o_.passives) {
        for (Op op : {Op::Get, Op::Put}) {
            if (stopRequested) return;
            const std::string remote = op == Op::Get ? "small-{k}.bin" : "put-{k}.bin";
            const std::string local = op == Op::Get ? work_ + "/got-{k}.bin" : smallSource();
            std::vector<Planned> plan = {
                {o_.ours ? Measure([&] { return oursFiles(server, op, passive, o_.files, Timing::Fast); }) : nullptr,
                 o_.repeat},
                {o_.ours && classicToo()
                     ? Measure([&] { return oursFiles(server, op, passive, o_.classicFiles, Timing::Classic); })
                     : nullptr,
                 o_.classicRepeat},
                {o_.curl ? Measure([&] { return curlFiles(server, op, passive); }) : nullptr, o_.repeat},
                {o_.ftplib ? Measure([&] {
                     Figure f = ftplibRun(server, opName(op), passive, o_.files, remote, local, kSmallFileSize);
                     std::vector<std::string> arrived;
                     for (int k = 0; k < o_.files; ++k) {
                         arrived.push_back(op == Op::Get ? work_ + "/" + numbered("got", k)
                                                         : server.path(numbered("put", k)));
                     }
                     checkSmallFiles(arrived, f);
                     return f;
                 })
                           : nullptr,
                 o_.repeat}};
            const std::vector<Figure> got = inTurns(plan, o_.shortSeconds);
            const std::string what =
                std::string(op == Op::Get ? "get" : "put") + " 1 KiB file (" + std::to_string(o_.files) + " in one session)";
            OpRow row{server.kind(), passive, what, got[0], got[1], got[2], got[3]};
            ops_.push_back(row);
            progress(what.c_str(), {{"ours", &row.ours}, {"classic", &row.classic}, {"curl", &row.curl},
                                    {"ftplib", &row.ftplib}});
        }
    }
}

void Bench::logins(const RealServer& server) {
    if (stopRequested) return;
    std::vector<Planned> plan = {
        {o_.ours ? Measure([&] { return oursLogins(server, Timing::Fast); }) : nullptr, o_.repeat},
        {o_.ours && classicToo() ? Measure([&] { return oursLogins(server, Timing::Classic); }) : nullptr,
         o_.classicRepeat},
        {o_.curl ? Measure([&] { return curlLogins(server); }) : nullptr, o_.repeat},
        {o_.ftplib ? Measure([&] { return ftplibRun(server, "login", true, o_.logins, "-", "-", 0); }) : nullptr,
         o_.repeat}};
    const std::vector<Figure> got = inTurns(plan, o_.shortSeconds);
    OpRow row{server.kind(), true, "connect + login + QUIT", got[0], got[1], got[2], got[3]};
    ops_.push_back(row);
    progress(row.what.c_str(), {{"ours", &row.ours}, {"classic", &row.classic}, {"curl", &row.curl},
                                {"ftplib", &row.ftplib}});
}

void Bench::sizes(const RealServer& server) {
    if (stopRequested) return;
    std::vector<Planned> plan = {
        {o_.ours ? Measure([&] { return oursSizes(server, Timing::Fast); }) : nullptr, o_.repeat},
        {o_.ours && classicToo() ? Measure([&] { return oursSizes(server, Timing::Classic); }) : nullptr,
         o_.classicRepeat},
        {o_.curl ? Measure([&] { return curlSizes(server); }) : nullptr, o_.repeat},
        {o_.ftplib ? Measure([&] { return ftplibRun(server, "size", true, o_.sizes, "kib.bin", "-", 0); }) : nullptr,
         o_.repeat}};
    const std::vector<Figure> got = inTurns(plan, o_.shortSeconds);
    OpRow row{server.kind(), true, "SIZE round trip (" + std::to_string(o_.sizes) + " in one session)", got[0],
              got[1], got[2], got[3]};
    ops_.push_back(row);
    progress("SIZE round trip", {{"ours", &row.ours}, {"classic", &row.classic}, {"curl", &row.curl},
                                 {"ftplib", &row.ftplib}});
}

void Bench::fanout(const RealServer& server) {
    if (!o_.ours) return;
    for (bool passive : o_.passives) {
        if (stopRequested) return;
        const int files = o_.files, classicFiles = o_.classicFiles;
        std::vector<Planned> plan = {
            {[&] { return oursFanout(server, passive, 1, files, Timing::Fast); }, o_.repeat},
            {[&] { return oursFanout(server, passive, o_.fanout, files, Timing::Fast); }, o_.repeat},
            {classicToo() ? Measure([&] { return oursFanout(server, passive, 1, classicFiles, Timing::Classic); })
                          : nullptr,
             o_.classicRepeat},
            {classicToo()
                 ? Measure([&] { return oursFanout(server, passive, o_.fanout, classicFiles, Timing::Classic); })
                 : nullptr,
             o_.classicRepeat}};
        const std::vector<Figure> got = inTurns(plan, o_.shortSeconds);
        FanoutRow row{server.kind(), passive, got[0], got[1], got[2], got[3]};
        fanout_.push_back(row);
        char what[96];
        std::snprintf(what, sizeof what, "%d uploads, 1 / %d channels", files, o_.fanout);
        progress(what, {{"1", &row.one}, {"many", &row.many}});
    }
}

void Bench::slow() {
    if (!o_.ours) return;
    closeSession();
    for (Timing timing : {Timing::Fast, Timing::Classic}) {
        for (bool driverLoop : {false, true}) {
            if (stopRequested) return;
            const char* loop = driverLoop ? "AUTO_CALL off, the driver loop" : "AUTO_CALL on";
            if (timing == Timing::Classic && !classicToo()) {
                if (!timingSupported_) slow_.push_back({loop, timing, Figure{}});
                continue;
            }
            const Figure f = inTurns({{[&] { return oursSlowReply(driverLoop, timing); }, 1}}, 0)[0];
            slow_.push_back({loop, timing, f});
            std::fprintf(stderr, "  slow server, %-30s %-7s %s %.1f ms CPU in %.2f s\n", slow_.back().loop.c_str(),
                         timing == Timing::Fast ? "" : "classic", f.ok ? "" : "FAIL", f.cpu * 1000, f.seconds);
        }
    }
}

void Bench::allocations(const RealServer& server) {
    if (!o_.ours) return;
    if (!allocationCounterAvailable()) {
        notes_.push_back("heap allocations: not counted (a sanitizer build keeps its own allocator)");
        return;
    }
    // The counter must see an allocation it is shown (through a pointer the
    // compiler cannot see through, so that the pair is not optimised away).
    static void* (*volatile allocate)(size_t) = std::malloc;
    allocationCountStart();
    void* probe = allocate(24);
    const AllocationCounts seen = allocationCountStop();
    std::free(probe);
    if (seen.allocations != 1) {
        notes_.push_back("heap allocations: the counter saw " + std::to_string(seen.allocations) +
                         " of 1 test allocation: not counted");
        return;
    }
    for (Timing timing : {Timing::Fast, Timing::Classic}) {
        if (timing == Timing::Classic && !classicToo()) {
            if (!timingSupported_) alloc_.push_back(AllocRow{timing, false, -1, {}, ""});
            continue;
        }
        if (stopRequested) return;
        alloc_.push_back(countAllocations(server, timing));
        std::fprintf(stderr, "  heap allocations after xfrAttach: %lu\n", alloc_.back().counts.allocations);
    }
}

void Bench::loops(const RealServer& server) {
    if (!o_.ours) return;
    for (int channels : {1, o_.loopChannels}) {
        if (stopRequested) return;
        std::vector<Planned> plan = {
            {channels == 1 ? Measure([&] { return oursLoop(server, 1, true, Pause::WhenIdle); }) : nullptr,
             o_.repeat},
            {[&, channels] { return oursLoop(server, channels, false, Pause::EveryStep); }, o_.repeat},
            {[&, channels] { return oursLoop(server, channels, false, Pause::WhenIdle); }, o_.repeat}};
        const std::vector<Figure> got = inTurns(plan, o_.shortSeconds);
        loops_.push_back({channels, got[0], got[1], got[2]});
        char what[96];
        std::snprintf(what, sizeof what, "loops, %d channel(s)", channels);
        progress(what, {{"AUTO_CALL on", &got[0]}, {"pause every step", &got[1]}, {"pause when idle", &got[2]}});
    }
}

// ---- the report --------------------------------------------------------------------

const char* timingName(Timing timing, bool supported) {
    if (!supported) return "classic only";
    return timing == Timing::Fast ? "default" : "classic";
}

void Bench::report() const {
    const char* ours = timingSupported_ ? "ours" : "ours (classic only)";
    std::printf("\n# Benchmark: %s\n\n", utcNow().c_str());
    std::printf("- Machine: %d CPUs (nproc), %s; load average %s at the start, %s at the end.\n",
                cpuCount(), cpuModel().c_str(), loadAtStart_.c_str(),
                loadAverage().c_str());
    std::printf("- Library version %x, timing: %s.\n", static_cast<unsigned>(xfrGetInteger(0, XFR_GET_VERSION)),
                timingSupported_ ? "both (\"ours\" the default timing, \"classic\" with setting 600 = 1)"
                                 : "classic only (setting 600 refused: the library has no other timing, and "
                                   "\"ours\" is classic)");
    std::printf("- %s; medians of up to %d runs (classic: %d), each case's runs in turns with the peers'; "
                "¹ one run (its first took over %.0f s).\n",
                o_.quick ? "--quick" : "full run", o_.repeat, o_.classicRepeat, o_.shortSeconds);
    std::printf("- Took %.0f s.\n", seconds(Clock::now() - began_));

    std::vector<std::string> failures;
    // A classic-timing cell: "n/a" when the library has no timing setting.
    auto classic = [&](const std::string& cell) { return timingSupported_ ? cell : std::string("n/a"); };
    auto failed = [&](const Figure& f) {
        if (f.measured && !f.ok) failures.push_back(f.error);
    };
    if (!large_.empty()) {
        std::printf("\n## One session, %llu MiB (MB/s; CPU s/GiB)\n\n", static_cast<unsigned long long>(o_.sizeMiB));
        std::printf("| server | op | local | mode | block | %s | CPU | classic | curl | CPU | ftplib | CPU | "
                    "ours/curl | ours/curl run by run | ours/ftplib | ours/best | steps/MiB |\n",
                    ours);
        std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
        for (const LargeRow& row : large_) {
            const Key& k = row.key;
            char steps[32] = "-";
            if (row.ours.ok) std::snprintf(steps, sizeof steps, "%.0f", row.ours.steps / (row.ours.bytes / 1048576.0));
            std::printf("| %s | %s | %s | %s | %u | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                        xfr::test::serverName(k.server), opName(k.op), localName(k.op, k.local), modeName(k.passive),
                        k.block, cellMbps(row.ours).c_str(), cellCpu(row.ours).c_str(), classic(cellMbps(row.classic)).c_str(),
                        cellMbps(row.curl).c_str(), cellCpu(row.curl).c_str(), cellMbps(row.ftplib).c_str(),
                        cellCpu(row.ftplib).c_str(), ratio(row.ours, row.curl).c_str(),
                        runSpread(row.ours, row.curl).c_str(), ratio(row.ours, row.ftplib).c_str(), ratio(row.ours, bestThroughput(row.curl, row.ftplib)).c_str(),
                        steps);
            for (const Figure* f : {&row.ours, &row.classic, &row.curl, &row.ftplib}) failed(*f);
        }
    }
    if (!multi_.empty()) {
        std::printf("\n## %d sessions at once, %llu MiB each (MB/s over all; CPU s/GiB)\n\n", o_.channels,
                    static_cast<unsigned long long>(partSize() >> 20));
        std::printf("| server | op | local | mode | block | one thread | CPU | %d threads | CPU | classic: one thread "
                    "| classic: threads | curl x%d | CPU | ftplib x%d | CPU | one thread/threads | one thread/curl | "
                    "threads/curl |\n",
                    o_.channels, o_.channels, o_.channels);
        std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
        for (const MultiRow& row : multi_) {
            const Key& k = row.key;
            std::printf("| %s | %s | %s | %s | %u | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                        xfr::test::serverName(k.server), opName(k.op), localName(k.op, k.local), modeName(k.passive),
                        k.block, cellMbps(row.driver).c_str(), cellCpu(row.driver).c_str(),
                        cellMbps(row.threads).c_str(), cellCpu(row.threads).c_str(),
                        classic(cellMbps(row.driverClassic)).c_str(), classic(cellMbps(row.threadsClassic)).c_str(),
                        cellMbps(row.curl).c_str(), cellCpu(row.curl).c_str(), cellMbps(row.ftplib).c_str(),
                        cellCpu(row.ftplib).c_str(), ratio(row.driver, row.threads).c_str(),
                        ratio(row.driver, row.curl).c_str(), ratio(row.threads, row.curl).c_str());
            for (const Figure* f : {&row.driver, &row.threads, &row.driverClassic, &row.threadsClassic, &row.curl,
                                    &row.ftplib}) {
                failed(*f);
            }
        }
    }
    if (!ops_.empty()) {
        std::printf("\n## One session, one operation again and again (ms per operation)\n\n");
        std::printf("| server | mode | operation | %s | classic | curl | ftplib | ours x ftplib's time | "
                    "ours x best's time |\n",
                    ours);
        std::printf("|---|---|---|---|---|---|---|---|---|\n");
        for (const OpRow& row : ops_) {
            std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", xfr::test::serverName(row.server),
                        modeName(row.passive), row.what.c_str(), cellMs(row.ours).c_str(),
                        classic(cellMs(row.classic)).c_str(), cellMs(row.curl).c_str(), cellMs(row.ftplib).c_str(),
                        timeRatio(row.ours, row.ftplib).c_str(),
                        timeRatio(row.ours, fastest(row.curl, row.ftplib)).c_str());
            for (const Figure* f : {&row.ours, &row.classic, &row.curl, &row.ftplib}) failed(*f);
        }
    }
    if (!fanout_.empty()) {
        std::printf("\n## One thread, AUTO_CALL off: 1 KiB uploads over 1 and %d channels (seconds)\n\n", o_.fanout);
        std::printf("| server | mode | files | 1 channel | %d channels | speed-up | classic: files | 1 channel | "
                    "%d channels | speed-up |\n",
                    o_.fanout, o_.fanout);
        std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
        for (const FanoutRow& row : fanout_) {
            const bool classicRun = row.oneClassic.measured;
            std::printf("| %s | %s | %llu | %s | %s | %s | %s | %s | %s | %s |\n", xfr::test::serverName(row.server),
                        modeName(row.passive), static_cast<unsigned long long>(row.one.ops),
                        cellSeconds(row.one).c_str(), cellSeconds(row.many).c_str(),
                        timeRatio(row.one, row.many).c_str(),
                        classic(classicRun ? std::to_string(row.oneClassic.ops) : "-").c_str(),
                        classic(cellSeconds(row.oneClassic)).c_str(), classic(cellSeconds(row.manyClassic)).c_str(),
                        classic(timeRatio(row.oneClassic, row.manyClassic)).c_str());
            for (const Figure* f : {&row.one, &row.many, &row.oneClassic, &row.manyClassic}) failed(*f);
        }
    }
    if (!slow_.empty()) {
        std::printf("\n## A server slow to answer: NOOP answered after %d ms (CPU of the waiting thread)\n\n",
                    kSlowReplyMs);
        std::printf("| loop | timing | wall s | CPU ms |\n|---|---|---|---|\n");
        for (const SlowRow& row : slow_) {
            if (!row.figure.measured) {
                std::printf("| %s | classic | n/a | n/a |\n", row.loop.c_str());
                continue;
            }
            if (!row.figure.ok) {
                std::printf("| %s | %s | FAIL | FAIL |\n", row.loop.c_str(), timingName(row.timing, timingSupported_));
            } else {
                std::printf("| %s | %s | %.2f | %.1f |\n", row.loop.c_str(), timingName(row.timing, timingSupported_),
                            row.figure.seconds, row.figure.cpu * 1000);
            }
            failed(row.figure);
        }
    }
    if (!alloc_.empty()) {
        std::printf("\n## Heap allocations between xfrAttach and xfrRelease\n\n");
        std::printf("| timing | library calls | allocations | frees | first sizes asked for |\n|---|---|---|---|---|\n");
        for (const AllocRow& row : alloc_) {
            if (row.calls < 0) {
                std::printf("| classic | n/a | n/a | n/a | - |\n");
                continue;
            }
            std::string sizes;
            for (unsigned long i = 0; i < std::min<unsigned long>(row.counts.allocations, kAllocationSizesKept); ++i) {
                sizes += (sizes.empty() ? "" : ", ") + std::to_string(row.counts.firstSizes[i]);
            }
            std::printf("| %s | %d%s | %lu | %lu | %s |\n", timingName(row.timing, timingSupported_), row.calls,
                        row.ok ? "" : " (FAIL)", row.counts.allocations, row.counts.frees,
                        sizes.empty() ? "-" : sizes.c_str());
            if (!row.ok) failures.push_back(row.error);
        }
    }
    if (!loops_.empty()) {
        std::printf("\n## AUTO_CALL off: the driver loop's pause, %llu MiB per channel into the null device "
                    "(MB/s over all)\n\n",
                    static_cast<unsigned long long>(o_.sizeMiB));
        std::printf("| channels on one thread | AUTO_CALL on | pause after every step | pause only when nothing "
                    "moved | when idle / every step | when idle / AUTO_CALL on |\n|---|---|---|---|---|---|\n");
        for (const LoopRow& row : loops_) {
            std::printf("| %d | %s | %s | %s | %s | %s |\n", row.channels, cellMbps(row.autoCall).c_str(),
                        cellMbps(row.everyStep).c_str(), cellMbps(row.whenIdle).c_str(),
                        ratio(row.whenIdle, row.everyStep).c_str(), ratio(row.whenIdle, row.autoCall).c_str());
            for (const Figure* f : {&row.autoCall, &row.everyStep, &row.whenIdle}) failed(*f);
        }
    }
    reportTargets();
    if (!o_.settings.empty()) {
        std::printf("\nLibrary settings changed for our runs:");
        for (const auto& [code, value] : o_.settings) std::printf(" %d=%d", code, value);
        std::printf("\n");
    }
    for (const std::string& note : notes_) std::printf("\nNote: %s\n", note.c_str());
    for (const std::string& failure : failures) std::printf("\nFAIL: %s\n", failure.c_str());
}

// The goals, each with the figure of this run that shows it (default timing).
void Bench::reportTargets() const {
    struct Line {
        std::string target, measured;
        int met;  // 1 met, 0 not, -1 not measured
    };
    std::vector<Line> lines;
    char text[200];
    auto worst = [](double& low, const std::string& where, std::string& at, double value) {
        if (value < low) {
            low = value;
            at = where;
        }
    };
    // Throughput ratios: the lowest over the rows that apply.
    auto throughput = [&](const char* target, auto applies, auto peerOf, double goal) {
        double low = 1e300;
        std::string at;
        for (const LargeRow& row : large_) {
            const Figure& peer = peerOf(row);
            if (!applies(row.key) || !row.ours.ok || !peer.ok || peer.mbps() <= 0) continue;
            std::snprintf(text, sizeof text, "%s %s %s %u", xfr::test::serverName(row.key.server), opName(row.key.op),
                          localName(row.key.op, row.key.local), row.key.block);
            worst(low, text, at, row.ours.mbps() / peer.mbps());
        }
        if (low > 1e299) {
            lines.push_back({target, "-", -1});
            return;
        }
        std::snprintf(text, sizeof text, "lowest %.2f (%s)", low, at.c_str());
        lines.push_back({target, text, low >= goal ? 1 : 0});
    };
    auto curlOf = [](const LargeRow& row) -> const Figure& { return row.curl; };
    auto ftplibOf = [](const LargeRow& row) -> const Figure& { return row.ftplib; };
    throughput("download >= 1.0x curl (file and null device)", [](const Key& k) { return k.op == Op::Get; }, curlOf,
               1.0);
    throughput("upload, block 1024 >= 1.0x ftplib", [](const Key& k) { return k.op == Op::Put && k.block == 1024; },
               ftplibOf, 1.0);
    throughput("upload, block 16384 >= 1.0x curl", [](const Key& k) { return k.op == Op::Put && k.block == 16384; },
               curlOf, 1.0);

    // Per-operation times against ftplib's: the highest multiple.
    auto perOp = [&](const char* target, const char* prefix) {
        double high = -1;
        std::string at;
        for (const OpRow& row : ops_) {
            if (row.what.rfind(prefix, 0) != 0 || !row.ours.ok || !row.ftplib.ok || row.ftplib.msPerOp() <= 0) continue;
            const double r = row.ours.msPerOp() / row.ftplib.msPerOp();
            if (r > high) {
                high = r;
                std::snprintf(text, sizeof text, "%s %s", xfr::test::serverName(row.server), modeName(row.passive));
                at = text;
            }
        }
        if (high < 0) {
            lines.push_back({target, "-", -1});
            return;
        }
        std::snprintf(text, sizeof text, "highest %.2fx (%s)", high, at.c_str());
        lines.push_back({target, text, high <= 2.0 ? 1 : 0});
    };
    perOp("1 KiB get in one session <= 2x ftplib's time per file", "get 1 KiB");
    perOp("1 KiB put in one session <= 2x ftplib's time per file", "put 1 KiB");
    perOp("connect + login + QUIT <= 2x ftplib's time", "connect");

    {
        double low = 1e300;
        std::string at;
        for (const MultiRow& row : multi_) {
            if (!row.driver.ok || !row.threads.ok) continue;
            std::snprintf(text, sizeof text, "%s %s %s %u", xfr::test::serverName(row.key.server), opName(row.key.op),
                          localName(row.key.op, row.key.local), row.key.block);
            worst(low, text, at, row.driver.mbps() / row.threads.mbps());
        }
        if (low > 1e299) {
            lines.push_back({"32 channels on one thread >= 0.9x 32 threads", "-", -1});
        } else {
            std::snprintf(text, sizeof text, "lowest %.2f (%s)", low, at.c_str());
            lines.push_back({"32 channels on one thread >= 0.9x 32 threads", text, low >= 0.9 ? 1 : 0});
        }
    }
    {
        double low = 1e300;
        std::string at;
        for (const FanoutRow& row : fanout_) {
            if (!row.one.ok || !row.many.ok || row.many.seconds <= 0) continue;
            worst(low, xfr::test::serverName(row.server), at, row.one.seconds / row.many.seconds);
        }
        std::snprintf(text, sizeof text, "%d small uploads, %d channels of one thread >= 5x faster than 1", o_.files,
                      o_.fanout);
        const std::string target = text;
        if (low > 1e299) {
            lines.push_back({target, "-", -1});
        } else {
            std::snprintf(text, sizeof text, "%.1fx (%s)", low, at.c_str());
            lines.push_back({target, text, low >= 5 ? 1 : 0});
        }
    }
    {
        double high = -1;
        std::string at;
        for (const LargeRow& row : large_) {
            if (!row.ours.ok || !row.curl.ok || row.curl.cpuPerGiB() <= 0) continue;
            const double r = row.ours.cpuPerGiB() / row.curl.cpuPerGiB();
            if (r > high) {
                high = r;
                std::snprintf(text, sizeof text, "%s %s %s %u", xfr::test::serverName(row.key.server),
                              opName(row.key.op), localName(row.key.op, row.key.local), row.key.block);
                at = text;
            }
        }
        if (high < 0) {
            lines.push_back({"CPU s/GiB <= curl's (one session)", "-", -1});
        } else {
            std::snprintf(text, sizeof text, "highest %.2fx curl's (%s)", high, at.c_str());
            lines.push_back({"CPU s/GiB <= curl's (one session)", text, high <= 1.0 ? 1 : 0});
        }
    }
    {
        unsigned long most = 0;
        bool counted = false;
        for (const AllocRow& row : alloc_) {
            if (row.calls < 0) continue;  // not measured
            counted = true;
            most = std::max(most, row.counts.allocations);
        }
        std::snprintf(text, sizeof text, "%lu", most);
        lines.push_back({"0 heap allocations after xfrAttach", counted ? text : "-", counted ? (most == 0) : -1});
    }
    {
        double high = -1;
        for (const SlowRow& row : slow_) {
            if (row.timing == Timing::Fast && row.figure.ok) high = std::max(high, row.figure.cpu * 1000);
        }
        std::snprintf(text, sizeof text, "%.1f ms (the higher of the two loops)", high);
        lines.push_back({"CPU of a 2 s wait for a reply < 50 ms", high < 0 ? "-" : text, high < 0 ? -1 : high < 50});
    }

    std::printf("\n## Targets (default timing)\n\n| target | this run | met |\n|---|---|---|\n");
    for (const Line& line : lines) {
        std::printf("| %s | %s | %s |\n", line.target.c_str(), line.measured.c_str(),
                    line.met < 0 ? "-" : line.met ? "yes" : "no");
    }
}

int Bench::run() {
    loadAtStart_ = loadAverage();
    if (!prepareWork()) return 1;
    xfrAttach(kMaxChannels, 0);
    timingSupported_ = xfrSetInteger(0, kClassicTimingCode, 0) >= 0;
    std::fprintf(stderr, "timing: %s\n", timingSupported_ ? "default and classic" : "classic only (600 refused)");
    bool allocationsCounted = false;
    for (ServerKind kind : o_.servers) {
        if (stopRequested) break;
        xfr::test::ServerTls tls;
        if (o_.tls) tls.mode = xfr::test::ServerTls::Mode::Explicit;
        RealServer server(kind, tls);
        if (server.state() != RealServer::State::Running) {
            notes_.push_back(std::string(server.name()) + " not measured: " + server.reason());
            continue;
        }
        std::string why;
        if (!prepareServer(server, why)) {
            notes_.push_back(std::string(server.name()) + " not measured: " + why);
            continue;
        }
        std::fprintf(stderr, "%s on %s:%u\n", server.name(), server.host().c_str(), server.port());
        const bool first = kind == o_.servers.front();
        if (o_.has(Case::Large) && o_.hasChan(Chan::One)) large(server);
        if (o_.has(Case::Files)) files(server);
        if (o_.has(Case::Login)) logins(server);
        if (o_.has(Case::Size)) sizes(server);
        closeSession();
        if (o_.has(Case::Multi)) multi(server);
        // --quick: on the first server only, the others tell the same.
        if (o_.has(Case::Fanout) && (first || !o_.quick)) fanout(server);
        if (o_.has(Case::Loops) && first) loops(server);
        if (o_.has(Case::Alloc) && !allocationsCounted) {
            allocations(server);
            allocationsCounted = true;
        }
        closeSession();
    }
    if (o_.has(Case::Slow) && !stopRequested) slow();
    report();
    xfrRelease();
    std::error_code ignored;
    fs::remove_all(work_, ignored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parseOptions(argc, argv);
    if (!options.logDir.empty()) fs::create_directories(options.logDir);
    watchSignals();
    Bench bench(std::move(options));
    return bench.run();
}
