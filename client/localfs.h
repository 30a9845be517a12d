// Local paths and the checks made before a transfer, so that a local
// problem is named with the system's reason ("cannot write to DIR:
// permission denied") instead of a library code.
#pragma once

#include <cstdint>
#include <string>

namespace xfrclient {

// Local names go to the library as a directory (xfrSetLocalDir) and a name
// within it.
struct LocalPath {
    std::string directory;
    std::string name;
    std::string full() const;
};

std::string baseName(const std::string& path);
LocalPath splitLocal(const std::string& path);
std::string joinLocal(const std::string& directory, const std::string& name);
bool isDirectory(const std::string& path);
// The name itself is a symbolic link (not followed).
bool isSymbolicLink(const std::string& path);
// The path without the slashes at its end ("/" stays): a name with them
// would be taken through a link.
std::string withoutTrailingSlash(std::string path);

// An existing directory; false with "cannot VERB PATH: REASON".
bool checkDirectory(const std::string& path, const char* verb, std::string& why);
// A file may be created (or overwritten) there. False with the message;
// a name that is a symbolic link is refused, as downloads never write
// through one.
bool checkWritable(const LocalPath& path, std::string& why);
// The directory `top` and each directory of `below` under it (a relative
// path, "" for none) are real directories, not symbolic links, unless
// `followLinks`. Names that do not exist yet pass. False with "the local
// directory D is a symbolic link (--follow-local-links ...)", or why it is
// no directory.
bool checkTreeDirectory(const std::string& top, const std::string& below, bool followLinks, std::string& why);
// `top` with its parents as needed, then each directory of `below` under it,
// each checked as checkTreeDirectory does before anything is made in it.
bool makeTreeDirectory(const std::string& top, const std::string& below, bool followLinks, std::string& why);
// A plain file that can be read; its size.
bool checkReadable(const std::string& path, uint64_t& size, std::string& why);
// The size of an existing file; false when there is none.
bool localSize(const std::string& path, uint64_t& size);
// The directory and its parents as needed.
bool makeDirectories(const std::string& path, std::string& why);
// Cuts the plain file (never a link's target) back to `size` bytes. False
// with "cannot cut PATH back to N bytes: REASON".
bool cutBack(const std::string& path, uint64_t size, std::string& why);
// The modification time in seconds since 1970; -1 when unknown.
int64_t modificationTime(const std::string& path);
// The file's own time, never a link's target.
void setModificationTime(const std::string& path, int64_t seconds);
// Removes `path` unless it is a directory; a symbolic link is removed
// itself, never its target. True when nothing is left there.
bool removeNonDirectory(const std::string& path, std::string& why);
int64_t nowSeconds();

}  // namespace xfrclient
