// Batches of transfers (mget, mput, mirror) over one to 32 channels driven
// from one loop: each channel takes the next file when its last one has
// ended, and one progress line shows the whole batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "localfs.h"

namespace xfrclient {

class Session;

struct Job {
    bool download = true;
    std::string remote;   // the server's name, as channel 0's directory sees it
    LocalPath local;
    int64_t size = -1;    // -1: unknown
    // The modification time, seconds since 1970: a download's to give the
    // local file, an upload's to give the server's (by its caller); -1: none.
    int64_t time = -1;
    std::string label;    // how messages name the file
    // A download's local tree (mget's directory, mirror's target):
    // local.directory is localTop, or localBelow under it. Before the file
    // is written, each of these directories must be a real one, not a
    // symbolic link (unless --follow-local-links). Empty: no tree.
    std::string localTop;
    std::string localBelow;
    // Where a download is written until it is complete, then renamed to
    // local.name: a name in the same directory that the batch chose, made
    // new for this transfer. Empty: straight to local.name.
    std::string partialName;
};

// Runs the jobs in order over up to `channels` channels. A file that fails
// does not stop the others; the exit status is that of the first failure.
// No download writes through a symbolic link: the library refuses to open
// one (XFR_SET_LOCAL_NO_FOLLOW on every channel of the batch).
// With `completed`, the indices of the jobs that ended well, in the order
// they ended.
int runBatch(Session& session, const std::vector<Job>& jobs, int32_t channels,
             std::vector<size_t>* completed = nullptr);

}  // namespace xfrclient
