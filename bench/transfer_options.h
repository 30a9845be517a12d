// What the transfer benchmark is asked to measure: its command line, and the
// names the tables give an operation, a local side and a data connection.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/real_servers.h"

namespace bench {

using xfr::test::ServerKind;

constexpr int kMaxChannels = 32;

enum class Op { Get, Put };
enum class Local { File, Null };  // get: the local file; put: the server's file
enum class Chan { One, Driver, Threads };
// The library's two timings: the default one, whose pauses end when their
// reason is gone, and classic timing, every pause its full length.
enum class Timing { Fast, Classic };
enum class Case { Large, Multi, Files, Login, Size, Fanout, Slow, Alloc, Loops, Calls, Steps };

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
    std::vector<Case> cases = {Case::Large, Case::Multi, Case::Files, Case::Login, Case::Size,  Case::Fanout,
                               Case::Slow,  Case::Alloc, Case::Loops, Case::Calls, Case::Steps};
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

    bool has(Case c) const;
    bool hasChan(Chan c) const;
};

// Ends the program with the usage text (status 2) on a bad command line.
Options parseOptions(int argc, char** argv);

const char* opName(Op op);
const char* localName(Op op, Local local);  // file, null, srvnull
const char* modeName(bool passive);         // pasv, active

}  // namespace bench
