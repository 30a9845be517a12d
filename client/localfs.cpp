/*
 * Splits and joins local paths, tests whether they can be read or written, and makes directories,
 * shortens or removes files and handles their modification times. The functions that give a reason
 * return false and put a complete message into `why`; the others answer only with their result.
 * checkTreeDirectory and makeTreeDirectory walk the same list from treeDirectories and judge each
 * part with checkTreePart, so looking ahead and creating follow one rule on symbolic links. Checks
 * describe the file system at the moment of the call, which is why the creating functions look
 * again after mkdir.
 */
#include "localfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "status.h"

namespace xfrclient {

std::string LocalPath::full() const { return joinLocal(directory, name); }

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "x" gives "." and "x", "/x" gives "/" and "x", and "a/" gives "a" with an empty name. The root
// is a case of its own because the text before its slash is empty.
LocalPath splitLocal(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Undoes splitLocal: a "." directory is dropped, so "x" comes back as "x", and no second slash is
// put behind "/". An empty name gives the directory itself.
std::string joinLocal(const std::string& directory, const std::string& name) {
    if (name.empty()) return directory.empty() ? "." : directory;
    if (directory.empty() || directory == ".") return name;
    return directory + (directory.back() == '/' ? "" : "/") + name;
}

// stat follows links, so a link to a directory counts as one; isSymbolicLink uses lstat to see the
// link itself.
bool isDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isSymbolicLink(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A path of slashes only is reduced to "/", never to an empty string.
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool checkDirectory(const std::string& path, const char* verb, std::string& why) {
    struct stat info {};
    // Folds both ways of failing into one error number: stat's own, or ENOTDIR for something that
    // exists but is no directory.
    const int error = stat(path.c_str(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (error == 0) return true;
    why = std::string("cannot ") + verb + " " + path + ": " + systemError(error);
    return false;
}

bool checkWritable(const LocalPath& path, std::string& why) {
    if (!checkDirectory(path.directory, "write to", why)) return false;
    struct stat info {};
    const std::string file = path.full();
    // lstat has to come before the stat below, which would look through the link. It also catches
    // a link whose target is missing, which stat would report as a file not there yet.
    if (lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        why = "cannot write to " + file + ": it is a symbolic link, not written through";
        return false;
    }
    if (stat(file.c_str(), &info) == 0) {
        // A path with an empty name ends here too, since full() is then the directory.
        if (S_ISDIR(info.st_mode)) {
            why = "cannot write to " + file + ": " + systemError(EISDIR);
            return false;
        }
        if (access(file.c_str(), W_OK) != 0) {
            why = "cannot write to " + file + ": " + systemError(errno);
            return false;
        }
        return true;
    }
    // A file not there yet needs write and search permission on its directory, whereas an existing
    // one needs only its own write permission.
    if (access(path.directory.c_str(), W_OK | X_OK) != 0) {
        why = "cannot write to " + path.directory + ": " + systemError(errno);
        return false;
    }
    return true;
}

bool checkReadable(const std::string& path, uint64_t& size, std::string& why) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        why = "cannot read " + path + ": " + systemError(errno);
        return false;
    }
    // Tested before access, which would let a readable directory through.
    if (S_ISDIR(info.st_mode)) {
        why = "cannot read " + path + ": " + systemError(EISDIR);
        return false;
    }
    if (access(path.c_str(), R_OK) != 0) {
        why = "cannot read " + path + ": " + systemError(errno);
        return false;
    }
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool localSize(const std::string& path, uint64_t& size) {
    struct stat info {};
    // Only regular files have a size here; checkReadable also accepts pipes and devices, for which
    // st_size need not tell how much can be read.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool makeDirectories(const std::string& path, std::string& why) {
    if (path.empty() || isDirectory(path)) return true;
    // The search starts before the last character, so a trailing slash is not taken for the
    // separator: "a/b/" has the parent "a". A slash at position 0 is the root and ends the
    // recursion.
    const size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash), why)) return false;
    // EEXIST may mean that another process was quicker, or that a file has the name; the
    // isDirectory test below tells the two apart.
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        why = "cannot make the directory " + path + ": " + systemError(errno);
        return false;
    }
    if (!isDirectory(path)) {
        why = "cannot make the directory " + path + ": " + systemError(EEXIST);
        return false;
    }
    return true;
}

namespace {

// The directories from `top` down through each part of `below`, top first.
std::vector<std::string> treeDirectories(const std::string& top, const std::string& below) {
    // Trailing slashes must go: with one, lstat in checkTreePart would follow a link instead of
    // seeing it.
    std::vector<std::string> directories{withoutTrailingSlash(top)};
    size_t start = 0;
    while (start < below.size()) {
        size_t end = below.find('/', start);
        if (end == std::string::npos) end = below.size();
        // Empty parts are skipped: "out/" with "a//b" gives "out", "out/a" and "out/a/b".
        if (end > start) directories.push_back(joinLocal(directories.back(), below.substr(start, end - start)));
        start = end + 1;
    }
    return directories;
}

// One directory of a tree: a link is refused unless followed, something
// else than a directory is no place for files. `exists` tells whether it is there.
bool checkTreePart(const std::string& directory, bool followLinks, bool& exists, std::string& why) {
    struct stat info {};
    exists = lstat(directory.c_str(), &info) == 0;
    if (!exists) return true;
    if (S_ISLNK(info.st_mode)) {
        if (!followLinks) {
            why = "the local directory " + directory + " is a symbolic link (--follow-local-links writes through it)";
            return false;
        }
        // Refills `info` from the link's target, so the directory test below judges the target. A
        // link that leads nowhere fails here.
        if (stat(directory.c_str(), &info) != 0) {
            why = "cannot write to " + directory + ": " + systemError(errno);
            return false;
        }
    }
    if (!S_ISDIR(info.st_mode)) {
        why = "cannot write to " + directory + ": " + systemError(ENOTDIR);
        return false;
    }
    return true;
}

}  // namespace

bool checkTreeDirectory(const std::string& top, const std::string& below, bool followLinks, std::string& why) {
    // Makes nothing. True means only that no existing part is in the way.
    for (const std::string& directory : treeDirectories(top, below)) {
        bool exists = false;
        if (!checkTreePart(directory, followLinks, exists, why)) return false;
        if (!exists) return true;  // nothing below a missing one can be a link
    }
    return true;
}

bool makeTreeDirectory(const std::string& top, const std::string& below, bool followLinks, std::string& why) {
    const std::vector<std::string> directories = treeDirectories(top, below);
    for (size_t i = 0; i < directories.size(); ++i) {
        const std::string& directory = directories[i];
        bool exists = false;
        if (!checkTreePart(directory, followLinks, exists, why)) return false;
        if (exists) continue;
        // Above the tree the user's path is taken as it is, links and all.
        if (i == 0) {
            // Only the top may need missing parents made; each deeper directory has its parent
            // checked or made in the round before.
            if (!makeDirectories(directory, why)) return false;
        } else if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
            why = "cannot make the directory " + directory + ": " + systemError(errno);
            return false;
        }
        // Made by another at the same moment: checked as it is now.
        if (!checkTreePart(directory, followLinks, exists, why)) return false;
        if (!exists) {
            why = "cannot make the directory " + directory + ": " + systemError(ENOENT);
            return false;
        }
    }
    return true;
}

bool cutBack(const std::string& path, uint64_t size, std::string& why) {
    // O_NOFOLLOW makes open fail if the file itself is a link, and without O_CREAT a missing file
    // is an error. `size` should not exceed the current length, as ftruncate would then add zero
    // bytes.
    const int file = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool cut = file >= 0 && ftruncate(file, static_cast<off_t>(size)) == 0;
    // Saved at once, because close may change errno.
    const int error = errno;
    if (file >= 0) close(file);
    if (!cut) why = "cannot cut " + path + " back to " + std::to_string(size) + " bytes: " + systemError(error);
    return cut;
}

int64_t modificationTime(const std::string& path) {
    struct stat info {};
    // Follows links, unlike setModificationTime. -1 stands for failure.
    if (stat(path.c_str(), &info) != 0) return -1;
    return static_cast<int64_t>(info.st_mtime);
}

void setModificationTime(const std::string& path, int64_t seconds) {
    timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool removeNonDirectory(const std::string& path, std::string& why) {
    struct stat info {};
    // Nothing there counts as success. For a link, lstat and unlink both act on the link, so its
    // target stays.
    if (lstat(path.c_str(), &info) != 0) return true;
    if (S_ISDIR(info.st_mode)) {
        why = "cannot write to " + path + ": " + systemError(EISDIR);
        return false;
    }
    // ENOENT means that someone else removed it since the lstat, which is the result wanted.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        why = "cannot remove " + path + ": " + systemError(errno);
        return false;
    }
    return true;
}

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace xfrclient
