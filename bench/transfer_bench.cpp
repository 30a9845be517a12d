// Transfer benchmark: downloads and uploads of a large file through the
// library on 127.0.0.1, against vsftpd and pyftpdlib, beside the same
// transfers made with curl and Python's ftplib. Prints MB/s (10^6 bytes per
// second of wall time), the ratio of ours to each peer, and the CPU seconds
// spent per GiB moved; then the time of one small transfer, which is where
// the fixed pauses of a transfer show. See bench/README.md.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/real_servers.h"
#include "xfr32.h"

extern char** environ;

namespace fs = std::filesystem;
using xfr::test::RealServer;
using xfr::test::ServerKind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMaxChannels = 32;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr int kWaitMs = 60000;  // every library wait: generous, the transfers are long

// ---- options -----------------------------------------------------------------

enum class Op { Get, Put };
enum class Local { File, Null };  // get: the local file; put: the server's file
enum class Chan { One, Driver, Threads };

struct Options {
    uint64_t sizeMiB = 1024;
    int channels = kMaxChannels;
    std::vector<ServerKind> servers = {ServerKind::Vsftpd, ServerKind::Pyftpdlib};
    std::vector<Op> ops = {Op::Get, Op::Put};
    std::vector<Local> locals = {Local::File, Local::Null};
    std::vector<bool> passives = {true, false};
    std::vector<uint32_t> blocks = {1024, 16384};
    std::vector<Chan> chans = {Chan::One, Chan::Driver, Chan::Threads};
    bool curl = true;
    bool ftplib = true;
    bool ours = true;
    int repeat = 1;        // measurements per figure; the median is kept
    int smallRepeat = 20;  // 0: no small-transfer table
    bool verify = true;
    bool tls = false;  // FTP over TLS: servers that require it, ours and curl --ssl-reqd
    std::vector<std::pair<int32_t, int32_t>> settings;  // extra xfrSetInteger codes
    std::string logDir;
    std::string workParent = "/tmp";
};

const char* opName(Op op) { return op == Op::Get ? "get" : "put"; }
const char* localName(Op op, Local local) {
    if (local == Local::File) return "file";
    return op == Op::Get ? "null" : "srvnull";
}
const char* modeName(bool passive) { return passive ? "pasv" : "active"; }
std::string chanName(Chan chan, int channels) {
    switch (chan) {
        case Chan::One: return "1";
        case Chan::Driver: return std::to_string(channels) + " drv";
        case Chan::Threads: return std::to_string(channels) + " thr";
    }
    return "?";
}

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
                 "usage: transfer_bench [--size MiB] [--channels N] [--servers vsftpd,pyftpdlib]\n"
                 "         [--ops get,put] [--local file,null] [--modes pasv,active]\n"
                 "         [--blocks 1024,16384] [--chan 1,drv,thr] [--peers curl,ftplib|none]\n"
                 "         [--no-ours] [--repeat N] [--small N] [--no-verify] [--set CODE=VALUE]...\n"
                 "         [--log DIR] [--work DIR] [--tls]\n");
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--size") {
            o.sizeMiB = std::strtoull(value().c_str(), nullptr, 10);
            if (o.sizeMiB == 0 || o.sizeMiB > 3 * 1024) usage("--size: 1 to 3072 MiB");
        } else if (arg == "--channels") {
            o.channels = std::atoi(value().c_str());
            if (o.channels < 2 || o.channels > kMaxChannels) usage("--channels: 2 to 32");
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
        } else if (arg == "--peers") {
            o.curl = o.ftplib = false;
            for (const std::string& s : splitList(value())) {
                if (s == "curl") o.curl = true;
                else if (s == "ftplib") o.ftplib = true;
                else if (s != "none") usage(("unknown peer " + s).c_str());
            }
        } else if (arg == "--no-ours") {
            o.ours = false;
        } else if (arg == "--repeat") {
            o.repeat = std::max(1, std::atoi(value().c_str()));
        } else if (arg == "--small") {
            o.smallRepeat = std::atoi(value().c_str());
        } else if (arg == "--no-verify") {
            o.verify = false;
        } else if (arg == "--tls") {
            o.tls = true;
        } else if (arg == "--set") {
            const std::string v = value();
            const size_t eq = v.find('=');
            if (eq == std::string::npos) usage("--set CODE=VALUE");
            o.settings.emplace_back(std::atoi(v.substr(0, eq).c_str()),
                                    std::atoi(v.substr(eq + 1).c_str()));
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
    return o;
}

// ---- measuring -----------------------------------------------------------------

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double processCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpuSeconds(u);
}

struct Figure {
    bool measured = false;
    bool ok = false;
    double seconds = 0;
    double cpu = 0;
    uint64_t bytes = 0;
    uint64_t steps = 0;  // ours: driver steps that ran a state
    std::string error;

    double mbps() const { return ok && seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
    double cpuPerGiB() const { return ok && bytes > 0 ? cpu / (static_cast<double>(bytes) / kGiB) : 0; }
};

// The median by throughput of `repeat` measurements; the first failure wins.
template <typename Measure>
Figure median(int repeat, Measure measure) {
    std::vector<Figure> figures;
    for (int i = 0; i < repeat; ++i) {
        figures.push_back(measure());
        if (!figures.back().ok) return figures.back();
    }
    std::sort(figures.begin(), figures.end(), [](const Figure& a, const Figure& b) { return a.mbps() < b.mbps(); });
    return figures[figures.size() / 2];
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

// ---- files -----------------------------------------------------------------------

bool writeRandomFile(const std::string& path, uint64_t size) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    std::vector<uint64_t> chunk(1 << 17);  // 1 MiB
    uint64_t state = 0x9E3779B97F4A7C15ull;
    bool ok = true;
    for (uint64_t written = 0; ok && written < size;) {
        for (uint64_t& word : chunk) {  // xorshift64*: bytes no server compresses
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            word = state * 0x2545F4914F6CDD1Dull;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - written, chunk.size() * 8));
        ok = std::fwrite(chunk.data(), 1, n, out) == n;
        written += n;
    }
    return std::fclose(out) == 0 && ok;
}

// Whether the file holds exactly the first `size` bytes of `reference`.
bool sameBytes(const std::string& path, const std::string& reference, uint64_t size, std::string& why) {
    std::error_code error;
    const uint64_t have = fs::file_size(path, error);
    if (error) {
        why = path + ": " + error.message();
        return false;
    }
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
            why = path + ": differs from the source near byte " + std::to_string(done);
            return false;
        }
        done += want;
    }
    return true;
}

void removeFile(const std::string& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// ---- child processes (the peers) -------------------------------------------------

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output
    Clock::time_point started;
};

Child spawn(const std::vector<std::string>& argv, const std::string& errLog) {
    Child child;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    child.started = Clock::now();
    if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    child.out = pipeFds[0];
    return child;
}

struct Finished {
    bool ok = false;
    double cpu = 0;
    Clock::time_point ended;
    std::string output;
};

// Bounded only by the peer's own time-outs (curl and ftplib are given 60 s
// per wait, like the library).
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
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    f.cpu = cpuSeconds(usage);
    return f;
}

std::string tail(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!in) return "";
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) text.append(buffer, n);
    if (text.size() > 600) text = text.substr(text.size() - 600);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// ---- the benchmark ---------------------------------------------------------------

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

struct Row {
    Key key;
    Chan chan;
    Figure ours;
};

struct Small {  // milliseconds per operation
    double connect = 0, get = 0, put = 0, close = 0;
    double curlGet = 0, curlPut = 0, ftplibGet = 0, ftplibPut = 0;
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
    std::string serverSourceFor(int count) const { return count == 1 ? "big.bin" : "part.bin"; }
    std::string downName(int n) const { return "down-" + std::to_string(n) + ".bin"; }
    std::string upName(int n) const { return "up-" + std::to_string(n) + ".bin"; }
    // One null device per session: vsftpd locks the file an upload writes,
    // so sessions sharing one would take turns.
    std::string nullName(int n) const { return "null-" + std::to_string(n); }

    bool prepareWork();
    bool prepareServer(RealServer& server, std::string& why);
    void applySettings(uint32_t block);

    bool connectChannel(int channel, const RealServer& server, bool passive, const std::string& localDir,
                        std::string& why);
    Figure ours(const RealServer& server, const Key& key, Chan chan);
    Figure curl(const RealServer& server, const Key& key);
    Figure ftplib(const RealServer& server, const Key& key);
    bool checkResult(const RealServer& server, const Key& key, Figure& f);
    Small small(const RealServer& server, bool passive);
    double curlSmall(const RealServer& server, Op op, bool passive, std::string& why);
    double ftplibSmall(const RealServer& server, Op op, bool passive, std::string& why);

    std::string remoteName(const Key& key, int n) const {
        if (key.op == Op::Get) return serverSourceFor(key.count);
        return key.local == Local::Null ? nullName(n) : upName(n);
    }
    std::string url(const RealServer& server, const std::string& name) const {
        return "ftp://" + server.host() + ":" + std::to_string(server.port()) + "/" + name;
    }
    void report() const;

    Options o_;
    std::string work_;
    std::string curlPath_;
    std::vector<Row> rows_;
    std::map<Key, Figure> curl_, ftplib_;
    std::map<std::pair<ServerKind, bool>, Small> small_;
    std::vector<std::string> notes_;
};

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
        !writeRandomFile(work_ + "/one.bin", 1)) {
        std::fprintf(stderr, "transfer_bench: cannot write the source files in %s\n", work_.c_str());
        return false;
    }
    for (const char* name : {"src.bin", "part.bin", "one.bin"}) chmod((work_ + "/" + name).c_str(), 0644);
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

// The large files go into the server's root as hard links of the sources
// (same file system, no second copy); "null-N" are null device nodes there,
// the server side's /dev/null for uploads.
bool Bench::prepareServer(RealServer& server, std::string& why) {
    const std::pair<const char*, const char*> links[] = {
        {"src.bin", "big.bin"}, {"part.bin", "part.bin"}, {"one.bin", "one.bin"}};
    for (const auto& [from, to] : links) {
        const std::string target = server.path(to);
        if (link((work_ + "/" + from).c_str(), target.c_str()) != 0) {
            // Another file system: a copy then.
            std::error_code error;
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

void Bench::applySettings(uint32_t block) {
    xfrSetInteger(0, XFR_SET_CONNECT_WAIT, kWaitMs);
    xfrSetInteger(0, XFR_SET_MAX_RESPONSE_WAIT, kWaitMs);
    xfrSetInteger(0, XFR_SET_MAX_DATA_WAIT, kWaitMs);
    xfrSetInteger(0, XFR_SET_MAX_TRANSFER_WAIT, kWaitMs);
    xfrSetInteger(0, XFR_SET_SKIP_WRITE_TEST, 1);  // "/dev/" is the local directory of some runs
    xfrSetInteger(0, XFR_SET_BLOCK_SIZE, static_cast<int32_t>(block));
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
    if (r != 0) {
        char text[300];
        xfrErrorText(channel, r, text, sizeof text);
        why = "channel " + std::to_string(channel) + ": connect: " + std::to_string(r) + " " + text;
        xfrClose(channel);
        return false;
    }
    return true;
}

Figure Bench::ours(const RealServer& server, const Key& key, Chan chan) {
    Figure f;
    f.measured = true;
    applySettings(key.block);
    const int count = key.count;
    const std::string localDir = key.op == Op::Get && key.local == Local::Null ? "/dev/" : work_;
    std::vector<std::string> names(static_cast<size_t>(count));
    for (int n = 0; n < count; ++n) {
        const std::string remote = remoteName(key, n);
        const std::string local = key.op == Op::Put ? (count == 1 ? "src.bin" : "part.bin")
                                  : key.local == Local::Null ? "null" : downName(n);
        names[static_cast<size_t>(n)] = key.op == Op::Get ? remote + ":" + local : local + ":" + remote;
    }

    // The sessions are made beforehand, at once; only the transfers are timed.
    std::vector<std::string> why(static_cast<size_t>(count));
    std::vector<char> connected(static_cast<size_t>(count), 0);
    {
        std::vector<std::thread> threads;
        for (int n = 0; n < count; ++n) {
            threads.emplace_back([&, n] {
                connected[static_cast<size_t>(n)] =
                    connectChannel(n, server, key.passive, localDir, why[static_cast<size_t>(n)]);
            });
        }
        for (std::thread& t : threads) t.join();
    }
    for (int n = 0; n < count; ++n) {
        if (!connected[static_cast<size_t>(n)]) f.error = why[static_cast<size_t>(n)];
    }
    if (!f.error.empty()) {
        for (int n = 0; n < count; ++n) {
            if (connected[static_cast<size_t>(n)]) xfrClose(n);
        }
        return f;
    }

    std::vector<int32_t> results(static_cast<size_t>(count), 1);
    std::vector<uint32_t> steps0(static_cast<size_t>(count));
    for (int n = 0; n < count; ++n) steps0[static_cast<size_t>(n)] = static_cast<uint32_t>(xfrGetInteger(n, XFR_GET_STEP_COUNT));
    auto start = [&](int n) {
        const char* arg = names[static_cast<size_t>(n)].c_str();
        if (key.op == Op::Get) return xfrGetFile(n, arg);
        // APPE to the null device: STOR would truncate it, which vsftpd refuses.
        if (key.local == Local::Null) xfrSetInteger(n, XFR_SET_RESTART_APPEND, 1);
        return xfrPutFile(n, arg);
    };
    double cpu0 = 0;
    Clock::time_point t0;
    if (chan == Chan::One) {
        cpu0 = processCpu();
        t0 = Clock::now();
        results[0] = start(0);
    } else if (chan == Chan::Threads) {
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
    } else {
        // One thread drives every channel: one xfrDriver step per channel in turn.
        for (int n = 0; n < count; ++n) xfrSetInteger(n, XFR_SET_AUTO_CALL, 0);
        cpu0 = processCpu();
        t0 = Clock::now();
        std::vector<int> active;
        for (int n = 0; n < count; ++n) {
            const int32_t r = start(n);
            if (r < 0) results[static_cast<size_t>(n)] = r;
            else active.push_back(n);
        }
        while (!active.empty()) {
            for (size_t i = 0; i < active.size();) {
                const int32_t r = xfrDriver(active[i]);
                if (r <= 0) {
                    results[static_cast<size_t>(active[i])] = r;
                    active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
            }
        }
    }
    f.seconds = seconds(Clock::now() - t0);
    f.cpu = processCpu() - cpu0;

    const uint64_t each = sizeFor(count);
    f.ok = true;
    for (int n = 0; n < count; ++n) {
        const int32_t r = results[static_cast<size_t>(n)];
        f.steps += static_cast<uint32_t>(xfrGetInteger(n, XFR_GET_STEP_COUNT)) - steps0[static_cast<size_t>(n)];
        const uint32_t moved = static_cast<uint32_t>(
            xfrGetInteger(n, key.op == Op::Get ? XFR_GET_FILE_BYTES_RCVD : XFR_GET_FILE_BYTES_SENT));
        if (r != 0 && f.ok) {
            char text[300];
            xfrErrorText(n, r, text, sizeof text);
            f.error = "channel " + std::to_string(n) + ": " + std::to_string(r) + " " + text;
            f.ok = false;
        } else if (moved != static_cast<uint32_t>(each) && f.ok) {
            f.error = "channel " + std::to_string(n) + ": " + std::to_string(moved) + " bytes moved";
            f.ok = false;
        }
        xfrSetInteger(n, XFR_SET_AUTO_CALL, 1);
        xfrClose(n);
    }
    f.bytes = each * static_cast<uint64_t>(count);
    if (f.ok) checkResult(server, key, f);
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

Figure Bench::curl(const RealServer& server, const Key& key) {
    Figure f;
    f.measured = true;
    const std::string errLog = work_ + "/curl.err";
    removeFile(errLog);
    std::vector<Child> children;
    for (int n = 0; n < key.count; ++n) {
        std::vector<std::string> argv = {curlPath_, "-sS", "--user", server.user() + ":" + server.password(),
                                         "--connect-timeout", "60", "-w", "%{time_pretransfer} %{time_total}\\n"};
        if (o_.tls) argv.insert(argv.end(), {"--ssl-reqd", "--cacert", xfr::test::TestCertificates::get().caFile()});
        if (key.passive) {
            argv.insert(argv.end(), {"--disable-epsv"});
        } else {
            argv.insert(argv.end(), {"--ftp-port", server.host(), "--disable-eprt"});
        }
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
    // The transfer window: from the first transfer's start (after login) to
    // the last one's end, as curl itself timed them.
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
    if (f.ok) checkResult(server, key, f);
    return f;
}

Figure Bench::ftplib(const RealServer& server, const Key& key) {
    Figure f;
    f.measured = true;
    const std::string errLog = work_ + "/ftplib.err";
    removeFile(errLog);
    std::string remote, local;
    if (key.op == Op::Get) {
        remote = serverSourceFor(key.count);
        local = key.local == Local::Null ? "/dev/null" : work_ + "/down-{n}.bin";
    } else {
        remote = key.local == Local::Null ? "null-{n}" : "up-{n}.bin";
        local = sourceFor(key.count);
    }
    Child child = spawn({"/usr/bin/python3", "-I", XFR_BENCH_FTPLIB_PEER, server.host(),
                         std::to_string(server.port()), server.user(), server.password(),
                         key.op == Op::Get ? "get" : key.local == Local::Null ? "append" : "put",
                         modeName(key.passive), std::to_string(key.block), std::to_string(key.count), "1", remote,
                         local},
                        errLog);
    const Finished done = reap(child);
    f.cpu = done.cpu;
    f.ok = done.ok && std::sscanf(done.output.c_str(), "seconds=%lf", &f.seconds) == 1;
    if (!f.ok) f.error = "ftplib failed: " + tail(errLog);
    f.bytes = sizeFor(key.count) * static_cast<uint64_t>(key.count);
    if (f.ok) checkResult(server, key, f);
    return f;
}

// One session, the same 1-byte transfer again and again: what remains is the
// fixed cost of a transfer (commands, data connection, pauses).
Small Bench::small(const RealServer& server, bool passive) {
    Small s;
    const int repeat = o_.smallRepeat;
    applySettings(1024);
    const int sessions = std::min(repeat, 5);
    double connectTotal = 0, closeTotal = 0;
    std::string why;
    int done = 0;
    for (; done < sessions && s.error.empty(); ++done) {
        const Clock::time_point t0 = Clock::now();
        if (!connectChannel(0, server, passive, work_, why)) {
            s.error = why;
            break;
        }
        connectTotal += seconds(Clock::now() - t0);
        if (done == 0) {
            for (Op op : {Op::Get, Op::Put}) {
                const Clock::time_point t1 = Clock::now();
                for (int k = 0; k < repeat && s.error.empty(); ++k) {
                    const int32_t r =
                        op == Op::Get ? xfrGetFile(0, "one.bin:small.bin") : xfrPutFile(0, "one.bin:small.bin");
                    if (r != 0) s.error = std::string("small ") + opName(op) + ": " + std::to_string(r);
                }
                (op == Op::Get ? s.get : s.put) = seconds(Clock::now() - t1) * 1000 / repeat;
            }
        }
        const Clock::time_point t2 = Clock::now();
        xfrClose(0);
        closeTotal += seconds(Clock::now() - t2);
    }
    if (done > 0) {
        s.connect = connectTotal * 1000 / done;
        s.close = closeTotal * 1000 / done;
    }
    removeFile(work_ + "/small.bin");
    removeFile(server.path("small.bin"));
    if (o_.curl) {
        s.curlGet = curlSmall(server, Op::Get, passive, why);
        s.curlPut = curlSmall(server, Op::Put, passive, why);
    }
    if (o_.ftplib) {
        s.ftplibGet = ftplibSmall(server, Op::Get, passive, why);
        s.ftplibPut = ftplibSmall(server, Op::Put, passive, why);
    }
    if (s.error.empty() && !why.empty()) s.error = why;
    return s;
}

// curl reuses its session for every URL of one command line; the one login
// is spread over all of them.
double Bench::curlSmall(const RealServer& server, Op op, bool passive, std::string& why) {
    std::vector<std::string> argv = {curlPath_, "-sS", "--user", server.user() + ":" + server.password()};
    if (o_.tls) argv.insert(argv.end(), {"--ssl-reqd", "--cacert", xfr::test::TestCertificates::get().caFile()});
    if (passive) argv.push_back("--disable-epsv");
    else argv.insert(argv.end(), {"--ftp-port", server.host(), "--disable-eprt"});
    for (int k = 0; k < o_.smallRepeat; ++k) {
        if (op == Op::Get) argv.insert(argv.end(), {"-o", "/dev/null", url(server, "one.bin")});
        else argv.insert(argv.end(), {"-T", work_ + "/one.bin", url(server, "small.bin")});
    }
    const std::string errLog = work_ + "/curl.err";
    Child child = spawn(argv, errLog);
    const Finished done = reap(child);
    removeFile(server.path("small.bin"));
    if (!done.ok) {
        why = "curl small: " + tail(errLog);
        return 0;
    }
    return seconds(done.ended - child.started) * 1000 / o_.smallRepeat;
}

double Bench::ftplibSmall(const RealServer& server, Op op, bool passive, std::string& why) {
    const std::string errLog = work_ + "/ftplib.err";
    Child child = spawn({"/usr/bin/python3", "-I", XFR_BENCH_FTPLIB_PEER, server.host(),
                         std::to_string(server.port()), server.user(), server.password(), opName(op),
                         modeName(passive), "8192", "1", std::to_string(o_.smallRepeat),
                         op == Op::Get ? "one.bin" : "small.bin",
                         op == Op::Get ? "/dev/null" : work_ + "/one.bin"},
                        errLog);
    const Finished done = reap(child);
    removeFile(server.path("small.bin"));
    double s = 0;
    if (!done.ok || std::sscanf(done.output.c_str(), "seconds=%lf", &s) != 1) {
        why = "ftplib small: " + tail(errLog);
        return 0;
    }
    return s * 1000 / o_.smallRepeat;
}

std::string cell(const Figure& f, bool cpu) {
    char text[64];
    if (!f.measured) return "-";
    if (!f.ok) return "FAIL";
    std::snprintf(text, sizeof text, "%.1f", cpu ? f.cpuPerGiB() : f.mbps());
    return text;
}

std::string ratio(const Figure& ours, const Figure& peer) {
    char text[32];
    if (!ours.ok || !peer.ok || peer.mbps() <= 0) return "-";
    std::snprintf(text, sizeof text, "%.2f", ours.mbps() / peer.mbps());
    return text;
}

void Bench::report() const {
    std::printf("\n## Throughput: %llu MiB per run (%d channels: %llu MiB each), median of %d\n\n",
                static_cast<unsigned long long>(o_.sizeMiB), o_.channels,
                static_cast<unsigned long long>(partSize() >> 20), o_.repeat);
    std::printf("MB/s = 10^6 bytes per second of wall time over all sessions; cpu = CPU seconds per GiB\n"
                "(ours: this process; peers: their processes). ratio = ours / peer.\n\n");
    std::printf("| server | op | local | mode | block | chan | ours MB/s | ours cpu | curl MB/s | curl cpu |"
                " ours/curl | ftplib MB/s | ftplib cpu | ours/ftplib | ours steps/MiB |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::vector<std::string> failures;
    for (const Row& row : rows_) {
        const Key& k = row.key;
        Key curlKey = k;
        curlKey.block = 0;  // curl has no block size: one figure for both
        auto find = [](const std::map<Key, Figure>& m, const Key& key) {
            auto it = m.find(key);
            return it == m.end() ? Figure{} : it->second;
        };
        const Figure c = find(curl_, curlKey);
        const Figure p = find(ftplib_, k);
        char steps[32] = "-";
        if (row.ours.ok) std::snprintf(steps, sizeof steps, "%.0f", row.ours.steps / (row.ours.bytes / 1048576.0));
        std::printf("| %s | %s | %s | %s | %u | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                    xfr::test::serverName(k.server), opName(k.op), localName(k.op, k.local), modeName(k.passive),
                    k.block, chanName(row.chan, o_.channels).c_str(), cell(row.ours, false).c_str(),
                    cell(row.ours, true).c_str(), cell(c, false).c_str(), cell(c, true).c_str(),
                    ratio(row.ours, c).c_str(), cell(p, false).c_str(), cell(p, true).c_str(),
                    ratio(row.ours, p).c_str(), steps);
        if (row.ours.measured && !row.ours.ok) failures.push_back("ours: " + row.ours.error);
    }
    for (const auto* peers : {&curl_, &ftplib_}) {
        for (const auto& [key, f] : *peers) {
            if (f.measured && !f.ok) failures.push_back(f.error);
        }
    }
    if (!small_.empty()) {
        std::printf("\n## One transfer of 1 byte, %d times in one session (ms per transfer)\n\n", o_.smallRepeat);
        std::printf("| server | mode | ours connect | ours get | curl get | ftplib get | ours put | curl put |"
                    " ftplib put | ours close |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
        for (const auto& [where, s] : small_) {
            std::printf("| %s | %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f |\n",
                        xfr::test::serverName(where.first), modeName(where.second), s.connect, s.get, s.curlGet,
                        s.ftplibGet, s.put, s.curlPut, s.ftplibPut, s.close);
            if (!s.error.empty()) failures.push_back(s.error);
        }
    }
    if (!o_.settings.empty()) {
        std::printf("\nLibrary settings changed for our runs:");
        for (const auto& [code, value] : o_.settings) std::printf(" %d=%d", code, value);
        std::printf("\n");
    }
    for (const std::string& note : notes_) std::printf("\nNote: %s\n", note.c_str());
    for (const std::string& failure : failures) std::printf("\nFAIL: %s\n", failure.c_str());
}

int Bench::run() {
    if (!prepareWork()) return 1;
    xfrAttach(kMaxChannels, 0);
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
        for (Op op : o_.ops) {
            for (Local local : o_.locals) {
                for (bool passive : o_.passives) {
                    for (uint32_t block : o_.blocks) {
                        for (Chan chan : o_.chans) {
                            if (stopRequested) break;
                            const int count = chan == Chan::One ? 1 : o_.channels;
                            const Key key{kind, op, local, passive, block, count};
                            Row row{key, chan, {}};
                            if (o_.ours) row.ours = median(o_.repeat, [&] { return ours(server, key, chan); });
                            Key curlKey = key;
                            curlKey.block = 0;
                            if (o_.curl && !curl_.count(curlKey) && !stopRequested) curl_[curlKey] = median(o_.repeat, [&] { return curl(server, key); });
                            if (o_.ftplib && !ftplib_.count(key) && !stopRequested) ftplib_[key] = median(o_.repeat, [&] { return ftplib(server, key); });
                            std::fprintf(stderr, "  %-4s %-7s %-6s %5u %-6s ours %8s MB/s %6s cpu/GiB | curl %8s | ftplib %8s %s\n",
                                         opName(op), localName(op, local), modeName(passive), block,
                                         chanName(chan, o_.channels).c_str(), cell(row.ours, false).c_str(),
                                         cell(row.ours, true).c_str(), cell(curl_[curlKey], false).c_str(),
                                         cell(ftplib_[key], false).c_str(), row.ours.error.c_str());
                            rows_.push_back(row);
                        }
                    }
                }
            }
        }
        if (o_.smallRepeat > 0) {
            for (bool passive : o_.passives) {
                if (stopRequested) break;
                small_[{kind, passive}] = small(server, passive);
            }
        }
    }
    xfrRelease();
    report();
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
