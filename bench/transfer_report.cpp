/*
 * Turns the figures of a finished benchmark run into Markdown on standard output, and single
 * results into progress lines on standard error. printReport sets the order: head, one table per
 * kind of measurement, targets, changed settings, notes, failures. The table printers get their
 * text from small cell helpers, which write "-" for what was not measured and, in the throughput
 * and time cells, "FAIL" for what went wrong. The targets are worked out again from the same rows,
 * not from the printed cells, so the rounding of a cell does not touch them. No state is kept
 * between calls; a Table object carries the one fact that several tables share, whether the
 * library has a timing setting.
 */
#include "transfer_report.h"

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

// ---- cells ---------------------------------------------------------------------------

std::string cellMbps(const Figure& f) {
    // The test for measured comes before the one for ok, so that a case nobody ran reads "-" and
    // is not taken for a failure.
    if (!f.measured) return "-";
    if (!f.ok) return "FAIL";
    char text[64];
    // One decimal below 10 and none from there on: 9.42 gives "9.4", 123.4 gives "123". Both
    // formats take the same two arguments. The raised 1 refers to the footnote that printHead
    // writes about cases cut to one run.
    std::snprintf(text, sizeof text, f.mbps() < 10 ? "%.1f%s" : "%.0f%s", f.mbps(), f.cutShort ? "¹" : "");
    return text;
}

// A failed figure gives "-" here and not "FAIL", since the tables put this cell beside a
// throughput cell that already says so.
std::string cellCpu(const Figure& f) {
    if (!f.measured || !f.ok) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", f.cpuPerGiB());
    return text;
}

// Time per operation, with three decimals below 10 ms because small operations differ by
// microseconds: 0.1234 gives "0.123", 12.34 gives "12.3".
std::string cellMs(const Figure& f) {
    if (!f.measured) return "-";
    if (!f.ok) return "FAIL";
    char text[64];
    const double ms = f.msPerOp();
    std::snprintf(text, sizeof text, ms < 10 ? "%.3f%s" : "%.1f%s", ms, f.cutShort ? "¹" : "");
    return text;
}

// The wall time of the whole figure, not divided by its operations, which is what the fan-out and
// steps tables compare.
std::string cellSeconds(const Figure& f) {
    if (!f.measured) return "-";
    if (!f.ok) return "FAIL";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f%s", f.seconds, f.cutShort ? "¹" : "");
    return text;
}

// System calls per MiB moved; "-" where they were not counted.
std::string cellCalls(const Figure& f) {
    // Counting system calls is a separate condition from the run's success, so a good run without
    // a count still gives "-".
    if (!f.measured || !f.ok || !f.syscallsCounted) return "-";
    char text[64];
    const double perMiB = f.syscallsPerMiB();
    std::snprintf(text, sizeof text, perMiB < 100 ? "%.1f" : "%.0f", perMiB);
    return text;
}

// a's figure over b's, where both have one ("-" otherwise).
std::string quotient(double a, double b) {
    // Takes bare numbers and so cannot see whether the runs behind them succeeded; the caller has
    // to check that first. A zero on either side counts as having no figure, which also keeps the
    // division defined.
    if (a <= 0 || b <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", a / b);
    return text;
}

// A call's time: "850 ns", "12.5 µs", "1.24 ms", "2.03 s".
std::string cellDuration(int64_t ns) {
    char text[32];
    const double d = static_cast<double>(ns);
    // The first limit that fits picks the unit, so the order of the tests matters. 850 gives "850
    // ns", 1240 gives "1.2 µs", 45600 gives "46 µs" and 1240000 gives "1.24 ms". The cast is there
    // because int64_t is not long long on each platform, while %lld needs exactly that.
    if (ns < 1000) std::snprintf(text, sizeof text, "%lld ns", static_cast<long long>(ns));
    else if (ns < 10000) std::snprintf(text, sizeof text, "%.1f µs", d / 1e3);
    else if (ns < 1000000) std::snprintf(text, sizeof text, "%.0f µs", d / 1e3);
    else if (ns < 1000000000) std::snprintf(text, sizeof text, "%.2f ms", d / 1e6);
    else std::snprintf(text, sizeof text, "%.2f s", d / 1e9);
    return text;
}

// The value below which the share `p` of the times lie (p = 0.5: the median).
int64_t percentile(std::vector<int64_t> times, double p) {
    // The vector comes in by value, so sorting it leaves the caller's order alone. No times at all
    // give 0, which cellDuration would show as "0 ns"; spreadCell therefore tests for empty
    // itself.
    if (times.empty()) return 0;
    std::sort(times.begin(), times.end());
    // The index is cut down to a whole number: 10 times and p = 0.99 give 9.9, so index 9, the
    // largest. With 4 times the median is index 2, the upper of the middle two, with no averaging.
    size_t at = static_cast<size_t>(p * static_cast<double>(times.size()));
    // With p = 1.0 the index would equal the size and lie one past the end.
    if (at >= times.size()) at = times.size() - 1;
    return times[at];
}

// Median, 99th percentile and maximum, in the order the heading of the steps table announces. With
// up to 100 times the last two are the same value, as the 99th percentile then falls on the last
// index.
std::string spreadCell(const std::vector<int64_t>& times) {
    if (times.empty()) return "-";
    return cellDuration(percentile(times, 0.5)) + " / " + cellDuration(percentile(times, 0.99)) + " / " +
           cellDuration(*std::max_element(times.begin(), times.end()));
}

// a's throughput over b's.
std::string ratio(const Figure& a, const Figure& b) {
    // Only the divisor is tested for zero: a successful run of a at 0 MB/s shows as "0.00", while
    // one of b leaves nothing to divide by.
    if (!a.ok || !b.ok || b.mbps() <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", a.mbps() / b.mbps());
    return text;
}

// The lowest and highest of a's MB/s over b's, run by run in turn order.
std::string runSpread(const Figure& a, const Figure& b) {
    // Run i of a is set against run i of b, which were taken close together, so a drift of the
    // machine's load largely cancels out. Runs that one side has beyond the other are ignored, and
    // a single pair has no spread to show.
    const size_t n = std::min(a.runMbps.size(), b.runMbps.size());
    if (!a.ok || !b.ok || n < 2) return "-";
    // Start values outside the range of real ratios, so the first pair replaces both. Runs of 100
    // and 120 against 80 and 100 give 1.25 and 1.20, printed as "1.20 to 1.25".
    double lo = 1e300, hi = 0;
    for (size_t i = 0; i < n; ++i) {
        // One run of b without throughput gives up the whole cell, as a range that left out a pair
        // would mislead.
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
    // Above 1 means that a is the slower: 3 ms against 2 ms gives "1.50". The fan-out table uses
    // the same function as a speed-up by passing the single channel as a.
    if (!a.ok || !b.ok || b.msPerOp() <= 0) return "-";
    char text[32];
    const double r = a.msPerOp() / b.msPerOp();
    std::snprintf(text, sizeof text, r < 10 ? "%.2f" : "%.0f", r);
    return text;
}

// Picks the figure with the lower time per operation, a on a tie. If both failed it returns b,
// itself a failed figure, so timeRatio ends in "-" without a special case. The result refers to
// one of the arguments, which must outlive its use.
const Figure& fastest(const Figure& a, const Figure& b) {
    if (!a.ok) return b;
    if (!b.ok) return a;
    // At least one operation is assumed, so a figure with a count of 0 does not divide by zero.
    return a.seconds / static_cast<double>(std::max<uint64_t>(a.ops, 1)) <=
                   b.seconds / static_cast<double>(std::max<uint64_t>(b.ops, 1))
               ? a
               : b;
}

// The counterpart of fastest for MB/s: a failed figure loses to the other, and two failed ones
// give a failed one back, which ratio turns into "-".
const Figure& bestThroughput(const Figure& a, const Figure& b) {
    if (!a.ok) return b;
    if (!b.ok) return a;
    return a.mbps() >= b.mbps() ? a : b;
}

// Without the timing setting there is only one way the library can run, so the label no longer
// depends on the timing asked for.
const char* timingName(Timing timing, bool supported) {
    if (!supported) return "classic only";
    return timing == Timing::Fast ? "default" : "classic";
}

// "vsftpd get file 1024": where a target's figure comes from.
std::string rowName(const Key& k) {
    char text[200];
    std::snprintf(text, sizeof text, "%s %s %s %u", xfr::test::serverName(k.server), opName(k.op),
                  localName(k.op, k.local), k.block);
    return text;
}

// The cells of classic timing read "n/a" when the library has no timing setting.
class Table {
public:
    // Copies the flag out, so the table object does not depend on the lifetime of `run`.
    explicit Table(const RunFacts& run) : supported_(run.timingSupported) {}
    // Replaces the cell whatever it holds, so a reader can tell "the library cannot do this" (n/a)
    // from "not measured in this run" (-).
    std::string classic(const std::string& cell) const { return supported_ ? cell : std::string("n/a"); }
    const char* ours() const { return supported_ ? "ours" : "ours (classic only)"; }
    const char* timing(Timing t) const { return timingName(t, supported_); }

private:
    bool supported_;
};

// ---- the tables ---------------------------------------------------------------------

void printHead(const Options& o, const RunFacts& run) {
    std::printf("\n# Benchmark: %s\n\n", utcNow().c_str());
    // The load at the start was recorded in `run`, while the one at the end is read here. The
    // report therefore has to be printed right after the last measurement for the second number to
    // mean anything.
    std::printf("- Machine: %d CPUs (nproc), %s; load average %s at the start, %s at the end.\n", cpuCount(),
                cpuModel().c_str(), run.loadAtStart.c_str(), loadAverage().c_str());
    std::printf("- Library version %x, timing: %s.\n", run.version,
                run.timingSupported ? "both (\"ours\" the default timing, \"classic\" with setting 600 = 1)"
                                    : "classic only (setting 600 refused: the library has no other timing, and "
                                      "\"ours\" is classic)");
    std::printf("- %s; medians of up to %d runs (classic: %d), each case's runs in turns with the peers'; "
                "¹ one run (its first took over %.0f s).\n",
                o.quick ? "--quick" : "full run", o.repeat, o.classicRepeat, o.shortSeconds);
    // Taken at the moment of printing, so it covers all the work since `began` and not only the
    // timed parts.
    std::printf("- Took %.0f s.\n", seconds(Clock::now() - run.began));
}

void printLargeTable(const Options& o, const Table& t, const std::vector<LargeRow>& rows) {
    if (rows.empty()) return;
    std::printf("\n## One session, %llu MiB (MB/s; CPU s/GiB)\n\n", static_cast<unsigned long long>(o.sizeMiB));
    std::printf("| server | op | local | mode | block | %s | CPU | classic | curl | CPU | ftplib | CPU | "
                "ours/curl | ours/curl run by run | ours/ftplib | ours/best | steps/MiB |\n",
                t.ours());
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const LargeRow& row : rows) {
        const Key& k = row.key;
        // Stays "-" when our run failed. Otherwise it is the steps over the MiB moved: 65536 steps
        // for 64 MiB give "1024".
        char steps[32] = "-";
        if (row.ours.ok) std::snprintf(steps, sizeof steps, "%.0f", row.ours.steps / (row.ours.bytes / 1048576.0));
        // Heading, rule line and this format each have 17 columns and must change together, or the
        // Markdown table falls apart. The strings behind the c_str() calls are temporaries that
        // live until the end of this whole printf, so they must not be moved into pointers before
        // it.
        std::printf("| %s | %s | %s | %s | %u | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                    xfr::test::serverName(k.server), opName(k.op), localName(k.op, k.local), modeName(k.passive),
                    k.block, cellMbps(row.ours).c_str(), cellCpu(row.ours).c_str(),
                    t.classic(cellMbps(row.classic)).c_str(), cellMbps(row.curl).c_str(), cellCpu(row.curl).c_str(),
                    cellMbps(row.ftplib).c_str(), cellCpu(row.ftplib).c_str(), ratio(row.ours, row.curl).c_str(),
                    runSpread(row.ours, row.curl).c_str(), ratio(row.ours, row.ftplib).c_str(),
                    ratio(row.ours, bestThroughput(row.curl, row.ftplib)).c_str(), steps);
    }
}

void printMultiTable(const Options& o, const Table& t, const std::vector<MultiRow>& rows) {
    if (rows.empty()) return;
    // The total is split in bytes and then cut to whole MiB for the heading: 1024 MiB over 32
    // channels gives 32, and 100 MiB over 32 gives 3. The channel count must not be 0 once there
    // are rows.
    const uint64_t partMiB = ((o.sizeMiB << 20) / static_cast<uint64_t>(o.channels)) >> 20;
    std::printf("\n## %d sessions at once, %llu MiB each (MB/s over all; CPU s/GiB)\n\n", o.channels,
                static_cast<unsigned long long>(partMiB));
    std::printf("| server | op | local | mode | block | one thread | CPU | %d threads | CPU | classic: one thread "
                "| classic: threads | curl x%d | CPU | ftplib x%d | CPU | one thread/threads | one thread/curl | "
                "threads/curl |\n",
                o.channels, o.channels, o.channels);
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const MultiRow& row : rows) {
        const Key& k = row.key;
        // The last three ratios put the left-hand name of the column first, so above 1 means that
        // side moved more data per second.
        std::printf("| %s | %s | %s | %s | %u | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                    xfr::test::serverName(k.server), opName(k.op), localName(k.op, k.local), modeName(k.passive),
                    k.block, cellMbps(row.driver).c_str(), cellCpu(row.driver).c_str(),
                    cellMbps(row.threads).c_str(), cellCpu(row.threads).c_str(),
                    t.classic(cellMbps(row.driverClassic)).c_str(), t.classic(cellMbps(row.threadsClassic)).c_str(),
                    cellMbps(row.curl).c_str(), cellCpu(row.curl).c_str(), cellMbps(row.ftplib).c_str(),
                    cellCpu(row.ftplib).c_str(), ratio(row.driver, row.threads).c_str(),
                    ratio(row.driver, row.curl).c_str(), ratio(row.threads, row.curl).c_str());
    }
}

void printOperationsTable(const Table& t, const std::vector<OpRow>& rows) {
    if (rows.empty()) return;
    std::printf("\n## One session, one operation again and again (ms per operation)\n\n");
    std::printf("| server | mode | operation | %s | classic | curl | ftplib | ours x ftplib's time | "
                "ours x best's time |\n",
                t.ours());
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const OpRow& row : rows) {
        // The two last cells are multiples of a peer's time, so here, unlike in the throughput
        // tables, lower is better for us. The best peer is chosen again for each row.
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", xfr::test::serverName(row.server),
                    modeName(row.passive), row.what.c_str(), cellMs(row.ours).c_str(),
                    t.classic(cellMs(row.classic)).c_str(), cellMs(row.curl).c_str(), cellMs(row.ftplib).c_str(),
                    timeRatio(row.ours, row.ftplib).c_str(),
                    timeRatio(row.ours, fastest(row.curl, row.ftplib)).c_str());
    }
}

void printFanoutTable(const Options& o, const Table& t, const std::vector<FanoutRow>& rows) {
    if (rows.empty()) return;
    std::printf("\n## One thread, AUTO_CALL off: 1 KiB uploads over 1 and %d channels (seconds)\n\n", o.fanout);
    std::printf("| server | mode | files | 1 channel | %d channels | speed-up | classic: files | 1 channel | "
                "%d channels | speed-up |\n",
                o.fanout, o.fanout);
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const FanoutRow& row : rows) {
        // The classic runs can have their own number of files, so that count gets a column, and it
        // is shown only if the classic run took place.
        const bool classicRun = row.oneClassic.measured;
        std::printf("| %s | %s | %llu | %s | %s | %s | %s | %s | %s | %s |\n", xfr::test::serverName(row.server),
                    modeName(row.passive), static_cast<unsigned long long>(row.one.ops), cellSeconds(row.one).c_str(),
                    cellSeconds(row.many).c_str(), timeRatio(row.one, row.many).c_str(),
                    t.classic(classicRun ? std::to_string(row.oneClassic.ops) : "-").c_str(),
                    t.classic(cellSeconds(row.oneClassic)).c_str(), t.classic(cellSeconds(row.manyClassic)).c_str(),
                    t.classic(timeRatio(row.oneClassic, row.manyClassic)).c_str());
    }
}

void printSlowTable(const Table& t, const std::vector<SlowRow>& rows) {
    if (rows.empty()) return;
    std::printf("\n## A server slow to answer: NOOP answered after %d ms (CPU of the waiting thread)\n\n",
                kSlowReplyMs);
    std::printf("| loop | timing | wall s | CPU ms |\n|---|---|---|---|\n");
    for (const SlowRow& row : rows) {
        // An unmeasured row is printed as classic without a look at its timing, so only the
        // classic row of a loop may arrive here unmeasured.
        if (!row.figure.measured) {
            std::printf("| %s | classic | n/a | n/a |\n", row.loop.c_str());
        } else if (!row.figure.ok) {
            std::printf("| %s | %s | FAIL | FAIL |\n", row.loop.c_str(), t.timing(row.timing));
        } else {
            // The CPU time is held in seconds and shown in milliseconds, the unit slowWaitTarget
            // judges it in.
            std::printf("| %s | %s | %.2f | %.1f |\n", row.loop.c_str(), t.timing(row.timing), row.figure.seconds,
                        row.figure.cpu * 1000);
        }
    }
}

void printAllocationTable(const Table& t, const std::vector<AllocRow>& rows) {
    if (rows.empty()) return;
    std::printf("\n## Heap allocations between xfrAttach and xfrRelease\n\n");
    std::printf("| timing | library calls | allocations | frees | first sizes asked for |\n|---|---|---|---|---|\n");
    for (const AllocRow& row : rows) {
        // A negative call count marks a row that was not measured; allocationTarget and failures
        // go by the same mark.
        if (row.calls < 0) {
            std::printf("| classic | n/a | n/a | n/a | - |\n");
            continue;
        }
        std::string sizes;
        // The counter can run past the number of sizes that were kept, so the smaller of the two
        // ends the loop. With 3 allocations, 3 sizes are listed; with more than
        // kAllocationSizesKept, only the first ones are.
        for (unsigned long i = 0; i < std::min<unsigned long>(row.counts.allocations, kAllocationSizesKept); ++i) {
            sizes += (sizes.empty() ? "" : ", ") + std::to_string(row.counts.firstSizes[i]);
        }
        std::printf("| %s | %d%s | %lu | %lu | %s |\n", t.timing(row.timing), row.calls, row.ok ? "" : " (FAIL)",
                    row.counts.allocations, row.counts.frees, sizes.empty() ? "-" : sizes.c_str());
    }
}

void printLoopsTable(const Options& o, const std::vector<LoopRow>& rows) {
    if (rows.empty()) return;
    std::printf("\n## AUTO_CALL off: the driver loop's pause, %llu MiB per channel into the null device "
                "(MB/s over all)\n\n",
                static_cast<unsigned long long>(o.sizeMiB));
    std::printf("| channels on one thread | AUTO_CALL on | pause after every step | pause only when nothing "
                "moved | when idle / every step | when idle / AUTO_CALL on |\n|---|---|---|---|---|---|\n");
    for (const LoopRow& row : rows) {
        // Both ratios have the pause-when-idle loop on top, so a value above 1 speaks for it, and
        // one near 1 against AUTO_CALL means that driving by hand costs little.
        std::printf("| %d | %s | %s | %s | %s | %s |\n", row.channels, cellMbps(row.autoCall).c_str(),
                    cellMbps(row.everyStep).c_str(), cellMbps(row.whenIdle).c_str(),
                    ratio(row.whenIdle, row.everyStep).c_str(), ratio(row.whenIdle, row.autoCall).c_str());
    }
}

void printCallsTable(const Options& o, const Table& t, const std::vector<CallsRow>& rows) {
    if (rows.empty()) return;
    std::printf("\n## One session, %llu MiB: uploads plain and over TLS, a TLS download (MB/s; CPU s/GiB; system "
                "calls per MiB)\n\n",
                static_cast<unsigned long long>(o.sizeMiB));
    std::printf("| server | op | local | mode | block | TLS | %s | CPU | calls/MiB | curl | CPU | calls/MiB | "
                "ours/curl | CPU ours/curl | calls ours/curl |\n",
                t.ours());
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const CallsRow& row : rows) {
        const Key& k = row.key;
        // quotient sees only numbers, so the success of both runs is checked here, for the two
        // columns that use it. ratio makes this check on its own.
        const bool both = row.ours.ok && row.curl.ok;
        std::printf("| %s | %s | %s | %s | %u | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                    xfr::test::serverName(k.server), opName(k.op), localName(k.op, k.local), modeName(k.passive),
                    k.block, k.tls ? "yes" : "no", cellMbps(row.ours).c_str(), cellCpu(row.ours).c_str(),
                    cellCalls(row.ours).c_str(), cellMbps(row.curl).c_str(), cellCpu(row.curl).c_str(),
                    cellCalls(row.curl).c_str(), ratio(row.ours, row.curl).c_str(),
                    both ? quotient(row.ours.cpuPerGiB(), row.curl.cpuPerGiB()).c_str() : "-",
                    both ? quotient(row.ours.syscallsPerMiB(), row.curl.syscallsPerMiB()).c_str() : "-");
    }
}

void printStepsTable(const Options& o, const std::vector<StepsRow>& rows) {
    if (rows.empty()) return;
    // The channel count in the heading comes from the first row and stands for the whole table;
    // each row still prints its own. The test for empty above is what makes front() valid.
    std::printf("\n## One thread, AUTO_CALL off: %d small downloads with logins over %d channels, every call timed "
                "(median / p99 / max)\n\n",
                o.files, rows.front().channels);
    std::printf("| server | mode | files | channels | wall s | xfrDriver calls | calls that ran a state | all "
                "xfrDriver calls | calls that slept (9999) | starting calls | the longest step ran state |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const StepsRow& row : rows) {
        const StepTimes& st = row.times;
        // A copy, so that the sleeping calls can be added without changing the row. The starting
        // calls stay out of it and have their own column.
        std::vector<int64_t> all = st.stateCalls;
        all.insert(all.end(), st.sleepCalls.begin(), st.sleepCalls.end());
        // The last cell depends on the order of its tests: no call that ran a state gives "-", a
        // negative longestState means the longest one was the first of its operation, with no
        // state number to name, and otherwise the number itself is shown.
        std::printf("| %s | %s | %llu | %d | %s | %zu | %s | %s | %zu | %s | %s |\n",
                    xfr::test::serverName(row.server), modeName(row.passive),
                    static_cast<unsigned long long>(row.figure.ops), row.channels, cellSeconds(row.figure).c_str(),
                    all.size(), spreadCell(st.stateCalls).c_str(), spreadCell(all).c_str(), st.sleepCalls.size(),
                    spreadCell(st.startCalls).c_str(),
                    st.stateCalls.empty() ? "-"
                    : st.longestState < 0 ? "its operation's first"
                                          : std::to_string(st.longestState).c_str());
    }
}

// ---- the targets --------------------------------------------------------------------

struct TargetLine {
    // Both are finished texts, ready for the table; the judgement was already made on the
    // unrounded number.
    std::string target, measured;
    int met;  // 1 met, 0 not, -1 not measured
};

// Ours over a peer's throughput in one session: the lowest over the rows that apply.
template <typename Applies, typename PeerOf>
TargetLine throughputTarget(const char* target, const std::vector<LargeRow>& rows, Applies applies, PeerOf peerOf,
                            double goal) {
    // A start value no real ratio reaches. The lowest row decides because the goal has to hold in
    // each case: ratios of 1.20 and 0.95 against a goal of 1.0 give "lowest 0.95" and not met.
    double low = 1e300;
    std::string at;
    for (const LargeRow& row : rows) {
        const Figure& peer = peerOf(row);
        // Rows without two good figures are left out and do not count as missed; failures lists
        // what went wrong with them.
        if (!applies(row.key) || !row.ours.ok || !peer.ok || peer.mbps() <= 0) continue;
        const double r = row.ours.mbps() / peer.mbps();
        if (r < low) {
            low = r;
            at = rowName(row.key);
        }
    }
    // Still at the start value, so no row applied and the target is reported as not measured.
    if (low > 1e299) return {target, "-", -1};
    char text[200];
    std::snprintf(text, sizeof text, "lowest %.2f (%s)", low, at.c_str());
    // The full value is compared, not the printed one: 0.996 shows as "1.00" and still misses a
    // goal of 1.0.
    return {target, text, low >= goal ? 1 : 0};
}

// Ours' time per operation against ftplib's: the highest multiple.
TargetLine perOperationTarget(const char* target, const char* prefix, const std::vector<OpRow>& rows) {
    // Ratios of times are not negative, so -1 can stand for "no row yet".
    double high = -1;
    std::string at;
    for (const OpRow& row : rows) {
        // rfind with position 0 matches only at the start of the text, which makes it a prefix
        // test. The prefixes in printTargets must fit the wording of `what`; if that changes, no
        // row matches and the target quietly becomes "-".
        if (row.what.rfind(prefix, 0) != 0 || !row.ours.ok || !row.ftplib.ok || row.ftplib.msPerOp() <= 0) continue;
        const double r = row.ours.msPerOp() / row.ftplib.msPerOp();
        if (r > high) {
            high = r;
            at = std::string(xfr::test::serverName(row.server)) + " " + modeName(row.passive);
        }
    }
    if (high < 0) return {target, "-", -1};
    char text[200];
    std::snprintf(text, sizeof text, "highest %.2fx (%s)", high, at.c_str());
    // The limit is fixed here and repeated in words in the target texts that printTargets passes,
    // so the two have to be changed together.
    return {target, text, high <= 2.0 ? 1 : 0};
}

TargetLine oneThreadTarget(const std::vector<MultiRow>& rows) {
    const char* target = "32 channels on one thread >= 0.9x 32 threads";
    double low = 1e300;
    std::string at;
    for (const MultiRow& row : rows) {
        if (!row.driver.ok || !row.threads.ok) continue;
        // One driving thread against a thread per session, both from the same row: 900 MB/s
        // against 1000 MB/s gives 0.90, which is just enough.
        const double r = row.driver.mbps() / row.threads.mbps();
        if (r < low) {
            low = r;
            at = rowName(row.key);
        }
    }
    if (low > 1e299) return {target, "-", -1};
    char text[200];
    std::snprintf(text, sizeof text, "lowest %.2f (%s)", low, at.c_str());
    return {target, text, low >= 0.9 ? 1 : 0};
}

TargetLine fanoutTarget(const Options& o, const std::vector<FanoutRow>& rows) {
    double low = 1e300;
    std::string at;
    for (const FanoutRow& row : rows) {
        if (!row.one.ok || !row.many.ok || row.many.seconds <= 0) continue;
        // Divides whole wall times, where the table's speed-up divides times per operation; the
        // two agree as long as both runs upload the same number of files. 12 s against 2 s gives
        // "6.0x", which meets the goal of 5.
        const double r = row.one.seconds / row.many.seconds;
        if (r < low) {
            low = r;
            at = xfr::test::serverName(row.server);
        }
    }
    char text[200];
    std::snprintf(text, sizeof text, "%d small uploads, %d channels of one thread >= 5x faster than 1", o.files,
                  o.fanout);
    // Copied out at this point because the buffer is used again for the measured text below.
    const std::string target = text;
    if (low > 1e299) return {target, "-", -1};
    std::snprintf(text, sizeof text, "%.1fx (%s)", low, at.c_str());
    return {target, text, low >= 5 ? 1 : 0};
}

TargetLine cpuTarget(const std::vector<LargeRow>& rows) {
    const char* target = "CPU s/GiB <= curl's (one session)";
    double high = -1;
    std::string at;
    for (const LargeRow& row : rows) {
        // A curl run with no CPU time recorded cannot serve as a divisor, so its row is passed
        // over.
        if (!row.ours.ok || !row.curl.ok || row.curl.cpuPerGiB() <= 0) continue;
        const double r = row.ours.cpuPerGiB() / row.curl.cpuPerGiB();
        if (r > high) {
            high = r;
            at = rowName(row.key);
        }
    }
    if (high < 0) return {target, "-", -1};
    char text[200];
    std::snprintf(text, sizeof text, "highest %.2fx curl's (%s)", high, at.c_str());
    return {target, text, high <= 1.0 ? 1 : 0};
}

TargetLine allocationTarget(const std::vector<AllocRow>& rows) {
    unsigned long most = 0;
    // Tells a measured result of 0 allocations, which is the goal, from having no measured row at
    // all, as `most` is 0 in both cases.
    bool counted = false;
    for (const AllocRow& row : rows) {
        if (row.calls < 0) continue;  // not measured
        counted = true;
        most = std::max(most, row.counts.allocations);
    }
    return {"0 heap allocations after xfrAttach", counted ? std::to_string(most) : "-", counted ? (most == 0) : -1};
}

TargetLine slowWaitTarget(const std::vector<SlowRow>& rows) {
    double high = -1;
    for (const SlowRow& row : rows) {
        // Only the default timing is judged, and the worse of its loops decides. 0.0123 s of CPU
        // time becomes 12.3 ms, below the limit of 50.
        if (row.timing == Timing::Fast && row.figure.ok) high = std::max(high, row.figure.cpu * 1000);
    }
    char text[200];
    std::snprintf(text, sizeof text, "%.1f ms (the higher of the two loops)", high);
    return {"CPU of a 2 s wait for a reply < 50 ms", high < 0 ? "-" : text, high < 0 ? -1 : high < 50};
}

// The goals, each with the figure of this run that shows it (default timing).
void printTargets(const Options& o, const Results& r) {
    // The return type is spelled out because a lambda would otherwise return a copy of the whole
    // Figure for each row.
    auto curlOf = [](const LargeRow& row) -> const Figure& { return row.curl; };
    auto ftplibOf = [](const LargeRow& row) -> const Figure& { return row.ftplib; };
    const TargetLine lines[] = {
        throughputTarget("download >= 1.0x curl (file and null device)", r.large,
                         [](const Key& k) { return k.op == Op::Get; }, curlOf, 1.0),
        throughputTarget("upload, block 1024 >= 1.0x ftplib", r.large,
                         [](const Key& k) { return k.op == Op::Put && k.block == 1024; }, ftplibOf, 1.0),
        throughputTarget("upload, block 16384 >= 1.0x curl", r.large,
                         [](const Key& k) { return k.op == Op::Put && k.block == 16384; }, curlOf, 1.0),
        perOperationTarget("1 KiB get in one session <= 2x ftplib's time per file", "get 1 KiB", r.ops),
        perOperationTarget("1 KiB put in one session <= 2x ftplib's time per file", "put 1 KiB", r.ops),
        perOperationTarget("connect + login + QUIT <= 2x ftplib's time", "connect", r.ops),
        oneThreadTarget(r.multi),
        fanoutTarget(o, r.fanout),
        cpuTarget(r.large),
        allocationTarget(r.alloc),
        slowWaitTarget(r.slow)};
    std::printf("\n## Targets (default timing)\n\n| target | this run | met |\n|---|---|---|\n");
    for (const TargetLine& line : lines) {
        // Tests for below zero first, since -1 would otherwise count as true and print "yes".
        std::printf("| %s | %s | %s |\n", line.target.c_str(), line.measured.c_str(),
                    line.met < 0 ? "-" : line.met ? "yes" : "no");
    }
}

// ---- what went wrong ----------------------------------------------------------------

// The errors of the failed figures, table by table.
std::vector<std::string> failures(const Results& r) {
    std::vector<std::string> errors;
    // Takes pointers, so that a row's figures can be listed in braces without copying them. A
    // figure that was not measured adds no error, even though it is not ok.
    auto failed = [&](std::initializer_list<const Figure*> figures) {
        for (const Figure* f : figures) {
            if (f->measured && !f->ok) errors.push_back(f->error);
        }
    };
    for (const LargeRow& row : r.large) failed({&row.ours, &row.classic, &row.curl, &row.ftplib});
    for (const MultiRow& row : r.multi) {
        failed({&row.driver, &row.threads, &row.driverClassic, &row.threadsClassic, &row.curl, &row.ftplib});
    }
    for (const OpRow& row : r.ops) failed({&row.ours, &row.classic, &row.curl, &row.ftplib});
    for (const FanoutRow& row : r.fanout) failed({&row.one, &row.many, &row.oneClassic, &row.manyClassic});
    for (const SlowRow& row : r.slow) failed({&row.figure});
    for (const AllocRow& row : r.alloc) {
        // An allocation row has no Figure of its own, so it is judged by its call count and its
        // own ok flag.
        if (row.calls >= 0 && !row.ok) errors.push_back(row.error);
    }
    for (const LoopRow& row : r.loops) failed({&row.autoCall, &row.everyStep, &row.whenIdle});
    for (const CallsRow& row : r.calls) failed({&row.ours, &row.curl});
    for (const StepsRow& row : r.steps) failed({&row.figure});
    return errors;
}

void printSettings(const Options& o) {
    if (o.settings.empty()) return;
    std::printf("\nLibrary settings changed for our runs:");
    for (const auto& [code, value] : o.settings) std::printf(" %d=%d", code, value);
    std::printf("\n");
}

}  // namespace

void printProgress(const std::string& what, const std::vector<std::pair<const char*, const Figure*>>& figures) {
    std::fprintf(stderr, "  %-34s", what.c_str());
    for (const auto& [name, f] : figures) {
        if (!f->measured) continue;
        // Decides between ms and MB/s. More than one operation and at most kSmallFileSize bytes on
        // average means that the time per operation is what counts: 200 logins that move no data
        // show ms, while a single large transfer shows MB/s.
        const bool perOperation = f->ops > 1 && f->bytes <= f->ops * kSmallFileSize;
        if (!f->ok) std::fprintf(stderr, " %s FAIL", name);
        else if (perOperation) std::fprintf(stderr, " %s %.3f ms", name, f->msPerOp());
        else std::fprintf(stderr, " %s %.0f MB/s", name, f->mbps());
        // The single runs are listed only for throughput, and only if there are several, so that a
        // wide scatter is noticed while the benchmark is still going.
        if (f->runMbps.size() > 1 && !perOperation) {
            std::fprintf(stderr, " [");
            for (size_t i = 0; i < f->runMbps.size(); ++i) std::fprintf(stderr, "%s%.0f", i ? " " : "", f->runMbps[i]);
            std::fprintf(stderr, "]");
        }
    }
    std::fprintf(stderr, "\n");
}

void printSlowProgress(const SlowRow& row) {
    const Figure& f = row.figure;
    // The default timing gets an empty, padded label, which keeps the columns in line with the
    // classic rows.
    std::fprintf(stderr, "  slow server, %-30s %-7s %s %.1f ms CPU in %.2f s\n", row.loop.c_str(),
                 row.timing == Timing::Fast ? "" : "classic", f.ok ? "" : "FAIL", f.cpu * 1000, f.seconds);
}

void printStepsProgress(const std::string& what, const StepsRow& row) {
    const Figure& f = row.figure;
    // The percentile covers only the calls that ran a state; calls that slept are left out, as
    // their length is mostly waiting. Without such calls it reads "0 ns".
    std::fprintf(stderr, "  %-34s %s %.2f s, %zu calls that ran a state, the longest %s, p99 %s\n", what.c_str(),
                 f.ok ? "" : "FAIL", f.seconds, row.times.stateCalls.size(), cellDuration(row.times.longest).c_str(),
                 cellDuration(percentile(row.times.stateCalls, 0.99)).c_str());
}

void printAllocationProgress(const AllocRow& row) {
    std::fprintf(stderr, "  heap allocations after xfrAttach: %lu\n", row.counts.allocations);
}

void printReport(const Options& o, const RunFacts& run, const Results& results) {
    // Made once and passed on, so that the tables agree on how to label our runs and whether
    // classic cells read "n/a".
    const Table table(run);
    printHead(o, run);
    printLargeTable(o, table, results.large);
    printMultiTable(o, table, results.multi);
    printOperationsTable(table, results.ops);
    printFanoutTable(o, table, results.fanout);
    printSlowTable(table, results.slow);
    printAllocationTable(table, results.alloc);
    printLoopsTable(o, results.loops);
    printCallsTable(o, table, results.calls);
    printStepsTable(o, results.steps);
    printTargets(o, results);
    printSettings(o);
    // The blank line before each note, and before each failure below, makes it a Markdown
    // paragraph of its own. Failures come last, where they are easy to find after a long report.
    for (const std::string& note : results.notes) std::printf("\nNote: %s\n", note.c_str());
    for (const std::string& failure : failures(results)) std::printf("\nFAIL: %s\n", failure.c_str());
}

}  // namespace bench
