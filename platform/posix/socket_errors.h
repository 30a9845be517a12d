// errno values as the Windows Sockets error numbers the library reports.
#pragma once

#include <cstdint>

namespace xfr::platform::posix {

// The network code (the negated Windows Sockets number) for an errno value.
int32_t socketError(int errnoValue);

// socketError(errno) of the call that just failed.
int32_t lastSocketError();

}  // namespace xfr::platform::posix
