// Local files through CreateFileA with the access and sharing modes of the
// _lcreat and _lopen calls they stand for, and 64-bit positions.
#include <climits>
#include <cstring>

#include "platform/native.h"
#include "platform/win32/descriptor.h"
#include "platform/win32/windows_api.h"

namespace xfr::platform::native {

namespace {

using win32::fromHandle;
using win32::toHandle;

// The _lcreat attributes: 1 read-only, 2 hidden, 4 system.
DWORD createAttributes(int attributes) {
    DWORD flags = 0;
    if ((attributes & 1) != 0) flags |= FILE_ATTRIBUTE_READONLY;
    if ((attributes & 2) != 0) flags |= FILE_ATTRIBUTE_HIDDEN;
    if ((attributes & 4) != 0) flags |= FILE_ATTRIBUTE_SYSTEM;
    return flags != 0 ? flags : FILE_ATTRIBUTE_NORMAL;
}

// The sharing part of an _lopen mode: compatibility (0) and deny-none (0x40)
// let others read and write; 0x10 denies both, 0x20 writers, 0x30 readers.
bool shareMode(int mode, DWORD& share) {
    switch (mode & 0x70) {
        case 0x00:
        case 0x40: share = FILE_SHARE_READ | FILE_SHARE_WRITE; return true;
        case 0x10: share = 0; return true;
        case kShareDenyWrite: share = FILE_SHARE_READ; return true;
        case 0x30: share = FILE_SHARE_WRITE; return true;
        default: return false;
    }
}

bool usablePath(const char* path) { return path != nullptr && path[0] != '\0'; }

// A handle opened on the reparse point itself (FILE_FLAG_OPEN_REPARSE_POINT)
// is kept only when the name is no reparse point (a symbolic link, a
// junction): the name then leads nowhere else.
HANDLE refuseReparsePoint(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE) return handle;
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

}  // namespace

uint32_t currentDirectory(char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return 0;
    // The length without the terminator when it fits; the size it would
    // need, terminator included, when it does not.
    const DWORD length = GetCurrentDirectoryA(size, buffer);
    if (length == 0 || length >= size) {
        buffer[0] = '\0';
        return 0;
    }
    return length;
}

// Read-write access, an existing file emptied, as _lcreat does; or kept as
// it is, or refused when it exists, by the kCreate... bits.
FileHandle fileCreate(const char* path, int attributes) {
    if (!usablePath(path)) return -1;
    const bool noFollow = (attributes & kCreateNoFollow) != 0;
    DWORD disposition = CREATE_ALWAYS;
    if ((attributes & kCreateExclusive) != 0) {
        disposition = CREATE_NEW;
    } else if ((attributes & kCreateKeepContents) != 0 || noFollow) {
        // A link is only known once opened: nothing is emptied before.
        disposition = OPEN_ALWAYS;
    }
    DWORD flags = createAttributes(attributes & 7);
    if (noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, disposition, flags, nullptr);
    if (noFollow) handle = refuseReparsePoint(handle);
    if (handle != INVALID_HANDLE_VALUE && disposition == OPEN_ALWAYS &&
        (attributes & kCreateKeepContents) == 0 && !SetEndOfFile(handle)) {
        CloseHandle(handle);
        return -1;
    }
    return fromHandle(handle);
}

FileHandle fileOpen(const char* path, int mode) {
    if (!usablePath(path)) return -1;
    DWORD access;
    switch (mode & 3) {
        case kOpenRead: access = GENERIC_READ; break;
        case kOpenWrite: access = GENERIC_WRITE; break;
        case kOpenReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
        default: return -1;
    }
    DWORD share;
    if (!shareMode(mode, share)) return -1;
    const bool noFollow = (mode & kOpenNoFollow) != 0;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE handle = CreateFileA(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    return fromHandle(noFollow ? refuseReparsePoint(handle) : handle);
}

int32_t fileRead(FileHandle file, void* buffer, uint32_t count) {
    if (file <= 0) return -1;
    // The result must fit the signed count.
    const DWORD want = count > INT32_MAX ? INT32_MAX : count;
    DWORD got = 0;
    if (!ReadFile(toHandle(file), buffer, want, &got, nullptr)) return -1;
    return static_cast<int32_t>(got);
}

int32_t fileWrite(FileHandle file, const void* buffer, uint32_t count) {
    if (file <= 0 || count > INT32_MAX) return -1;
    // The caller sees all bytes written or a failure.
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        DWORD put = 0;
        if (!WriteFile(toHandle(file), bytes + done, count - done, &put, nullptr) || put == 0) return -1;
        done += put;
    }
    return static_cast<int32_t>(done);
}

int64_t fileSeek(FileHandle file, int64_t offset, int origin) {
    if (file <= 0) return -1;
    DWORD method;
    switch (origin) {
        case kSeekSet: method = FILE_BEGIN; break;
        case kSeekCurrent: method = FILE_CURRENT; break;
        case kSeekEnd: method = FILE_END; break;
        default: return -1;
    }
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER position;
    // A move before the start fails and leaves the position where it was.
    if (!SetFilePointerEx(toHandle(file), distance, &position, method)) return -1;
    return position.QuadPart;
}

int32_t fileSetEnd(FileHandle file) {
    if (file <= 0) return -1;
    if (GetFileType(toHandle(file)) != FILE_TYPE_DISK) return 0;  // a device or a pipe has no end
    return SetEndOfFile(toHandle(file)) ? 0 : -1;
}

int32_t fileClose(FileHandle file) {
    if (file <= 0) return -1;
    return CloseHandle(toHandle(file)) ? 0 : -1;
}

bool fileDelete(const char* path) {
    if (!usablePath(path)) return false;
    return DeleteFileA(path) != 0;
}

}  // namespace xfr::platform::native
