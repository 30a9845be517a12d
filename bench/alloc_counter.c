// The allocation interposer of alloc_counter.h. Defined in the executable,
// these functions replace the C library's for every caller in the process
// (the library, libstdc++, the C library itself); each forwards to glibc's
// own entry point.
#include "alloc_counter.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>

// The functions below must call these names: a call to malloc from inside malloc would come back
// to itself.
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void __libc_free(void* pointer);
extern void* __libc_memalign(size_t alignment, size_t size);

// These start at zero, so allocations made before the first start pass through uncounted.
static atomic_int counting;
static atomic_ulong allocations;
static atomic_ulong frees;
static size_t firstSizes[kAllocationSizesKept];

static void countAllocation(size_t size) {
    if (atomic_load_explicit(&counting, memory_order_relaxed)) {
        // The fetched number is unique to the caller, so two threads never write the same slot.
        // The ninth allocation and later ones are counted without their size.
        const unsigned long n = atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
        if (n < kAllocationSizesKept) firstSizes[n] = size;
    }
}

int allocationCounterAvailable(void) { return 1; }

void allocationCountStart(void) {
    atomic_store(&allocations, 0);
    atomic_store(&frees, 0);
    for (int i = 0; i < kAllocationSizesKept; ++i) firstSizes[i] = 0;
    // Counting goes on last, after the old figures are gone.
    atomic_store(&counting, 1);
}

struct AllocationCounts allocationCountStop(void) {
    atomic_store(&counting, 0);
    struct AllocationCounts counts;
    counts.allocations = atomic_load(&allocations);
    counts.frees = atomic_load(&frees);
    for (int i = 0; i < kAllocationSizesKept; ++i) counts.firstSizes[i] = firstSizes[i];
    return counts;
}

void* malloc(size_t size) {
    countAllocation(size);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    // The product serves the statistics only; glibc gets both factors and checks them for overflow
    // itself.
    countAllocation(count * size);
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    // A resize counts as one allocation and no free, even if the block stays in place.
    countAllocation(size);
    return __libc_realloc(pointer, size);
}

void free(void* pointer) {
    if (pointer != NULL && atomic_load_explicit(&counting, memory_order_relaxed)) {
        atomic_fetch_add_explicit(&frees, 1, memory_order_relaxed);
    }
    __libc_free(pointer);
}

void* memalign(size_t alignment, size_t size) {
    countAllocation(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    countAllocation(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
    // The alignment has to be a power of two as well as a multiple of the pointer size: 24 passes
    // the first test, but 24 & 23 is 16. Errors are returned, and the caller's pointer stays
    // untouched.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    countAllocation(size);
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == NULL) return ENOMEM;
    *result = pointer;
    return 0;
}
