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

// An existing directory; false with "cannot VERB PATH: REASON".
bool checkDirectory(const std::string& path, const char* verb, std::string& why);
// A file may be created (or overwritten) there. False with the message.
bool checkWritable(const LocalPath& path, std::string& why);
// A plain file that can be read; its size.
bool checkReadable(const std::string& path, uint64_t& size, std::string& why);
// The size of an existing file; false when there is none.
bool localSize(const std::string& path, uint64_t& size);
// The directory and its parents as needed.
bool makeDirectories(const std::string& path, std::string& why);
// The modification time in seconds since 1970; -1 when unknown.
int64_t modificationTime(const std::string& path);
void setModificationTime(const std::string& path, int64_t seconds);
int64_t nowSeconds();

}  // namespace xfrclient
