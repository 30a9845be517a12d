// The case table: one row for each line of the report's tables, in the order
// they are measured and printed. A row says what is transferred (operation,
// local side, sessions at once), on which server, with which block size,
// plain or over TLS, and who is measured (ours in either timing, curl,
// ftplib). transfer_bench.cpp runs the table in one loop.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "transfer_options.h"

namespace bench {

constexpr uint64_t kSmallFileSize = 1024;  // the files of the per-file cases
constexpr int kSlowReplyMs = 2000;         // the slow server's pause before its reply

// What is transferred, and where.
struct Key {
    ServerKind server;
    Op op;
    Local local;
    bool passive;
    uint32_t block;
    int count;  // sessions (or channels) at once
    bool tls;   // the server requires FTP over TLS
    bool operator<(const Key& o) const {
        return std::tie(server, op, local, passive, block, count, tls) <
               std::tie(o.server, o.op, o.local, o.passive, o.block, o.count, o.tls);
    }
};

struct CaseRow {
    Case kind;
    int serverTurn;  // its server's place in --servers: the rows of one turn share one running server
    Key key;         // large, multi: all of it; files: op and mode; fanout, loops: mode and channels
    // Who is measured. `classic` is ours in classic timing beside the default.
    bool ours = false, classic = false, curl = false, ftplib = false;
    // multi: the channels driven by one thread with AUTO_CALL off, and on
    // threads of their own.
    bool oneThread = false, threads = false;
    Timing timing = Timing::Fast;  // slow, alloc: the timing of the row (not `ours`: an "n/a" row)
    bool driverLoop = false;       // slow: the driver loop, else the library's own (AUTO_CALL on)
};

// `curl` and `ftplib` in `o` say which peers are there (prepared first);
// classic rows need `timingSupported` (the library takes setting 600).
std::vector<CaseRow> caseTable(const Options& o, bool timingSupported);

// The text a row goes by on the progress lines ("get file pasv 1024").
std::string progressLabel(const CaseRow& row, const Options& o);
// The operation column of the per-operation table ("connect + login + QUIT").
std::string operationText(const CaseRow& row, const Options& o);

}  // namespace bench
