#include "support/posix_compat.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

extern "C" char* mkdtemp(char* pattern) {
    const size_t length = pattern != nullptr ? strlen(pattern) : 0;
    if (length < 6 || strcmp(pattern + length - 6, "XXXXXX") != 0) return nullptr;
    // Process id, tick count and a counter: unique enough, and a clash only
    // means another try.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned value = (GetCurrentProcessId() * 7919u) ^ GetTickCount() ^ (++counter * 104729u);
        char suffix[7];
        snprintf(suffix, sizeof suffix, "%06x", value & 0xFFFFFFu);
        memcpy(pattern + length - 6, suffix, 6);
        if (CreateDirectoryA(pattern, nullptr)) return pattern;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return nullptr;
    }
    return nullptr;
}
