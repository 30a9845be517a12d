#include "transfer_cases.h"

#include <cstdio>

namespace bench {

namespace {

// Adds the rows of one server, table by table, in the order they run.
class TableWriter {
public:
    TableWriter(const Options& o, bool timingSupported, std::vector<CaseRow>& rows)
        : o_(o), classicToo_(timingSupported && o.classic), timingSupported_(timingSupported), rows_(rows) {}

    void server(int turn, ServerKind kind) {
        const bool first = kind == o_.servers.front();
        if (o_.has(Case::Large) && o_.hasChan(Chan::One)) large(turn, kind);
        if (o_.has(Case::Files)) files(turn, kind);
        if (o_.has(Case::Login)) add(Case::Login, turn, {kind, Op::Get, Local::File, true, 1024, 1, o_.tls});
        if (o_.has(Case::Size)) add(Case::Size, turn, {kind, Op::Get, Local::File, true, 1024, 1, o_.tls});
        if (o_.has(Case::Multi)) multi(turn, kind);
        if (!o_.ours) return;  // the rest measure the library alone
        // --quick: the fan-out on the first server only, the others tell the same.
        if (o_.has(Case::Fanout) && (first || !o_.quick)) {
            for (bool passive : o_.passives) {
                add(Case::Fanout, turn, {kind, Op::Put, Local::File, passive, 1024, o_.fanout, o_.tls});
            }
        }
        // The same batch as the fan-out's, as downloads with logins, each call timed.
        if (o_.has(Case::Steps) && (first || !o_.quick)) {
            for (bool passive : o_.passives) {
                CaseRow& row = add(Case::Steps, turn, {kind, Op::Get, Local::File, passive, 1024, o_.fanout, o_.tls});
                row.classic = row.curl = row.ftplib = false;
            }
        }
        if (o_.has(Case::Loops) && first) {
            for (int channels : {1, o_.loopChannels}) {
                add(Case::Loops, turn, {kind, Op::Get, Local::Null, true, 1024, channels, o_.tls});
            }
        }
        // Listed under every server; only the first server that runs counts them.
        if (o_.has(Case::Alloc)) {
            for (Timing timing : {Timing::Fast, Timing::Classic}) {
                timed(Case::Alloc, turn, {kind, Op::Get, Local::File, true, 1024, 1, o_.tls}, timing, false);
            }
        }
    }

    // The first server again, plain and then requiring TLS (turns of their
    // own, after those of --servers): uploads at each block size and one
    // TLS download, ours beside curl.
    void calls(int firstTurn) {
        if (!o_.has(Case::Calls) || (!o_.ours && !o_.curl)) return;
        const ServerKind kind = o_.servers.front();
        const bool passive = o_.passives.front();
        for (bool tls : {false, true}) {
            const int turn = firstTurn + (tls ? 1 : 0);
            for (uint32_t block : o_.blocks) {
                CaseRow& row = add(Case::Calls, turn, {kind, Op::Put, Local::File, passive, block, 1, tls});
                row.classic = row.ftplib = false;
            }
            if (tls) {
                CaseRow& row = add(Case::Calls, turn, {kind, Op::Get, Local::File, passive, o_.blocks.back(), 1, tls});
                row.classic = row.ftplib = false;
            }
        }
    }

    // On the scripted server, after the real ones.
    void slow() {
        if (!o_.ours || !o_.has(Case::Slow)) return;
        for (Timing timing : {Timing::Fast, Timing::Classic}) {
            for (bool driverLoop : {false, true}) {
                // The scripted server: no real one, no turn of --servers.
                timed(Case::Slow, -1, {ServerKind::Vsftpd, Op::Get, Local::File, true, 1024, 1, false}, timing,
                      driverLoop);
            }
        }
    }

private:
    void large(int turn, ServerKind kind) {
        for (Op op : o_.ops) {
            for (Local local : o_.locals) {
                for (bool passive : o_.passives) {
                    for (uint32_t block : o_.blocks) {
                        add(Case::Large, turn, {kind, op, local, passive, block, 1, o_.tls});
                    }
                }
            }
        }
    }

    void files(int turn, ServerKind kind) {
        for (bool passive : o_.passives) {
            for (Op op : {Op::Get, Op::Put}) add(Case::Files, turn, {kind, op, Local::File, passive, 1024, 1, o_.tls});
        }
    }

    void multi(int turn, ServerKind kind) {
        const bool oneThread = o_.hasChan(Chan::Driver), threads = o_.hasChan(Chan::Threads);
        if (!oneThread && !threads) return;
        for (Op op : o_.ops) {
            for (Local local : o_.locals) {
                // --quick: into and from the null devices only, with the largest block.
                if (o_.quick && local != Local::Null) continue;
                for (bool passive : o_.passives) {
                    for (uint32_t block : o_.blocks) {
                        if (o_.quick && block != o_.blocks.back()) continue;
                        CaseRow& row = add(Case::Multi, turn, {kind, op, local, passive, block, o_.channels, o_.tls});
                        row.oneThread = oneThread;
                        row.threads = threads;
                    }
                }
            }
        }
    }

    // A row of one timing: classic where the library has it and it is
    // asked for, an "n/a" row where the library has no timing setting.
    void timed(Case kind, int turn, const Key& key, Timing timing, bool driverLoop) {
        if (timing == Timing::Classic && !classicToo_ && timingSupported_) return;
        CaseRow& row = add(kind, turn, key);
        row.ours = timing == Timing::Fast || classicToo_;
        row.classic = false;
        row.curl = row.ftplib = false;
        row.timing = timing;
        row.driverLoop = driverLoop;
    }

    CaseRow& add(Case kind, int turn, const Key& key) {
        CaseRow row{kind, turn, key};
        row.ours = o_.ours;
        row.classic = o_.ours && classicToo_;
        row.curl = o_.curl;
        row.ftplib = o_.ftplib && !key.tls;  // the ftplib peer speaks no TLS here
        rows_.push_back(row);
        return rows_.back();
    }

    const Options& o_;
    const bool classicToo_;
    const bool timingSupported_;
    std::vector<CaseRow>& rows_;
};

}  // namespace

std::vector<CaseRow> caseTable(const Options& o, bool timingSupported) {
    std::vector<CaseRow> rows;
    TableWriter table(o, timingSupported, rows);
    for (size_t turn = 0; turn < o.servers.size(); ++turn) table.server(static_cast<int>(turn), o.servers[turn]);
    table.calls(static_cast<int>(o.servers.size()));
    table.slow();
    return rows;
}

std::string progressLabel(const CaseRow& row, const Options& o) {
    const Key& k = row.key;
    char text[96];
    switch (row.kind) {
        case Case::Large:
            std::snprintf(text, sizeof text, "%s %s %s %u", opName(k.op), localName(k.op, k.local),
                          modeName(k.passive), k.block);
            return text;
        case Case::Multi:
            std::snprintf(text, sizeof text, "%d x %s %s %s %u", k.count, opName(k.op), localName(k.op, k.local),
                          modeName(k.passive), k.block);
            return text;
        case Case::Files:
            return std::string(opName(k.op)) + " 1 KiB file (" + std::to_string(o.files) + " in one session)";
        case Case::Login:
            return "connect + login + QUIT";
        case Case::Size:
            return "SIZE round trip";
        case Case::Fanout:
            std::snprintf(text, sizeof text, "%d uploads, 1 / %d channels", o.files, k.count);
            return text;
        case Case::Slow:
            return row.driverLoop ? "AUTO_CALL off, the driver loop" : "AUTO_CALL on";
        case Case::Alloc:
            return "heap allocations after xfrAttach";
        case Case::Loops:
            std::snprintf(text, sizeof text, "loops, %d channel(s)", k.count);
            return text;
        case Case::Calls:
            std::snprintf(text, sizeof text, "calls: %s %s %s %u%s", opName(k.op), localName(k.op, k.local),
                          modeName(k.passive), k.block, k.tls ? " TLS" : "");
            return text;
        case Case::Steps:
            std::snprintf(text, sizeof text, "%d downloads, %d channels, calls timed", o.files, k.count);
            return text;
    }
    return "";
}

std::string operationText(const CaseRow& row, const Options& o) {
    if (row.kind == Case::Size) return "SIZE round trip (" + std::to_string(o.sizes) + " in one session)";
    return progressLabel(row, o);
}

}  // namespace bench
