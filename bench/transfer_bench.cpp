// Transfer benchmark: the library on 127.0.0.1 against vsftpd and pyftpdlib,
// beside curl and Python's ftplib doing the same against the same server and
// file in the same run. Large downloads and uploads (MB/s, CPU seconds per
// GiB), 32 sessions on one thread and on 32 threads, small files, logins and
// SIZE round trips in one session, many channels on one thread, the CPU of a
// wait for a slow server, and the heap allocations between xfrAttach and
// xfrRelease. Both timings of the library are measured when it has them.
// See bench/README.md.
//
// This file runs the case table (transfer_cases.h) in one loop: each row's
// server is started when the row before it had another one, the row's
// measures run in turns (ours from transfer_library.h, the peers from
// transfer_peers.h), and what they gave goes to the report (transfer_report.h).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alloc_counter.h"
#include "bench_support.h"
#include "transfer_cases.h"
#include "transfer_library.h"
#include "transfer_options.h"
#include "transfer_peers.h"
#include "transfer_report.h"
#include "transfer_work.h"

namespace bench {

namespace {

class TransferBench {
public:
    explicit TransferBench(Options options)
        : o_(std::move(options)), work_(o_), lib_(o_, work_), peers_(o_, work_) {}
    int run();

private:
    bool serve(const CaseRow& row);
    void stopServer();
    void runRow(const CaseRow& row);
    std::vector<Planned> plan(const CaseRow& row);
    std::vector<Planned> sideBySide(const CaseRow& row, const std::function<Figure(Timing)>& oursAt, bool curlWanted,
                                    Measure curl, Measure ftplib) const;
    void keep(const CaseRow& row, const std::vector<Figure>& got);
    Figure curlFigure(const CaseRow& row, const Figure& measured) { return sharedCurl(curlFigures_, row, measured); }
    static Figure sharedCurl(std::map<Key, Figure>& figures, const CaseRow& row, const Figure& measured);
    void countAllocations(const CaseRow& row);
    bool allocationCounterWorks();

    // A column of ours: in the default timing `repeat` runs, in classic
    // timing (where the row has it) `classicRepeat`.
    Planned ours(const CaseRow& row, Timing timing, Measure measure) const {
        const bool wanted = timing == Timing::Fast ? row.ours : row.classic;
        return {wanted ? std::move(measure) : nullptr, timing == Timing::Fast ? o_.repeat : o_.classicRepeat};
    }
    Planned peer(bool wanted, Measure measure) const { return {wanted ? std::move(measure) : nullptr, o_.repeat}; }

    Options o_;
    WorkFiles work_;
    Library lib_;
    Peers peers_;
    Results results_;
    RunFacts facts_;
    std::unique_ptr<RealServer> server_;  // the server of the rows of serverTurn_
    int serverTurn_ = -1;
    bool serverReady_ = false;
    int allocationTurn_ = -1;  // the server turn whose rows count the allocations
    int allocationCounter_ = 0;  // 1 it counts, -1 it does not, 0 not yet known
    std::map<Key, Figure> curlFigures_;  // curl has no block size: one figure for both blocks
    std::map<Key, Figure> callsCurl_;    // the same for the rows of system calls
    StepTimes stepTimes_;                // the calls of the steps row being measured, over its runs
};

int TransferBench::run() {
    facts_.began = Clock::now();
    facts_.loadAtStart = loadAverage();
    if (!work_.create()) return 1;
    peers_.checkInstalled(o_.tls, results_.notes);
    std::string noCounter;
    if (o_.has(Case::Calls) && !syscallCountingWorks(noCounter)) {
        results_.notes.push_back("system calls: not counted (" + noCounter + ")");
    }
    lib_.attach();
    facts_.timingSupported = lib_.timingSupported();
    std::fprintf(stderr, "timing: %s\n", facts_.timingSupported ? "default and classic" : "classic only (600 refused)");
    for (const CaseRow& row : caseTable(o_, facts_.timingSupported)) {
        if (stopRequested()) break;
        if (serve(row)) runRow(row);
    }
    stopServer();
    facts_.version = lib_.version();
    printReport(o_, facts_, results_);
    lib_.release();
    work_.remove();
    return 0;
}

// Starts the row's server when the rows before it had another one. False
// while the row's server could not be started: its rows are left out, with
// a note.
bool TransferBench::serve(const CaseRow& row) {
    if (row.kind == Case::Slow) {  // the scripted server, a real one is not needed
        stopServer();
        return true;
    }
    if (row.serverTurn == serverTurn_) return serverReady_;
    stopServer();
    serverTurn_ = row.serverTurn;
    xfr::test::ServerTls tls;
    if (row.key.tls) tls.mode = xfr::test::ServerTls::Mode::Explicit;
    server_ = std::make_unique<RealServer>(row.key.server, tls);
    std::string why;
    const bool running = server_->state() == RealServer::State::Running;
    if (!running) why = server_->reason();
    if (running && work_.place(*server_, why, results_.notes)) {
        std::fprintf(stderr, "%s on %s:%u\n", server_->name(), server_->host().c_str(), server_->port());
        serverReady_ = true;
        return true;
    }
    results_.notes.push_back(std::string(server_->name()) + " not measured: " + why);
    server_.reset();
    return false;
}

void TransferBench::stopServer() {
    lib_.closeSession();
    server_.reset();
    serverReady_ = false;
}

void TransferBench::runRow(const CaseRow& row) {
    // Only these use channel 0's session; the others close it first.
    const bool oneSession = row.kind == Case::Large || row.kind == Case::Files || row.kind == Case::Login ||
                            row.kind == Case::Size || row.kind == Case::Calls;
    if (!oneSession) lib_.closeSession();
    if (row.kind == Case::Alloc) {
        countAllocations(row);
        return;
    }
    keep(row, inTurns(plan(row), o_.shortSeconds));
}

// Ours in both timings beside curl and ftplib: the columns of the tables of
// one session and of the per-operation table, in the order their runs take turns.
std::vector<Planned> TransferBench::sideBySide(const CaseRow& row, const std::function<Figure(Timing)>& oursAt,
                                               bool curlWanted, Measure curl, Measure ftplib) const {
    return {ours(row, Timing::Fast, [oursAt] { return oursAt(Timing::Fast); }),
            ours(row, Timing::Classic, [oursAt] { return oursAt(Timing::Classic); }),
            peer(curlWanted, std::move(curl)), peer(row.ftplib, std::move(ftplib))};
}

// The row's measures, in the order their runs take turns.
std::vector<Planned> TransferBench::plan(const CaseRow& row) {
    const RealServer* server = server_.get();  // none for the slow rows
    const Key& key = row.key;
    Key curlKey = key;
    curlKey.block = 0;
    const bool curlNeeded = row.curl && curlFigures_.count(curlKey) == 0;  // large, multi: shared by the blocks
    switch (row.kind) {
        case Case::Large:
            return sideBySide(
                row, [this, server, &key](Timing timing) { return lib_.one(*server, key, timing); }, curlNeeded,
                [this, server, &key] { return peers_.curl(*server, key); },
                [this, server, &key] { return peers_.ftplib(*server, key); });
        case Case::Files:
            return sideBySide(
                row,
                [this, server, &key](Timing timing) {
                    return lib_.files(*server, key, timing == Timing::Fast ? o_.files : o_.classicFiles, timing);
                },
                row.curl, [this, server, &key] { return peers_.curlFiles(*server, key); },
                [this, server, &key] { return peers_.ftplibFiles(*server, key); });
        case Case::Login:
            return sideBySide(
                row, [this, server](Timing timing) { return lib_.logins(*server, timing); }, row.curl,
                [this, server, &key] { return peers_.curlLogins(*server, key); },
                [this, server] { return peers_.ftplibLogins(*server); });
        case Case::Size:
            return sideBySide(
                row, [this, server, &key](Timing timing) { return lib_.sizes(*server, key, timing); }, row.curl,
                [this, server, &key] { return peers_.curlSizes(*server, key); },
                [this, server] { return peers_.ftplibSizes(*server); });
        case Case::Multi: {
            auto many = [&](bool wanted, Chan chan, Timing timing) {
                return ours(row, timing,
                            wanted ? Measure([this, server, &key, chan, timing] {
                                return lib_.many(*server, key, chan, timing);
                            })
                                   : nullptr);
            };
            return {many(row.oneThread, Chan::Driver, Timing::Fast),
                    many(row.threads, Chan::Threads, Timing::Fast),
                    many(row.oneThread, Chan::Driver, Timing::Classic),
                    many(row.threads, Chan::Threads, Timing::Classic),
                    peer(curlNeeded, [this, server, &key] { return peers_.curl(*server, key); }),
                    peer(row.ftplib, [this, server, &key] { return peers_.ftplib(*server, key); })};
        }
        case Case::Fanout: {
            auto fanout = [&](int channels, Timing timing) {
                const int files = timing == Timing::Fast ? o_.files : o_.classicFiles;
                return ours(row, timing, [this, server, &key, channels, files, timing] {
                    return lib_.fanout(*server, key, channels, files, timing);
                });
            };
            return {fanout(1, Timing::Fast), fanout(key.count, Timing::Fast), fanout(1, Timing::Classic),
                    fanout(key.count, Timing::Classic)};
        }
        case Case::Loops: {
            auto loop = [&](int channels, bool autoCall, Pause pause) {
                return ours(row, Timing::Fast, [this, server, &key, channels, autoCall, pause] {
                    return lib_.loop(*server, key, channels, autoCall, pause);
                });
            };
            Planned autoCall = loop(1, true, Pause::WhenIdle);  // one channel only
            if (key.count != 1) autoCall.measure = nullptr;
            return {autoCall, loop(key.count, false, Pause::EveryStep), loop(key.count, false, Pause::WhenIdle)};
        }
        case Case::Calls:
            return {ours(row, Timing::Fast, [this, server, &key] { return lib_.one(*server, key, Timing::Fast); }),
                    peer(row.curl && callsCurl_.count(curlKey) == 0,
                         [this, server, &key] { return peers_.curl(*server, key); })};
        case Case::Steps:
            stepTimes_ = StepTimes{};
            return {ours(row, Timing::Fast,
                         [this, server, &key] { return lib_.batch(*server, key, o_.files, stepTimes_); })};
        case Case::Slow:  // one run: the wait is the figure
            return {{row.ours ? Measure([this, &row] { return lib_.slowReply(row.driverLoop, row.timing); }) : nullptr,
                     1}};
        case Case::Alloc:
            break;
    }
    return {};
}

// What a row's measures gave, into its table, and its progress line.
void TransferBench::keep(const CaseRow& row, const std::vector<Figure>& got) {
    const Key& key = row.key;
    const std::string label = progressLabel(row, o_);
    switch (row.kind) {
        case Case::Large: {
            const LargeRow& r =
                results_.large.emplace_back(LargeRow{key, got[0], got[1], curlFigure(row, got[2]), got[3]});
            printProgress(label,
                          {{"ours", &r.ours}, {"classic", &r.classic}, {"curl", &r.curl}, {"ftplib", &r.ftplib}});
            break;
        }
        case Case::Multi: {
            const MultiRow& r = results_.multi.emplace_back(
                MultiRow{key, got[0], got[1], got[2], got[3], curlFigure(row, got[4]), got[5]});
            printProgress(
                label, {{"one thread", &r.driver}, {"threads", &r.threads}, {"curl", &r.curl}, {"ftplib", &r.ftplib}});
            break;
        }
        case Case::Files:
        case Case::Login:
        case Case::Size: {
            const OpRow& r = results_.ops.emplace_back(
                OpRow{key.server, key.passive, operationText(row, o_), got[0], got[1], got[2], got[3]});
            printProgress(label,
                          {{"ours", &r.ours}, {"classic", &r.classic}, {"curl", &r.curl}, {"ftplib", &r.ftplib}});
            break;
        }
        case Case::Fanout: {
            const FanoutRow& r =
                results_.fanout.emplace_back(FanoutRow{key.server, key.passive, got[0], got[1], got[2], got[3]});
            printProgress(label, {{"1", &r.one}, {"many", &r.many}});
            break;
        }
        case Case::Loops: {
            const LoopRow& r = results_.loops.emplace_back(LoopRow{key.count, got[0], got[1], got[2]});
            printProgress(label, {{"AUTO_CALL on", &r.autoCall},
                                  {"pause every step", &r.everyStep},
                                  {"pause when idle", &r.whenIdle}});
            break;
        }
        case Case::Slow: {
            const SlowRow& r = results_.slow.emplace_back(SlowRow{label, row.timing, got[0]});
            if (row.ours) printSlowProgress(r);
            break;
        }
        case Case::Calls: {
            const CallsRow& r =
                results_.calls.emplace_back(CallsRow{key, got[0], sharedCurl(callsCurl_, row, got[1])});
            printProgress(label, {{"ours", &r.ours}, {"curl", &r.curl}});
            break;
        }
        case Case::Steps: {
            const StepsRow& r = results_.steps.emplace_back(
                StepsRow{key.server, key.passive, key.count, got[0], std::move(stepTimes_)});
            printStepsProgress(label, r);
            break;
        }
        case Case::Alloc:
            break;
    }
}

// The shared curl figure of the rows that differ in their block size only.
Figure TransferBench::sharedCurl(std::map<Key, Figure>& figures, const CaseRow& row, const Figure& measured) {
    if (!row.curl) return Figure{};
    Key curlKey = row.key;
    curlKey.block = 0;
    if (measured.measured) figures[curlKey] = measured;
    return figures[curlKey];
}

// On the first server that runs only; a row of `ours` false stands for a
// timing the library does not have.
void TransferBench::countAllocations(const CaseRow& row) {
    if (allocationTurn_ < 0) allocationTurn_ = row.serverTurn;
    if (row.serverTurn != allocationTurn_ || !allocationCounterWorks()) return;
    if (!row.ours) {
        results_.alloc.push_back(AllocRow{row.timing, false, -1, {}, ""});
        return;
    }
    results_.alloc.push_back(lib_.countAllocations(*server_, row.timing));
    printAllocationProgress(results_.alloc.back());
}

// The counter must see an allocation it is shown (through a pointer the
// compiler cannot see through, so that the pair is not optimised away).
bool TransferBench::allocationCounterWorks() {
    if (allocationCounter_ != 0) return allocationCounter_ > 0;
    allocationCounter_ = -1;
    if (!allocationCounterAvailable()) {
        results_.notes.push_back("heap allocations: not counted (a sanitizer build keeps its own allocator)");
        return false;
    }
    static void* (*volatile allocate)(size_t) = std::malloc;
    allocationCountStart();
    void* probe = allocate(24);
    const AllocationCounts seen = allocationCountStop();
    std::free(probe);
    if (seen.allocations != 1) {
        results_.notes.push_back("heap allocations: the counter saw " + std::to_string(seen.allocations) +
                                 " of 1 test allocation: not counted");
        return false;
    }
    allocationCounter_ = 1;
    return true;
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
    bench::Options options = bench::parseOptions(argc, argv);
    if (!options.logDir.empty()) std::filesystem::create_directories(options.logDir);
    bench::watchSignals();
    bench::TransferBench bench(std::move(options));
    return bench.run();
}
