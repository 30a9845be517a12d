#include "transfer_library.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/scripted_server.h"
#include "xfr32.h"

namespace bench {

namespace {

constexpr int kWaitMs = 60000;  // every library wait: generous, the transfers are long
constexpr int32_t kOnlyWaited = 9999;  // xfrDriver: no step ran, the call slept
// The global timing setting (XFR_SET_CLASSIC_TIMING): 0 the timing whose
// pauses end when their reason is gone, 1 classic, every pause its full
// length. Used by number: older headers do not name it, older libraries
// refuse it (then classic is their only timing).
constexpr int32_t kClassicTimingCode = 600;

std::string resultText(int channel, int32_t r) {
    char text[300];
    xfrErrorText(channel, r, text, sizeof text);
    return "channel " + std::to_string(channel) + ": " + std::to_string(r) + " " + text;
}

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
    for (size_t running = count; running > 0 && !stopRequested();) {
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

}  // namespace

// ---- the library and its sessions ---------------------------------------------------

void Library::attach() {
    xfrAttach(kMaxChannels, 0);
    timingSupported_ = xfrSetInteger(0, kClassicTimingCode, 0) >= 0;
}

unsigned Library::version() const { return static_cast<unsigned>(xfrGetInteger(0, XFR_GET_VERSION)); }

void Library::release() { xfrRelease(); }

// Global settings: set before every measurement, all channels share them.
void Library::applySettings(uint32_t block, Timing timing) {
    xfrSetInteger(0, XFR_SET_CONNECT_WAIT, kWaitMs);
    xfrSetInteger(0, XFR_SET_MAX_RESPONSE_WAIT, kWaitMs);
    xfrSetInteger(0, XFR_SET_MAX_DATA_WAIT, kWaitMs);
    xfrSetInteger(0, XFR_SET_MAX_TRANSFER_WAIT, kWaitMs);
    xfrSetInteger(0, XFR_SET_SKIP_WRITE_TEST, 1);  // "/dev/" is the local directory of some runs
    xfrSetInteger(0, XFR_SET_BLOCK_SIZE, static_cast<int32_t>(block));
    if (timingSupported_) xfrSetInteger(0, kClassicTimingCode, timing == Timing::Classic ? 1 : 0);
    for (const auto& [code, value] : o_.settings) xfrSetInteger(0, code, value);
}

bool Library::connectChannel(int channel, const RealServer& server, const Key& key, const std::string& localDir,
                             std::string& why) {
    xfrSetInteger(channel, XFR_SET_AUTO_CALL, 1);
    if (!o_.logDir.empty()) {
        const std::string log = o_.logDir + "/channel-" + std::to_string(channel) + ".log";
        xfrSetString(channel, XFR_SET_LOG_FILE, log.c_str());
    }
    xfrSetInteger(channel, XFR_SET_SERVER_PORT, server.port());
    // Set either way: a channel keeps the mode of its last session, and the
    // TLS rows come before plain ones.
    xfrSetInteger(channel, XFR_SET_TLS_MODE, key.tls ? XFR_TLS_EXPLICIT : XFR_TLS_OFF);
    if (key.tls) xfrSetString(channel, XFR_SET_TLS_CA_FILE, xfr::test::TestCertificates::get().caFile().c_str());
    int32_t r = xfrConnect(channel, server.host().c_str(), server.user().c_str(), server.password().c_str());
    if (r == 0) r = xfrSetMode(channel, 'B');
    if (r == 0) r = xfrSetLocalDir(channel, localDir.c_str());
    xfrSetInteger(channel, XFR_SET_PASSIVE, key.passive ? 1 : 0);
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

// The sessions are made beforehand, at once, so that only the transfers are
// timed. A channel that cannot log in fails the figure, and all are closed.
bool Library::connectChannels(int count, const RealServer& server, const Key& key, const std::string& localDir,
                              Figure& f) {
    std::vector<std::string> why(static_cast<size_t>(count));
    std::vector<char> connected(static_cast<size_t>(count), 0);
    onThreads(count, [&](int n) {
        connected[static_cast<size_t>(n)] = connectChannel(n, server, key, localDir, why[static_cast<size_t>(n)]);
    });
    for (int n = 0; n < count; ++n) {
        if (!connected[static_cast<size_t>(n)]) f.error = why[static_cast<size_t>(n)];
    }
    if (f.error.empty()) return true;
    closeChannels(count);
    return false;
}

// Channel 0 stays logged in across the one-channel measurements of a server
// and mode: what they time is the transfer, not the login. A failed
// measurement closes it, and the next one logs in again.
bool Library::session(const RealServer& server, const Key& key, std::string& why) {
    if (sessionOpen_ && sessionPort_ == server.port() && sessionPassive_ == key.passive && xfrIsConnected(0) == 1) {
        xfrSetInteger(0, XFR_SET_RESTART_APPEND, 0);
        return true;
    }
    closeSession();
    if (!connectChannel(0, server, key, work_.dir(), why)) return false;
    sessionOpen_ = true;
    sessionPort_ = server.port();
    sessionPassive_ = key.passive;
    return true;
}

void Library::closeSession() {
    if (!sessionOpen_) return;
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    xfrClose(0);
    sessionOpen_ = false;
}

// At once: a close can take a pause of its own.
void Library::closeChannels(int count) {
    onThreads(count, [](int n) {
        xfrSetInteger(n, XFR_SET_AUTO_CALL, 1);
        xfrClose(n);
    });
}

// ---- the measurements ---------------------------------------------------------------

Figure Library::one(const RealServer& server, const Key& key, Timing timing) {
    Figure f;
    f.measured = true;
    applySettings(key.block, timing);
    if (!session(server, key, f.error)) return f;
    const bool toNull = key.op == Op::Get && key.local == Local::Null;
    xfrSetLocalDir(0, toNull ? "/dev/" : work_.dir().c_str());
    // APPE to the null device: STOR would truncate it, which vsftpd refuses.
    xfrSetInteger(0, XFR_SET_RESTART_APPEND, key.op == Op::Put && key.local == Local::Null ? 1 : 0);
    const std::string remote = WorkFiles::remoteName(key, 0);
    const std::string names =
        key.op == Op::Get ? remote + ":" + (toNull ? "null" : WorkFiles::downName(0)) : "src.bin:" + remote;
    const uint32_t steps0 = static_cast<uint32_t>(xfrGetInteger(0, XFR_GET_STEP_COUNT));

    const SyscallCounter calls;  // this thread's, around the transfer alone
    const uint64_t calls0 = calls.count();
    const double cpu0 = threadCpu();
    const Clock::time_point t0 = Clock::now();
    const int32_t r = key.op == Op::Get ? xfrGetFile(0, names.c_str()) : xfrPutFile(0, names.c_str());
    f.seconds = seconds(Clock::now() - t0);
    f.cpu = threadCpu() - cpu0;
    f.syscallsCounted = calls.available();
    f.syscalls = calls.count() - calls0;

    f.steps = static_cast<uint32_t>(xfrGetInteger(0, XFR_GET_STEP_COUNT)) - steps0;
    f.bytes = work_.fullSize();
    f.ops = 1;
    const uint32_t moved =
        static_cast<uint32_t>(xfrGetInteger(0, key.op == Op::Get ? XFR_GET_FILE_BYTES_RCVD : XFR_GET_FILE_BYTES_SENT));
    xfrSetInteger(0, XFR_SET_RESTART_APPEND, 0);
    f.ok = r == 0 && moved == static_cast<uint32_t>(f.bytes);
    if (r != 0) f.error = resultText(0, r);
    else if (!f.ok) f.error = std::to_string(moved) + " bytes moved";
    if (!f.ok) closeSession();
    work_.verify(server, key, f);
    return f;
}

Figure Library::many(const RealServer& server, const Key& key, Chan chan, Timing timing) {
    Figure f;
    f.measured = true;
    closeSession();
    applySettings(key.block, timing);
    const int count = key.count;
    const bool toNull = key.op == Op::Get && key.local == Local::Null;
    std::vector<std::string> names(static_cast<size_t>(count));
    for (int n = 0; n < count; ++n) {
        const std::string remote = WorkFiles::remoteName(key, n);
        names[static_cast<size_t>(n)] =
            key.op == Op::Get ? remote + ":" + (toNull ? "null" : WorkFiles::downName(n)) : "part.bin:" + remote;
    }
    if (!connectChannels(count, server, key, toNull ? "/dev/" : work_.dir(), f)) return f;
    if (key.op == Op::Put && key.local == Local::Null) {
        for (int n = 0; n < count; ++n) xfrSetInteger(n, XFR_SET_RESTART_APPEND, 1);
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

    const uint64_t each = work_.sizeFor(count);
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
    work_.verify(server, key, f);
    return f;
}

// `count` files of 1 KiB, one after the other in one logged-in session with
// AUTO_CALL on: what remains is the fixed cost of a transfer.
Figure Library::files(const RealServer& server, const Key& key, int count, Timing timing) {
    Figure f;
    f.measured = true;
    applySettings(1024, timing);
    if (!session(server, key, f.error)) return f;
    xfrSetLocalDir(0, work_.dir().c_str());
    std::vector<std::string> names, arrived;
    for (int k = 0; k < count; ++k) {
        if (key.op == Op::Get) {
            names.push_back(WorkFiles::numbered("small", k) + ":" + WorkFiles::numbered("got", k));
            arrived.push_back(work_.dir() + "/" + WorkFiles::numbered("got", k));
        } else {
            names.push_back("kib.bin:" + WorkFiles::numbered("put", k));
            arrived.push_back(server.path(WorkFiles::numbered("put", k)));
        }
    }
    f.ok = true;
    const double cpu0 = threadCpu();
    const Clock::time_point t0 = Clock::now();
    for (int k = 0; k < count && f.ok; ++k) {
        const char* arg = names[static_cast<size_t>(k)].c_str();
        const int32_t r = key.op == Op::Get ? xfrGetFile(0, arg) : xfrPutFile(0, arg);
        if (r != 0) {
            f.ok = false;
            f.error = std::string(opName(key.op)) + " " + names[static_cast<size_t>(k)] + ": " + resultText(0, r);
        }
    }
    f.seconds = seconds(Clock::now() - t0);
    f.cpu = threadCpu() - cpu0;
    f.ops = static_cast<uint64_t>(count);
    f.bytes = f.ops * kSmallFileSize;
    if (!f.ok) closeSession();
    work_.verifySmallFiles(arrived, f);
    return f;
}

// Plain logins, whatever mode the channel had before.
Figure Library::logins(const RealServer& server, Timing timing) {
    Figure f;
    f.measured = true;
    closeSession();
    applySettings(1024, timing);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    xfrSetInteger(0, XFR_SET_TLS_MODE, XFR_TLS_OFF);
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

Figure Library::sizes(const RealServer& server, const Key& key, Timing timing) {
    Figure f;
    f.measured = true;
    applySettings(1024, timing);
    if (!session(server, key, f.error)) return f;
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

// Each channel takes the next file when its upload ends.
Figure Library::fanout(const RealServer& server, const Key& key, int channels, int files, Timing timing) {
    Figure f;
    f.measured = true;
    closeSession();
    applySettings(1024, timing);
    if (!connectChannels(channels, server, key, work_.dir(), f)) return f;
    std::vector<std::string> names, arrived;
    for (int k = 0; k < files; ++k) {
        names.push_back("kib.bin:" + WorkFiles::numbered("fan", k));
        arrived.push_back(server.path(WorkFiles::numbered("fan", k)));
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
    if (stopRequested() && next < files) {
        f.ok = false;
        f.error = "stopped";
    }
    closeChannels(channels);
    f.ops = static_cast<uint64_t>(files);
    f.bytes = f.ops * kSmallFileSize;
    work_.verifySmallFiles(arrived, f);
    return f;
}

// A server that takes 2 s to answer NOOP: the CPU this thread spends on the
// wait, with the library's own loop (AUTO_CALL on) or the driver loop of
// docs/driver.md.
Figure Library::slowReply(bool driverLoop, Timing timing) {
    using namespace xfr::test;
    Figure f;
    f.measured = true;
    ScriptedServer server({Send("220 Ready\r\n"), Login("bench", "bench"), Expect("NOOP"), Delay(kSlowReplyMs),
                           Send("200 OK\r\n"), Expect("QUIT"), Send("221 Bye\r\n")},
                          kSlowReplyMs + 10000);
    applySettings(1024, timing);
    xfrSetInteger(0, XFR_SET_AUTO_CALL, 1);
    xfrSetInteger(0, XFR_SET_SERVER_PORT, server.port());
    xfrSetInteger(0, XFR_SET_TLS_MODE, XFR_TLS_OFF);  // the scripted server speaks plain FTP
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
AllocRow Library::countAllocations(const RealServer& server, Timing timing) {
    AllocRow row;
    row.timing = timing;
    closeSession();
    xfrRelease();
    const char* host = server.host().c_str();
    const char* user = server.user().c_str();
    const char* password = server.password().c_str();
    const char* local = work_.dir().c_str();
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
    for (const char* name : {"probe-got.bin", "probe-0.bin", "probe-1.bin"}) removeFile(work_.dir() + "/" + name);
    removeFile(server.path("probe-put.bin"));
    return row;
}

// The large file downloaded into the null device on `channels` channels at
// once: with AUTO_CALL on (one channel), or driven by this thread through
// xfrDriver, pausing after every step or only when nothing moved.
Figure Library::loop(const RealServer& server, const Key& key, int channels, bool autoCall, Pause pause) {
    Figure f;
    f.measured = true;
    closeSession();
    applySettings(1024, Timing::Fast);
    if (!connectChannels(channels, server, key, "/dev/", f)) return f;
    const std::string names = WorkFiles::serverSourceFor(1) + ":null";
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
        } else if (moved != static_cast<uint32_t>(work_.fullSize())) {
            f.ok = false;
            f.error = "loop: channel " + std::to_string(n) + ": " + std::to_string(moved) + " bytes moved";
        }
    }
    closeChannels(channels);
    f.bytes = work_.fullSize() * static_cast<uint64_t>(channels);
    f.ops = static_cast<uint64_t>(channels);
    return f;
}

// What `xfr -P N mget` does with N channels on one thread, each call timed:
// every channel logs in, sets binary mode and takes the next file until
// none is left, then sends QUIT, all with AUTO_CALL off and driven by the
// many-channel loop. Only the batch's wall time is its figure; its calls'
// times are the point.
Figure Library::batch(const RealServer& server, const Key& key, int files, StepTimes& times) {
    enum class Phase { Login, Binary, Files, Quit, Done };
    Figure f;
    f.measured = true;
    closeSession();
    applySettings(1024, Timing::Fast);
    const int channels = key.count;
    std::vector<std::string> names, arrived;
    for (int k = 0; k < files; ++k) {
        names.push_back(WorkFiles::numbered("small", k) + ":" + WorkFiles::numbered("got", k));
        arrived.push_back(work_.dir() + "/" + WorkFiles::numbered("got", k));
    }
    for (int n = 0; n < channels; ++n) {
        xfrSetInteger(n, XFR_SET_AUTO_CALL, 0);
        xfrSetInteger(n, XFR_SET_BLOCKING_CONNECT, 0);
        xfrSetInteger(n, XFR_SET_SERVER_PORT, server.port());
        xfrSetInteger(n, XFR_SET_PASSIVE, key.passive ? 1 : 0);
        xfrSetInteger(n, XFR_SET_RESTART_APPEND, 0);
        xfrSetInteger(n, XFR_SET_TLS_MODE, key.tls ? XFR_TLS_EXPLICIT : XFR_TLS_OFF);
        if (key.tls) xfrSetString(n, XFR_SET_TLS_CA_FILE, xfr::test::TestCertificates::get().caFile().c_str());
    }
    std::vector<Phase> phase(static_cast<size_t>(channels), Phase::Login);
    std::vector<int32_t> state(static_cast<size_t>(channels), -1);
    std::vector<uint32_t> seen(static_cast<size_t>(channels), 0);
    int next = 0;
    f.ok = true;
    auto fail = [&](int32_t n, const std::string& what, int32_t r) {
        if (f.ok) f.error = "batch: " + what + ": " + resultText(n, r);
        f.ok = false;
    };
    auto timed = [&](auto call) {
        const Clock::time_point t0 = Clock::now();
        const int32_t r = call();
        times.startCalls.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        return r;
    };
    // Starts the channel's next operation; false once it has none left.
    auto begin = [&](int32_t n) {
        const size_t i = static_cast<size_t>(n);
        for (;;) {
            int32_t r = 0;
            const char* what = "";
            switch (phase[i]) {
                case Phase::Login:
                    what = "connect";
                    r = timed([&] {
                        return xfrConnect(n, server.host().c_str(), server.user().c_str(), server.password().c_str());
                    });
                    break;
                case Phase::Binary:
                    what = "TYPE I";
                    r = xfrSetLocalDir(n, work_.dir().c_str());
                    if (r == 0) r = timed([&] { return xfrSetMode(n, 'B'); });
                    break;
                case Phase::Files:
                    if (next >= files || !f.ok || stopRequested()) {
                        phase[i] = Phase::Quit;
                        continue;
                    }
                    what = "get";
                    r = timed([&] { return xfrGetFile(n, names[static_cast<size_t>(next++)].c_str()); });
                    break;
                case Phase::Quit:
                    what = "QUIT";
                    r = timed([&] { return xfrClose(n); });
                    break;
                case Phase::Done:
                    return false;
            }
            state[i] = -1;
            if (r >= 0) return true;
            fail(n, what, r);
            phase[i] = Phase::Done;
            return false;
        }
    };
    // An operation ended well: the channel moves on to its next phase.
    auto ended = [&](int32_t n, int32_t r) {
        const size_t i = static_cast<size_t>(n);
        if (r != 0 && phase[i] != Phase::Quit) {
            fail(n, phase[i] == Phase::Login ? "connect" : phase[i] == Phase::Binary ? "TYPE I" : "get", r);
            phase[i] = Phase::Done;
            return false;
        }
        if (phase[i] == Phase::Login) phase[i] = Phase::Binary;
        else if (phase[i] == Phase::Binary) phase[i] = Phase::Files;
        else if (phase[i] == Phase::Quit) phase[i] = Phase::Done;
        return begin(n);
    };

    const Clock::time_point t0 = Clock::now();
    const double cpu0 = threadCpu();
    std::vector<int32_t> active;
    for (int32_t n = 0; n < channels; ++n) {
        if (begin(n)) active.push_back(n);
    }
    std::vector<char> busy(static_cast<size_t>(channels), 0);
    for (int32_t n : active) busy[static_cast<size_t>(n)] = 1;
    for (size_t running = active.size(); running > 0;) {
        bool moved = false, slept = false;
        for (int32_t n : active) {
            const size_t i = static_cast<size_t>(n);
            if (!busy[i]) continue;
            const Clock::time_point c0 = Clock::now();
            const int32_t r = xfrDriver(n);
            const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c0).count();
            const uint32_t bytes = static_cast<uint32_t>(xfrGetInteger(n, XFR_GET_FILE_BYTES_RCVD));
            if (r == kOnlyWaited) {
                times.sleepCalls.push_back(took);
                slept = true;
            } else {
                times.stateCalls.push_back(took);
                if (took > times.longest) {
                    times.longest = took;
                    times.longestState = state[i];
                }
            }
            if (r <= 0) {
                moved = true;
                if (!ended(n, r)) {
                    busy[i] = 0;
                    --running;
                }
                continue;  // begin() set the new operation's state
            }
            if (r == kOnlyWaited) continue;  // the state stays the one to run
            if (r != state[i] || bytes != seen[i]) moved = true;
            state[i] = r;
            seen[i] = bytes;
        }
        if (!moved && !slept) xfrSleep(1);
    }
    f.cpu = threadCpu() - cpu0;
    f.seconds = seconds(Clock::now() - t0);
    if (next < files && f.ok) {
        f.ok = false;
        f.error = "batch: stopped after " + std::to_string(next) + " of " + std::to_string(files) + " files";
    }
    closeChannels(channels);  // those a failure left open; the others have closed
    f.ops = static_cast<uint64_t>(files);
    f.bytes = f.ops * kSmallFileSize;
    work_.verifySmallFiles(arrived, f);
    return f;
}

}  // namespace bench
