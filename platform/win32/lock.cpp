/*
 * Keeps a Windows critical section inside the lock's own raw bytes: create constructs and
 * initializes it there, enter and leave use it in place, and destroy ends it, so create must come
 * before the other three.
 */
#include <new>

#include "platform/platform.h"
#include "platform/win32/windows_api.h"

namespace xfr::platform {

static_assert(sizeof(CRITICAL_SECTION) <= 64, "the critical section must fit the lock's storage");
static_assert(alignof(CRITICAL_SECTION) <= 16, "the lock's storage is 16-byte aligned");

namespace {
CRITICAL_SECTION* sectionIn(unsigned char* storage) {
    // The storage is declared as plain bytes; launder gives a valid pointer to the object create
    // placed there.
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}
}  // namespace

// A critical section is recursive by nature: its owner may enter again.
void CriticalSection::create() { InitializeCriticalSection(new (storage_) CRITICAL_SECTION); }

void CriticalSection::enter() { EnterCriticalSection(sectionIn(storage_)); }

void CriticalSection::leave() { LeaveCriticalSection(sectionIn(storage_)); }

void CriticalSection::destroy() { DeleteCriticalSection(sectionIn(storage_)); }

}  // namespace xfr::platform
