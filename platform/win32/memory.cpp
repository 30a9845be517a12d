#include "platform/native.h"
#include "platform/win32/windows_api.h"

namespace xfr::platform::native {

// Fixed global memory: the block never moves, so the address that
// memoryLock gives stays valid after an unlock too.
MemoryHandle memoryAlloc(size_t bytes) {
    // A block of 0 bytes still gets an address of its own.
    return reinterpret_cast<MemoryHandle>(GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, bytes == 0 ? 1 : bytes));
}

void* memoryLock(MemoryHandle handle) {
    if (handle == 0) return nullptr;
    return GlobalLock(reinterpret_cast<HGLOBAL>(handle));
}

void memoryUnlock(MemoryHandle handle) {
    if (handle != 0) GlobalUnlock(reinterpret_cast<HGLOBAL>(handle));
}

void memoryFree(MemoryHandle handle) {
    if (handle != 0) GlobalFree(reinterpret_cast<HGLOBAL>(handle));
}

}  // namespace xfr::platform::native
