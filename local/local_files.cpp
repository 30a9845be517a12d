// The channel's local directory: reading and setting it, listing its plain
// files and measuring one of them.
#include <cstdint>
#include <cstring>

#include "core/channel.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/operation_entry.h"
#include "ftp/driver.h"
#include "platform/platform.h"
#include "xfr32.h"

namespace xfr {
namespace {

constexpr char kWriteTestName[] = "$$$$.TMP";
constexpr char kSearchAll[] = "*.*";
constexpr uint32_t kPathPartMax = 255;  // characters taken of each part of a file path

// Whether a file can be created in the directory named by the first
// `length` characters of `directory`. The test file never stays behind.
bool canCreateFileIn(const char* directory, size_t length) {
    char path[kLocalDirMax + sizeof kWriteTestName + 2];
    if (length + 1 + sizeof kWriteTestName > sizeof path) {
        return false;
    }
    std::memcpy(path, directory, length);
    size_t end = length;
    if (path[end - 1] != platform::kDirSeparator) {
        path[end++] = platform::kDirSeparator;
    }
    std::memcpy(path + end, kWriteTestName, sizeof kWriteTestName);

    // A file of that name that is already there belongs to someone else:
    // creating would empty it and the clean-up would delete it. Opening it
    // for writing, without truncating, proves as much about the directory.
    const platform::FileHandle existing = platform::fileOpen(path, platform::kOpenRead);
    if (existing > 0) {
        platform::fileClose(existing);
        const platform::FileHandle writable = platform::fileOpen(path, platform::kOpenWrite);
        if (writable <= 0) {
            return false;
        }
        platform::fileClose(writable);
        return true;
    }
    const platform::FileHandle file = platform::fileCreate(path, platform::kAttributeHidden);
    if (file <= 0) {
        return false;
    }
    // Deleted whether or not the close succeeds.
    platform::fileClose(file);
    platform::fileDelete(path);
    return true;
}

}  // namespace
}  // namespace xfr

using namespace xfr;

extern "C" int32_t XFR_CALL xfrGetLocalDir(int32_t channel, char* buffer, int32_t maxChars) {
    return withOperation(channel, "*** xfrGetLocalDir\r\n", [&](ChannelRecord& record) -> int32_t {
        // The buffer holds maxChars characters and a terminator; a negative
        // count leaves no room at all.
        const int32_t copied = buffer != nullptr ? copyAtMost(buffer, maxChars, record.localDir) : 0;
        logFormat(record, "Local directory is '%s'\r\n", record.localDir);
        return copied;
    });
}

extern "C" int32_t XFR_CALL xfrSetLocalDir(int32_t channel, const char* directory) {
    return withOperation(channel, "*** xfrSetLocalDir\r\n", [&](ChannelRecord& record) -> int32_t {
        if (directory == nullptr) {
            return XFR_CANNOT_COMPLY;
        }
        // The directory is the name up to its first CR or LF, of at most 254
        // characters; the separator may make it 255. A longer name is refused,
        // not cut: a cut name would be another directory.
        const size_t length = std::strcspn(directory, "\r\n");
        if (length > kLocalDirMax) {
            return XFR_CANNOT_COMPLY;
        }
        // A name of one character is taken without a test.
        const bool tested = settings.skipWriteTest.get() != 0 || length < 2;
        if (!tested) {
            // Every channel's test file has the same name: two channels testing
            // one directory at once would see each other's file come and go.
            LibraryLockGuard guard;
            if (!canCreateFileIn(directory, length)) {
                return XFR_CANNOT_COMPLY;
            }
        }
        copyArgument(record.localDir, directory, kLocalDirMax);
        appendDirSeparator(record.localDir);
        logFormat(record, "Local directory is '%s'\r\n", record.localDir);
        return 0;
    });
}

extern "C" int32_t XFR_CALL xfrGetLocalFList(int32_t channel, char* buffer, int32_t bufferSize) {
    return withOperation(channel, "*** xfrGetLocalFList\r\n", [&](ChannelRecord& record) -> int32_t {
        // Not even the terminator would fit.
        if (buffer == nullptr || bufferSize < 1) {
            return XFR_BUFFER_SMALL;
        }
        char* pattern = record.logText;
        const uint32_t dirLength = copyArgument(pattern, record.localDir, kPathPartMax);
        std::memcpy(pattern + dirLength, kSearchAll, sizeof kSearchAll);
        if (record.logFile != 0) {
            logLine(record.logFile, pattern, static_cast<uint32_t>(std::strlen(pattern)));
            logRaw(record.logFile, "\r\n", 2);
        }

        platform::FindData entry{};
        const platform::FindHandle search = platform::findFirst(pattern, entry);
        if (search == 0) {
            return XFR_FILE_IO;
        }
        // Names that do not fit, each with its CR LF and the final terminator,
        // end the list: it holds the names before them, whole.
        const size_t space = static_cast<size_t>(bufferSize);
        size_t used = 0;
        int32_t count = 0;
        do {
            if (entry.name[0] == '\0') {
                break;
            }
            if (entry.isDirectory) {
                continue;
            }
            const size_t nameLength = strnlen(entry.name, sizeof entry.name);
            if (used + nameLength + 2 + 1 > space) {
                break;
            }
            std::memcpy(buffer + used, entry.name, nameLength);
            used += nameLength;
            buffer[used++] = '\r';
            buffer[used++] = '\n';
            ++count;
        } while (platform::findNext(search, entry));
        platform::findClose(search);
        buffer[used] = '\0';
        logFormat(record, "%d files\n", count);
        return count;
    });
}

extern "C" int32_t XFR_CALL xfrGetLocalFSize(int32_t channel, const char* name) {
    return withOperation(channel, "*** xfrGetLocalFSize\r\n", [&](ChannelRecord& record) -> int32_t {
        // Without a name the path is the directory itself, which is no file.
        if (name == nullptr || name[0] == '\0') {
            return 0;
        }
        char* path = record.logText;
        size_t end = strnlen(record.localDir, kPathPartMax);
        std::memcpy(path, record.localDir, end);
        const size_t nameLength = strnlen(name, kPathPartMax);
        std::memcpy(path + end, name, nameLength);
        end += nameLength;
        path[end] = '\0';

        const platform::FileHandle file =
            platform::fileOpen(path, platform::kOpenRead | platform::kShareDenyWrite);
        if (file < 1) {
            return 0;
        }
        // Some systems open a directory for reading; reading it then fails.
        char probe;
        const bool readable = platform::fileRead(file, &probe, 1) >= 0;
        const int64_t size = readable ? platform::fileSeek(file, 0, platform::kSeekEnd) : -1;
        platform::fileSeek(file, 0, platform::kSeekSet);
        platform::fileClose(file);
        if (size < 0) {
            return 0;
        }
        // A size from 2 GiB on does not fit the signed result.
        if (size > INT32_MAX) {
            return XFR_CANNOT_COMPLY;
        }
        return static_cast<int32_t>(size);
    });
}
