/*
 * Prepares the files that a benchmark run moves and checks what arrived. create() makes the work
 * directory with its three random sources and must succeed before place(), which puts them under
 * their server names in one server's root. After a transfer, verify() or verifySmallFiles()
 * compares the copies with their source, records the first mismatch in the Figure and deletes the
 * copies. dir_ stays empty until the directory exists, and remove() relies on that.
 */
#include "transfer_work.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace bench {

namespace fs = std::filesystem;

bool WorkFiles::create() {
    // mkdtemp writes the final name over the X's, so the pattern has to be a mutable string of its
    // own.
    std::string pattern = o_.workParent + "/xfr-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "transfer_bench: mkdtemp in %s: %s\n", o_.workParent.c_str(), std::strerror(errno));
        return false;
    }
    dir_ = pattern;
    // mkdtemp creates the directory with mode 0700; 0755 lets processes of other users reach the
    // sources.
    chmod(dir_.c_str(), 0755);
    std::fprintf(stderr, "work directory %s: writing %llu MiB of random bytes\n", dir_.c_str(),
                 static_cast<unsigned long long>(o_.sizeMiB));
    if (!writeRandomFile(dir_ + "/src.bin", fullSize()) || !writeRandomFile(dir_ + "/part.bin", partSize()) ||
        !writeRandomFile(smallSource(), kSmallFileSize)) {
        std::fprintf(stderr, "transfer_bench: cannot write the source files in %s\n", dir_.c_str());
        return false;
    }
    // A hard link shares its source's inode, so these modes also hold for the names place() links
    // into a server's root.
    for (const char* name : {"src.bin", "part.bin", "kib.bin"}) chmod((dir_ + "/" + name).c_str(), 0644);
    return true;
}

void WorkFiles::remove() {
    if (dir_.empty()) return;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

// Hard links keep the roots on the same file system free of second copies;
// "null-N" are null device nodes, the server side's /dev/null for uploads.
bool WorkFiles::place(RealServer& server, std::string& why, std::vector<std::string>& notes) const {
    std::vector<std::pair<std::string, std::string>> links = {
        {"src.bin", "big.bin"}, {"part.bin", "part.bin"}, {"kib.bin", "kib.bin"}};
    for (int k = 0; k < o_.files; ++k) links.emplace_back("kib.bin", numbered("small", k));
    for (const auto& [from, to] : links) {
        const std::string target = server.path(to);
        if (link((dir_ + "/" + from).c_str(), target.c_str()) != 0) {
            std::error_code error;  // another file system: a copy then
            fs::copy_file(dir_ + "/" + from, target, fs::copy_options::overwrite_existing, error);
            if (error) {
                why = "cannot place " + target + ": " + error.message();
                return false;
            }
            chmod(target.c_str(), 0644);
        }
    }
    for (int n = 0; n < o_.channels; ++n) {
        const std::string device = server.path(nullName(n));
        if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
            // The first failure ends the loop, so a server gets one note rather than one per
            // channel, and place() still succeeds.
            notes.push_back(std::string(server.name()) + ": no null device in its root (" + std::strerror(errno) +
                            "): srvnull uploads fail");
            break;
        }
        // The umask cuts the mode given to mknod, so it is set again here.
        chmod(device.c_str(), 0666);
    }
    return true;
}

std::string WorkFiles::numbered(const char* stem, int k) {
    char text[64];
    std::snprintf(text, sizeof text, "%s-%03d.bin", stem, k);
    return text;
}

std::string WorkFiles::remoteName(const Key& key, int n) {
    if (key.op == Op::Get) return serverSourceFor(key.count);
    return key.local == Local::Null ? nullName(n) : upName(n);
}

bool WorkFiles::verify(const RealServer& server, const Key& key, Figure& f) const {
    for (int n = 0; n < key.count; ++n) {
        std::string copy;
        if (key.op == Op::Get && key.local == Local::File) copy = dir_ + "/" + downName(n);
        if (key.op == Op::Put && key.local == Local::File) copy = server.path(upName(n));
        if (copy.empty()) continue;
        std::string why;
        // After a failure the comparison is skipped but the removal is not: if copy 1 of 4
        // differs, copies 2 and 3 are deleted unread and f.error keeps the first reason.
        if (f.ok && o_.verify && !sameBytes(copy, sourceFor(key.count), sizeFor(key.count), why)) {
            f.ok = false;
            f.error = why;
        }
        removeFile(copy);
    }
    return f.ok;
}

bool WorkFiles::verifySmallFiles(const std::vector<std::string>& paths, Figure& f) const {
    for (const std::string& path : paths) {
        std::string why;
        if (f.ok && o_.verify && !sameBytes(path, smallSource(), kSmallFileSize, why)) {
            f.ok = false;
            f.error = why;
        }
        removeFile(path);
    }
    return f.ok;
}

}  // namespace bench
