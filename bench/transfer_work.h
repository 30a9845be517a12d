// The files of a run: the random sources in a temporary work directory, their
// links in each server's root, the names every client uses for what it moves,
// and the byte comparison of what arrived. Shared by ours and the peers, so
// that all of them move the same bytes under the same names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "transfer_cases.h"

namespace bench {

using xfr::test::RealServer;

class WorkFiles {
public:
    explicit WorkFiles(const Options& o) : o_(o) {}

    // The work directory and the sources in it.
    bool create();
    void remove();
    // The sources as hard links (or copies) in the server's root, and one
    // null device node per session there; a missing device is a note.
    bool place(RealServer& server, std::string& why, std::vector<std::string>& notes) const;

    const std::string& dir() const { return dir_; }
    uint64_t fullSize() const { return o_.sizeMiB << 20; }
    uint64_t partSize() const { return fullSize() / static_cast<uint64_t>(o_.channels); }
    uint64_t sizeFor(int count) const { return count == 1 ? fullSize() : partSize(); }
    std::string sourceFor(int count) const { return dir_ + "/" + (count == 1 ? "src.bin" : "part.bin"); }
    std::string smallSource() const { return dir_ + "/kib.bin"; }
    static std::string serverSourceFor(int count) { return count == 1 ? "big.bin" : "part.bin"; }
    static std::string downName(int n) { return "down-" + std::to_string(n) + ".bin"; }
    static std::string upName(int n) { return "up-" + std::to_string(n) + ".bin"; }
    // One null device per session: vsftpd locks the file an upload writes,
    // so sessions sharing one would take turns.
    static std::string nullName(int n) { return "null-" + std::to_string(n); }
    static std::string numbered(const char* stem, int k);  // "small-007.bin"
    // The server's name of session n's file in a transfer of `key`.
    static std::string remoteName(const Key& key, int n);

    // The bytes that arrived are the source's; the copies are removed either way.
    bool verify(const RealServer& server, const Key& key, Figure& f) const;
    bool verifySmallFiles(const std::vector<std::string>& paths, Figure& f) const;

private:
    const Options& o_;
    std::string dir_;
};

}  // namespace bench
