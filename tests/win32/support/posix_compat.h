// What the shared test support (tests/support/library_test_support.cpp)
// takes from POSIX and the Windows C library lacks; included ahead of that
// file in the Windows build only.
#pragma once

// Replaces the trailing XXXXXX of `pattern` and creates that directory;
// the pattern, or null when no directory could be made.
extern "C" char* mkdtemp(char* pattern);
