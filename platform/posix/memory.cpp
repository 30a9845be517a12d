#include <cstdlib>

#include "platform/native.h"

namespace xfr::platform::native {

// The handle is the block's address, which never moves.
MemoryHandle memoryAlloc(size_t bytes) {
    // A block of 0 bytes still gets an address of its own.
    return reinterpret_cast<MemoryHandle>(calloc(bytes == 0 ? 1 : bytes, 1));
}

void* memoryLock(MemoryHandle handle) { return reinterpret_cast<void*>(handle); }

void memoryUnlock(MemoryHandle) {}

void memoryFree(MemoryHandle handle) { free(reinterpret_cast<void*>(handle)); }

}  // namespace xfr::platform::native
