#include "mirror.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "listing_parser.h"
#include "localfs.h"
#include "remote_session.h"
#include "status.h"
#include "terminal.h"
#include "transfer_batch.h"
#include "url.h"
#include "xfr32.h"

namespace xfrclient {
namespace {

constexpr int kDepthMax = 64;  // deeper is taken for a loop of links on the server

// A name the server can take: the library cuts names at CR and LF, and the
// client joins its name pairs with 0x1F.
bool sendableName(const std::string& name) {
    for (const char c : name) {
        if (c == '\r' || c == '\n' || c == '\x1f') return false;
    }
    return !name.empty() && name != "." && name != "..";
}

struct Plan {
    // To make, parents first: under localRoot (relative) for a download,
    // on the server (whole paths) for an upload.
    std::vector<std::string> directories;
    std::string localRoot;
    std::vector<Job> jobs;
    size_t upToDate = 0;
    int status = kExitDone;
    bool leftCurrent = false;  // channel 0 changed directory while planning
};

// A listing's entries, from MLSD where the session has it, else from LIST.
// Lines that are entries but for their size go to `unreadable`. False for
// a text that holds lines but none of the listing's form.
bool readEntries(const Session& session, const std::string& text, std::vector<ListingEntry>& entries,
                 std::vector<std::string>& unreadable) {
    if (session.machineListing()) {
        size_t readLines = 0;
        entries = parseMachineListing(text, unreadable, readLines);
        return readLines > 0 || text.find_first_not_of("\r\n") == std::string::npos;
    }
    entries = parseListing(text, nowSeconds(), unreadable);
    return !entries.empty() || !unreadable.empty() || text.empty();
}

// The server directory's entries: CWD there and MLSD (or LIST), so that
// names with blanks need no quoting. False when the directory cannot be
// entered. With `status`, a line that is an entry but for its size is named
// and makes that status 1: the file it stands for is not downloaded. (An
// upload only compares with the listing: such a line is no file it has.)
bool listRemote(Session& session, const std::string& directory, std::vector<ListingEntry>& entries,
                int32_t& failure, int* status) {
    entries.clear();
    failure = xfrSetServerDir(kMainChannel, directory.c_str());
    if (failure < 0) return false;
    std::string text;
    failure = session.list(session.machineListing() ? XFR_LIST_MACHINE : XFR_LIST_FULL, "", text);
    if (failure < 0) return false;
    std::vector<std::string> unreadable;
    readEntries(session, text, entries, unreadable);
    if (status == nullptr) return true;
    for (const std::string& line : unreadable) {
        std::fprintf(stderr, "xfr: mirror: %s\n", unreadableSizeWarning(line).c_str());
        keepFirst(*status, kExitFailed);
    }
    return true;
}

// The time a download gives its local file: MLSD's modify, else MDTM's
// answer (to the second), else the listing's own (to the minute or day).
int64_t downloadTime(Session& session, const std::string& path, const ListingEntry& entry) {
    if (entry.precision == 1) return entry.time;
    if (const std::optional<int64_t> exact = session.remoteTime(path)) return *exact;
    return entry.precision > 0 ? entry.time : -1;
}

// The name a download is written to until it is complete: NAME.part, or
// NAME.N.part where that is too long or names another entry of the same
// server directory (or another download's partial file there).
std::string partialNameFor(const std::string& name, std::set<std::string>& taken) {
    std::string candidate = name + ".part";
    for (size_t number = 1; candidate.size() > kNameMax || taken.count(candidate) > 0; ++number) {
        const std::string suffix = "." + std::to_string(number) + ".part";
        candidate = name.substr(0, std::min(name.size(), kNameMax - suffix.size())) + suffix;
    }
    taken.insert(candidate);
    return candidate;
}

void warnSkipped(const std::string& name, const std::string& where) {
    std::fprintf(stderr, "xfr: mirror: skipping the unsafe name '%s' in %s\n", escapeServerText(name).c_str(),
                 escapeServerText(where).c_str());
}

void planDownload(Session& session, const std::string& remoteRoot, const std::string& localRoot,
                  const MirrorOptions& options, Plan& plan) {
    const bool followLinks = session.settings().followLocalLinks;
    plan.localRoot = localRoot;
    plan.leftCurrent = true;  // each directory is listed from inside
    std::deque<std::pair<std::string, int>> pending{{"", 0}};
    std::vector<ListingEntry> entries;
    while (!pending.empty()) {
        const auto [relative, depth] = pending.front();
        pending.pop_front();
        const std::string remoteDirectory = joinPath(remoteRoot, relative);
        const std::string localDirectory = joinLocal(localRoot, relative);
        // A local directory that is a link (planted, or the user's) would
        // take the files out of the tree: left out, with all below it.
        if (std::string why; !checkTreeDirectory(localRoot, relative, followLinks, why)) {
            std::fprintf(stderr, "xfr: mirror: %s: left out\n", why.c_str());
            keepFirst(plan.status, kExitLocal);
            continue;
        }
        int32_t failure = 0;
        if (remoteDirectory.size() > kNameMax ||
            !listRemote(session, remoteDirectory, entries, failure, &plan.status)) {
            keepFirst(plan.status, failure < 0 ? reportFailure(kMainChannel, "mirror: " + remoteDirectory, failure)
                                               : kExitFailed);
            continue;
        }
        // Only directories that could be listed are made.
        plan.directories.push_back(relative);
        std::set<std::string> taken;  // the names of this directory, for the partial files' names
        for (const ListingEntry& entry : entries) taken.insert(entry.name);
        for (const ListingEntry& entry : entries) {
            if (!safeLocalName(entry.name)) {
                warnSkipped(entry.name, remoteDirectory);
                continue;
            }
            const std::string relativeName = joinLocal(relative, entry.name);
            if (entry.type == EntryType::Directory) {
                if (depth + 1 >= kDepthMax) {
                    std::fprintf(stderr, "xfr: mirror: %s is nested too deep, left out\n", relativeName.c_str());
                    continue;
                }
                pending.push_back({relativeName, depth + 1});
                continue;
            }
            if (entry.type != EntryType::File) continue;  // links and devices are not copied
            Job job;
            job.download = true;
            job.remote = joinPath(remoteDirectory, entry.name);
            job.local = {localDirectory, entry.name};
            job.size = static_cast<int64_t>(entry.size);
            job.label = relativeName;
            job.localTop = localRoot;
            job.localBelow = relative;
            job.partialName = partialNameFor(entry.name, taken);
            uint64_t size = 0;
            // A link is never up to date: the batch refuses it. Nor is a
            // file whose listing gives no time.
            if (options.onlyNewer && entry.precision > 0 && !isSymbolicLink(job.local.full()) &&
                localSize(job.local.full(), size) && size == entry.size &&
                modificationTime(job.local.full()) >= entry.time) {
                ++plan.upToDate;
                continue;
            }
            if (options.preserve && !options.dryRun) job.time = downloadTime(session, job.remote, entry);
            plan.jobs.push_back(std::move(job));
        }
    }
}

// A server directory's entries by name, listed without entering it (LIST
// with its path) unless its path holds blanks or wildcards, which some
// servers split or expand: that one is listed from inside. False when it
// cannot be listed, or the listing is of a form the client cannot read.
bool listByName(Session& session, const std::string& directory, std::map<std::string, ListingEntry>& entries,
                Plan& plan) {
    entries.clear();
    if (directory.size() > kNameMax) return false;
    std::string text;
    int32_t result = 0;
    const bool machine = session.machineListing();
    if (directory.find_first_of(" \t*?[") == std::string::npos) {
        result = session.list(machine ? XFR_LIST_MACHINE_ARG : XFR_LIST_FULL_ARG, directory, text);
    } else {
        plan.leftCurrent = true;
        result = xfrSetServerDir(kMainChannel, directory.c_str());
        if (result >= 0) result = session.list(machine ? XFR_LIST_MACHINE : XFR_LIST_FULL, "", text);
    }
    if (result < 0) return false;
    std::vector<std::string> unreadable;
    std::vector<ListingEntry> listed;
    if (!readEntries(session, text, listed, unreadable)) return false;
    for (const ListingEntry& entry : listed) entries[entry.name] = entry;
    return true;
}

// Whether `name` in the server directory `parent` is a directory, from the
// parent's listing (`listed` false: none could be read). Only where the
// listing cannot tell (a link, a dot name that servers leave out of
// listings, "..") is the directory entered to find out.
bool directoryThere(const std::string& parent, const std::string& name, bool listed,
                    const std::map<std::string, ListingEntry>& entries, Plan& plan) {
    const std::string path = joinPath(parent, name);
    if (path.size() > kNameMax) return false;
    if (listed) {
        const auto found = entries.find(name);
        if (found == entries.end() && name[0] != '.') return false;
        if (found != entries.end() && found->second.type != EntryType::Link) {
            return found->second.type == EntryType::Directory;
        }
    }
    plan.leftCurrent = true;
    return xfrSetServerDir(kMainChannel, path.c_str()) >= 0;
}

// Whether the upload's server root is there: its parent is listed once.
bool rootThere(Session& session, const std::string& remoteRoot, Plan& plan) {
    if (remoteRoot == "/") return true;
    const size_t slash = remoteRoot.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == remoteRoot.size()) {  // no parent to list
        plan.leftCurrent = true;
        return remoteRoot.size() <= kNameMax && xfrSetServerDir(kMainChannel, remoteRoot.c_str()) >= 0;
    }
    const std::string parent = slash == 0 ? "/" : remoteRoot.substr(0, slash);
    std::map<std::string, ListingEntry> entries;
    const bool listed = listByName(session, parent, entries, plan);
    return directoryThere(parent, remoteRoot.substr(slash + 1), listed, entries, plan);
}

// The server's side of an upload is learned from listings, never by
// entering each directory: the root's parent's listing tells whether the
// root is there, each directory's listing which of its directories are
// (and, for --only-newer, which files are up to date). Below a directory
// that is not there nothing is, and nothing is listed.
void planUpload(Session& session, const std::string& localRoot, const std::string& remoteRoot,
                const MirrorOptions& options, Plan& plan) {
    struct Pending {
        std::string relative;
        int depth;
        bool there;  // the server has this directory
    };
    struct Item {
        std::string name;
        bool directory;
        int64_t size;
        int64_t time;
    };
    std::deque<Pending> pending{{"", 0, rootThere(session, remoteRoot, plan)}};
    while (!pending.empty()) {
        const Pending current = pending.front();
        pending.pop_front();
        const std::string localDirectory = joinLocal(localRoot, current.relative);
        const std::string remoteDirectory = joinPath(remoteRoot, current.relative);
        DIR* directory = opendir(localDirectory.c_str());
        if (directory == nullptr) {
            keepFirst(plan.status, reportLocal("cannot read " + localDirectory + ": " + systemError(errno)));
            continue;
        }
        if (!current.there) plan.directories.push_back(remoteDirectory);
        std::vector<std::string> names;
        while (const dirent* entry = readdir(directory)) names.push_back(entry->d_name);
        closedir(directory);
        std::vector<Item> items;
        bool withDirectories = false;
        for (const std::string& name : names) {
            if (name == "." || name == "..") continue;
            struct stat info {};
            if (lstat(joinLocal(localDirectory, name).c_str(), &info) != 0) continue;
            if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;  // links, devices, pipes
            if (!sendableName(name)) {
                warnSkipped(name, localDirectory);
                continue;
            }
            const bool isDirectory = S_ISDIR(info.st_mode);
            if (isDirectory && current.depth + 1 >= kDepthMax) continue;
            withDirectories = withDirectories || isDirectory;
            items.push_back(
                {name, isDirectory, static_cast<int64_t>(info.st_size), static_cast<int64_t>(info.st_mtime)});
        }
        // What the server has there already, where something depends on it.
        std::map<std::string, ListingEntry> there;
        const bool listed = current.there && (options.onlyNewer || withDirectories) &&
                            listByName(session, remoteDirectory, there, plan);
        for (const Item& item : items) {
            const std::string relativeName = joinLocal(current.relative, item.name);
            if (item.directory) {
                pending.push_back({relativeName, current.depth + 1,
                                   current.there && directoryThere(remoteDirectory, item.name, listed, there, plan)});
                continue;
            }
            Job job;
            job.download = false;
            job.remote = joinPath(remoteDirectory, item.name);
            job.local = {localDirectory, item.name};
            job.size = item.size;
            job.time = item.time;
            job.label = relativeName;
            const auto found = there.find(item.name);
            // The listing's time against the local one, to the listing's
            // precision: the second for MLSD, the minute or day for LIST.
            if (options.onlyNewer && found != there.end() && found->second.type == EntryType::File &&
                found->second.precision > 0 && found->second.size == static_cast<uint64_t>(item.size) &&
                found->second.time >= item.time / found->second.precision * found->second.precision) {
                ++plan.upToDate;
                continue;
            }
            plan.jobs.push_back(std::move(job));
        }
    }
}

// The uploaded files get their local time on the server (MFMT), so that
// the next --only-newer finds them up to date to the second. The status of
// the first refusal; the others are tried all the same.
int setRemoteTimes(const std::vector<Job>& jobs, const std::vector<size_t>& completed) {
    int status = kExitDone;
    for (const size_t index : completed) {
        const Job& job = jobs[index];
        if (job.time < 0) continue;
        const std::string line = "MFMT " + formatStamp(job.time) + " " + job.remote;
        if (line.size() > kNameMax) {
            std::fprintf(stderr, "xfr: mirror: the time of %s is not set: its name is too long for MFMT\n",
                         escapeServerText(job.remote).c_str());
            keepFirst(status, kExitFailed);
            continue;
        }
        if (const int32_t result = xfrCommand(kMainChannel, line.c_str()); result < 0) {
            keepFirst(status, reportFailure(kMainChannel, "mirror: set the time of " + job.remote, result));
        }
    }
    return status;
}

void printPlan(const Plan& plan, bool reverse) {
    uint64_t bytes = 0;
    for (const std::string& directory : plan.directories) {
        const std::string path = reverse ? directory : joinLocal(plan.localRoot, directory);
        if (reverse || !isDirectory(path)) std::printf("mkdir %s\n", path.c_str());
    }
    for (const Job& job : plan.jobs) {
        bytes += job.size > 0 ? static_cast<uint64_t>(job.size) : 0;
        if (job.download) {
            std::printf("get %s -> %s (%lld bytes)\n", job.remote.c_str(), job.local.full().c_str(),
                        static_cast<long long>(job.size));
        } else {
            std::printf("put %s -> %s (%lld bytes)\n", job.local.full().c_str(), job.remote.c_str(),
                        static_cast<long long>(job.size));
        }
    }
    std::printf("dry run: %zu files, %llu bytes to transfer; %zu up to date\n", plan.jobs.size(),
                static_cast<unsigned long long>(bytes), plan.upToDate);
    std::fflush(stdout);
}

}  // namespace

int mirror(Session& session, const std::string& source, const std::optional<std::string>& target,
           const MirrorOptions& options) {
    // Paths on the server are made absolute from channel 0's directory, so
    // that every channel and every listing names the same files.
    std::string current;
    int status = kExitDone;
    if (!session.currentDirectory(current, status)) return status;

    Plan plan;
    std::string remoteRoot;
    if (!options.reverse) {
        const std::string remote = withoutTrailingSlash(session.remote(source));
        remoteRoot = !remote.empty() && remote[0] == '/' ? remote : joinPath(current, remote == "." ? "" : remote);
        std::string localRoot = target.value_or(baseName(remote));
        if (localRoot.empty() || remote == "." || remote == "/") localRoot = target.value_or(".");
        if (!options.dryRun) session.startLogins(options.parallel);
        planDownload(session, remoteRoot, withoutTrailingSlash(localRoot), options, plan);
    } else {
        const std::string localRoot = withoutTrailingSlash(source);
        if (!isDirectory(localRoot)) {
            return reportLocal("cannot read " + localRoot + ": " + systemError(ENOTDIR));
        }
        const std::string remote = withoutTrailingSlash(target ? session.remote(*target) : baseName(localRoot));
        remoteRoot = !remote.empty() && remote[0] == '/' ? remote : joinPath(current, remote == "." ? "" : remote);
        if (!options.dryRun) session.startLogins(options.parallel);
        planUpload(session, localRoot, remoteRoot, options, plan);
    }
    // The listings moved channel 0 about: back to where the user was.
    if (const int32_t back = plan.leftCurrent ? xfrSetServerDir(kMainChannel, current.c_str()) : 0; back < 0) {
        return reportFailure(kMainChannel, "cd " + current, back);
    }
    if (options.dryRun) {
        printPlan(plan, options.reverse);
        return plan.status;
    }
    if (plan.jobs.empty() && plan.upToDate > 0 && !session.settings().quiet) {
        std::printf("mirror: %zu files up to date, nothing to transfer\n", plan.upToDate);
        std::fflush(stdout);
    }

    for (const std::string& directory : plan.directories) {
        if (!options.reverse) {
            // Checked again as it is made: a link planted since the listing
            // is refused here, and the files below it by the batch.
            std::string why;
            if (!makeTreeDirectory(plan.localRoot, directory, session.settings().followLocalLinks, why)) {
                keepFirst(plan.status, reportLocal("mirror: " + why));
            }
        } else if (const int32_t made = xfrMakeServerDir(kMainChannel, directory.c_str()); made < 0) {
            keepFirst(plan.status, reportFailure(kMainChannel, "mkdir " + directory, made));
        }
    }
    std::vector<size_t> completed;
    const int batch = runBatch(session, plan.jobs, options.parallel, &completed);
    keepFirst(plan.status, batch);
    if (batch == kExitInterrupted) return batch;
    if (options.reverse && options.preserve && (session.features() & XFR_FEATURE_MFMT) != 0) {
        keepFirst(plan.status, setRemoteTimes(plan.jobs, completed));
    }
    return plan.status;
}

}  // namespace xfrclient
