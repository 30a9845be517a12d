// The peers the library is measured beside: curl (one process per session,
// 32 processes for 32 sessions) and Python's ftplib (bench/ftplib_peer.py,
// one thread per session), how each is run and what of its run is timed.
#pragma once

#include <string>
#include <vector>

#include "bench_support.h"
#include "transfer_work.h"

namespace bench {

class Peers {
public:
    Peers(Options& o, const WorkFiles& work) : o_(o), work_(work) {}

    // Turns off in `o` the peers that cannot run here, each with a note.
    void checkInstalled(bool tls, std::vector<std::string>& notes);

    // A large transfer as `key.count` sessions at once.
    Figure curl(const RealServer& server, const Key& key) const;
    Figure ftplib(const RealServer& server, const Key& key) const;
    // The small files one after the other in one session.
    Figure curlFiles(const RealServer& server, const Key& key) const;
    Figure ftplibFiles(const RealServer& server, const Key& key) const;
    // Connect + login (+ QUIT), and SIZE round trips.
    Figure curlLogins(const RealServer& server, const Key& key) const;
    Figure ftplibLogins(const RealServer& server) const;
    Figure curlSizes(const RealServer& server, const Key& key) const;
    Figure ftplibSizes(const RealServer& server) const;

private:
    Figure ftplibRun(const RealServer& server, const char* op, bool passive, int repeat, const std::string& remote,
                     const std::string& local, uint64_t bytesEach) const;
    std::vector<std::string> curlBase(const RealServer& server, bool tls) const;
    std::vector<std::string> curlMode(const RealServer& server, const Key& key) const;
    static std::string url(const RealServer& server, const std::string& name);

    Options& o_;
    const WorkFiles& work_;
    std::string curlPath_;
};

}  // namespace bench
