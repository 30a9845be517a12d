/*
 * Lists directory entries through the system's ANSI search calls. findFirst opens a search and
 * fills in the first entry, findNext fills in the ones after it, and findClose ends the search. A
 * handle of 0 means that no search is open, and findNext and findClose both accept it.
 */
#include <cstring>

#include "platform/native.h"
#include "platform/win32/windows_api.h"

namespace xfr::platform::native {

namespace {

void describe(const WIN32_FIND_DATAA& entry, FindData& out) {
    // A longer name is cut, which leaves one byte for the terminator.
    const size_t length = strnlen(entry.cFileName, sizeof(out.name) - 1);
    memcpy(out.name, entry.cFileName, length);
    out.name[length] = '\0';
    out.isDirectory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// The handle is the search handle itself; the system matches the pattern.
FindHandle findFirst(const char* pattern, FindData& out) {
    if (pattern == nullptr || pattern[0] == '\0') return 0;
    WIN32_FIND_DATAA entry{};
    const HANDLE search = FindFirstFileA(pattern, &entry);
    if (search == INVALID_HANDLE_VALUE || search == nullptr) return 0;
    describe(entry, out);
    return reinterpret_cast<FindHandle>(search);
}

bool findNext(FindHandle search, FindData& out) {
    if (search == 0) return false;
    WIN32_FIND_DATAA entry{};
    if (!FindNextFileA(reinterpret_cast<HANDLE>(search), &entry)) return false;
    describe(entry, out);
    return true;
}

void findClose(FindHandle search) {
    if (search != 0) FindClose(reinterpret_cast<HANDLE>(search));
}

}  // namespace xfr::platform::native
