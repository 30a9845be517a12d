// Counts the heap allocations of the whole process while counting is on: the
// benchmark's own malloc, calloc, realloc and free (and the aligned forms),
// which forward to the C library's. Linked into transfer_bench only when it is
// built without sanitizers (they bring their own allocator).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { kAllocationSizesKept = 8 };

struct AllocationCounts {
    unsigned long allocations;  // malloc, calloc, realloc and the aligned forms
    unsigned long frees;        // free of a non-null pointer
    size_t firstSizes[kAllocationSizesKept];  // the sizes asked for first
};

// 1 when the interposer is linked in, 0 when it is not (a sanitizer build).
int allocationCounterAvailable(void);
// Starts counting from zero.
void allocationCountStart(void);
// Stops counting and returns what was counted since the start.
struct AllocationCounts allocationCountStop(void);

#ifdef __cplusplus
}
#endif
