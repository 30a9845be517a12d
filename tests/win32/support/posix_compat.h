// What the shared test support (tests/support/*.cpp) and the library's tests
// take from POSIX and the Windows C library lacks; included ahead of those
// files in the Windows build only.
#pragma once

#include <sys/types.h>

// The owner of a real server's files (support/real_servers.h), which the
// Windows build never sets: the fixture host on Linux owns them.
typedef unsigned uid_t;
typedef unsigned gid_t;

// Replaces the trailing XXXXXX of `pattern` and creates that directory;
// the pattern, or null when no directory could be made.
extern "C" char* mkdtemp(char* pattern);
