// Directory search without the heap: opendir takes its buffer from the heap,
// so a search reads the directory with getdents64 into a buffer of its own,
// one of a fixed pool of search records.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/native.h"

namespace xfr::platform::native {

namespace {

// One record per channel the library can attach: a channel runs one search
// at a time, and the search ends within the call that began it.
constexpr int kSearchRecords = 32;
constexpr size_t kEntryBufferSize = 4096;

struct SearchRecord {
    std::atomic<bool> inUse;
    int directory;  // the directory's descriptor
    size_t next;    // offset of the next entry in entries
    size_t filled;  // bytes of entries the last read gave
    alignas(8) char entries[kEntryBufferSize];
};

SearchRecord searchRecords[kSearchRecords];

// The fixed head of the kernel's linux_dirent64; the name follows d_type.
struct EntryHead {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
};
constexpr size_t kNameOffset = offsetof(EntryHead, d_type) + 1;

// A free record, claimed; nullptr when every record is in use.
SearchRecord* claimRecord() {
    for (SearchRecord& record : searchRecords) {
        bool expected = false;
        if (record.inUse.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return &record;
        }
    }
    return nullptr;
}

void releaseRecord(SearchRecord& record) {
    close(record.directory);
    record.directory = -1;
    record.inUse.store(false, std::memory_order_release);
}

// The record a handle names, if it is one in use.
SearchRecord* recordOf(FindHandle search) {
    if (search == 0 || search > static_cast<FindHandle>(kSearchRecords)) return nullptr;
    SearchRecord& record = searchRecords[search - 1];
    return record.inUse.load(std::memory_order_acquire) ? &record : nullptr;
}

// Copies the entry into out; isDirectory follows symbolic links, as the
// search on other systems reports the target.
void describe(int directory, unsigned char type, const char* name, size_t nameLength,
              FindData& out) {
    const size_t length = nameLength < sizeof(out.name) - 1 ? nameLength : sizeof(out.name) - 1;
    memcpy(out.name, name, length);
    out.name[length] = '\0';
    if (type == DT_DIR) {
        out.isDirectory = true;
    } else if (type == DT_UNKNOWN || type == DT_LNK) {
        struct stat info {};
        out.isDirectory = fstatat(directory, out.name, &info, 0) == 0 && S_ISDIR(info.st_mode);
    } else {
        out.isDirectory = false;
    }
}

// The next entry, reading more of the directory when the buffer is used up;
// false at the end, on a read error, or on an entry that does not hold
// together.
bool readEntry(SearchRecord& record, FindData& out) {
    if (record.next >= record.filled) {
        long got;
        do {
            got = syscall(SYS_getdents64, record.directory, record.entries, sizeof record.entries);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return false;
        record.filled = static_cast<size_t>(got);
        record.next = 0;
    }
    if (record.filled - record.next < kNameOffset) return false;
    EntryHead head;
    memcpy(&head, record.entries + record.next, sizeof head);
    if (head.d_reclen <= kNameOffset || head.d_reclen > record.filled - record.next) return false;
    const char* name = record.entries + record.next + kNameOffset;
    const size_t nameLength = strnlen(name, head.d_reclen - kNameOffset);
    record.next += head.d_reclen;
    describe(record.directory, head.d_type, name, nameLength, out);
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

// The handle is the record's number, from 1.
FindHandle findFirst(const char* pattern, FindData& out) {
    if (pattern == nullptr) return 0;
    char directory[PATH_MAX];
    if (!directoryOf(pattern, directory, sizeof(directory))) return 0;
    SearchRecord* record = claimRecord();
    if (record == nullptr) return 0;
    do {
        record->directory = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (record->directory < 0 && errno == EINTR);
    if (record->directory < 0) {
        record->inUse.store(false, std::memory_order_release);
        return 0;
    }
    record->next = 0;
    record->filled = 0;
    if (!readEntry(*record, out)) {
        releaseRecord(*record);
        return 0;
    }
    return static_cast<FindHandle>(record - searchRecords) + 1;
}

bool findNext(FindHandle search, FindData& out) {
    SearchRecord* record = recordOf(search);
    return record != nullptr && readEntry(*record, out);
}

void findClose(FindHandle search) {
    SearchRecord* record = recordOf(search);
    if (record != nullptr) releaseRecord(*record);
}

}  // namespace xfr::platform::native
