// The Windows Sockets error of the call that just failed, negated.
#pragma once

#include <cstdint>

namespace xfr::platform::win32 {

// -WSAGetLastError(); a failure the system did not explain reports a failure
// of the network layer, never 0 (which would read as success).
int32_t lastSocketError();

}  // namespace xfr::platform::win32
