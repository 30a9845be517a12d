// Stands in for alloc_counter.c in sanitizer builds, whose allocator must not
// be replaced: nothing is counted.
#include "alloc_counter.h"

int allocationCounterAvailable(void) { return 0; }

void allocationCountStart(void) {}

struct AllocationCounts allocationCountStop(void) {
    struct AllocationCounts counts = {0, 0, {0}};
    return counts;
}
