#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>

#include "platform/native.h"

namespace xfr::platform::native {

namespace {

// Copies the entry into out; isDirectory follows symbolic links, as the
// search on other systems reports the target.
void describe(DIR* dir, const dirent& entry, FindData& out) {
    const size_t length = strnlen(entry.d_name, sizeof(out.name) - 1);
    memcpy(out.name, entry.d_name, length);
    out.name[length] = '\0';
    if (entry.d_type == DT_DIR) {
        out.isDirectory = true;
    } else if (entry.d_type == DT_UNKNOWN || entry.d_type == DT_LNK) {
        struct stat info {};
        out.isDirectory = fstatat(dirfd(dir), entry.d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
    } else {
        out.isDirectory = false;
    }
}

bool readEntry(DIR* dir, FindData& out) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) return false;
    describe(dir, *entry, out);
    return true;
}

// The directory part of "directory/*.*" or "directory/*"; false for any
// other pattern.
bool directoryOf(const char* pattern, char* directory, size_t size) {
    const size_t length = strlen(pattern);
    size_t cut;
    if (length >= 3 && strcmp(pattern + length - 3, "*.*") == 0) {
        cut = length - 3;
    } else if (length >= 1 && pattern[length - 1] == '*') {
        cut = length - 1;
    } else {
        return false;
    }
    if (cut > 0 && pattern[cut - 1] != '/') return false;  // "name*" is a real pattern
    if (cut == 0) {
        directory[0] = '.';
        directory[1] = '\0';
        return true;
    }
    if (cut >= size) return false;
    memcpy(directory, pattern, cut);
    directory[cut] = '\0';
    return true;
}

}  // namespace

// The handle is the DIR* itself.
FindHandle findFirst(const char* pattern, FindData& out) {
    if (pattern == nullptr) return 0;
    char directory[PATH_MAX];
    if (!directoryOf(pattern, directory, sizeof(directory))) return 0;
    DIR* dir = opendir(directory);
    if (dir == nullptr) return 0;
    if (!readEntry(dir, out)) {
        closedir(dir);
        return 0;
    }
    return reinterpret_cast<FindHandle>(dir);
}

bool findNext(FindHandle search, FindData& out) {
    if (search == 0) return false;
    return readEntry(reinterpret_cast<DIR*>(search), out);
}

void findClose(FindHandle search) {
    if (search != 0) closedir(reinterpret_cast<DIR*>(search));
}

}  // namespace xfr::platform::native
