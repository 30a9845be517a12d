// mirror: a server directory tree copied to a local one, or with -R a local
// tree to the server; directories are made as needed.
#pragma once

#include <optional>
#include <string>

namespace xfrclient {

class Session;

struct MirrorOptions {
    bool reverse = false;    // -R: local to server
    bool onlyNewer = false;  // skip files of the same size that are not newer than their copy
    bool dryRun = false;     // print what would be done, do nothing
    int parallel = 1;
    // Files get their source's modification time: a download from MLSD's
    // modify (or MDTM), an upload by MFMT where FEAT lists it.
    bool preserve = true;
};

// The exit status.
int mirror(Session& session, const std::string& source, const std::optional<std::string>& target,
           const MirrorOptions& options);

}  // namespace xfrclient
