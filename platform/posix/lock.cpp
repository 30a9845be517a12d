/*
 * Builds a recursive pthread mutex inside the lock's own byte storage, so locking needs no
 * separate allocation. create must run before enter or leave, and destroy comes last, when no
 * thread holds the mutex.
 */
#include <pthread.h>

#include <new>

#include "platform/platform.h"

namespace xfr::platform {

static_assert(sizeof(pthread_mutex_t) <= 64, "the mutex must fit the lock's storage");
static_assert(alignof(pthread_mutex_t) <= 16, "the lock's storage is 16-byte aligned");

namespace {
pthread_mutex_t* mutexIn(unsigned char* storage) {
    // launder yields a valid pointer to the mutex that create placed in these bytes.
    return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}
}  // namespace

void CriticalSection::create() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // A thread that holds the lock may take it again, like a critical section.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    auto* mutex = new (storage_) pthread_mutex_t;
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void CriticalSection::enter() { pthread_mutex_lock(mutexIn(storage_)); }

void CriticalSection::leave() { pthread_mutex_unlock(mutexIn(storage_)); }

void CriticalSection::destroy() { pthread_mutex_destroy(mutexIn(storage_)); }

}  // namespace xfr::platform
