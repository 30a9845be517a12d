// File handles as the library's 32-bit numbers.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "platform/win32/windows_api.h"

namespace xfr::platform::win32 {

// Kernel handles carry 32 significant bits even in a 64-bit process, and a
// file handle is never 0 or negative; anything else cannot be a file here.
inline HANDLE toHandle(FileHandle file) {
    return file > 0 ? reinterpret_cast<HANDLE>(static_cast<intptr_t>(file)) : INVALID_HANDLE_VALUE;
}

// The library's number for an opened handle, or -1 (the handle then closed)
// when it does not fit.
inline FileHandle fromHandle(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return -1;
    const auto value = reinterpret_cast<intptr_t>(handle);
    if (value <= 0 || value > INT32_MAX) {
        CloseHandle(handle);
        return -1;
    }
    return static_cast<FileHandle>(value);
}

}  // namespace xfr::platform::win32
