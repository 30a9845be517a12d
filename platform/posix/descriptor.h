// Descriptor helpers shared by the file and socket code.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace xfr::platform::posix {

// Handle 0 means "none" to the library, but open() and socket() hand out 0
// when standard input is closed. Such a descriptor moves to a number >= 1.
inline int keepOffZero(int fd) {
    if (fd != 0) return fd;
    const int moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
    close(0);
    return moved;
}

}  // namespace xfr::platform::posix
