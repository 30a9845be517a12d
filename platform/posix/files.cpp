// 64-bit offsets even in a 32-bit build.
#define _FILE_OFFSET_BITS 64

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/native.h"
#include "platform/posix/descriptor.h"

namespace xfr::platform::native {

static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits");

namespace {

constexpr mode_t kNewFileMode = 0644;

FileHandle openFile(const char* path, int flags) {
    if (path == nullptr || path[0] == '\0') return -1;
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, kNewFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    return posix::keepOffZero(fd);
}

}  // namespace

uint32_t currentDirectory(char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return 0;
    if (getcwd(buffer, size) == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    return static_cast<uint32_t>(strlen(buffer));
}

// Attributes (hidden, read-only) have no meaning for a POSIX file name.
FileHandle fileCreate(const char* path, int attributes) {
    int flags = O_RDWR | O_CREAT;
    if ((attributes & kCreateKeepContents) == 0) flags |= O_TRUNC;
    if ((attributes & kCreateExclusive) != 0) flags |= O_EXCL;
    if ((attributes & kCreateNoFollow) != 0) flags |= O_NOFOLLOW;
    return openFile(path, flags);
}

// Sharing bits are advisory and not enforced here.
FileHandle fileOpen(const char* path, int mode) {
    int access;
    switch (mode & 3) {
        case kOpenRead: access = O_RDONLY; break;
        case kOpenWrite: access = O_WRONLY; break;
        case kOpenReadWrite: access = O_RDWR; break;
        default: return -1;
    }
    if ((mode & kOpenNoFollow) != 0) access |= O_NOFOLLOW;
    return openFile(path, access);
}

int32_t fileRead(FileHandle file, void* buffer, uint32_t count) {
    if (file <= 0) return -1;
    // The result must fit the signed count.
    const size_t want = count > INT32_MAX ? INT32_MAX : count;
    ssize_t got;
    do {
        got = read(file, buffer, want);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<int32_t>(got);
}

int32_t fileWrite(FileHandle file, const void* buffer, uint32_t count) {
    if (file <= 0 || count > INT32_MAX) return -1;
    // A short write (disk nearly full, a signal) is continued; the caller
    // sees all bytes written or a failure.
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t put = write(file, bytes + done, count - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (put == 0) return -1;
        done += static_cast<size_t>(put);
    }
    return static_cast<int32_t>(done);
}

int64_t fileSeek(FileHandle file, int64_t offset, int origin) {
    if (file <= 0) return -1;
    int whence;
    switch (origin) {
        case kSeekSet: whence = SEEK_SET; break;
        case kSeekCurrent: whence = SEEK_CUR; break;
        case kSeekEnd: whence = SEEK_END; break;
        default: return -1;
    }
    const off_t position = lseek(file, static_cast<off_t>(offset), whence);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

int32_t fileSetEnd(FileHandle file) {
    if (file <= 0) return -1;
    struct stat status;
    if (fstat(file, &status) != 0) return -1;
    if (!S_ISREG(status.st_mode)) return 0;  // a device or a pipe has no end to cut
    const off_t position = lseek(file, 0, SEEK_CUR);
    if (position < 0) return -1;
    int result;
    do {
        result = ftruncate(file, position);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : -1;
}

int32_t fileClose(FileHandle file) {
    if (file <= 0) return -1;
    // On Linux the descriptor is released even when close reports EINTR.
    if (close(file) != 0 && errno != EINTR) return -1;
    return 0;
}

bool fileDelete(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    return unlink(path) == 0;
}

}  // namespace xfr::platform::native
