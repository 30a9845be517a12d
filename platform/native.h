// The platform's own implementation of every entry of the system-call seam
// (platform.h), with the same name and type as the public function. Each
// platform directory defines them; system_calls.cpp puts them in the table.
// Only the platform layer includes this header: the rest of the library
// calls the public functions, which go through the table.
#pragma once

#include "platform/platform.h"

namespace xfr::platform::native {

#define XFR_NATIVE_DECLARATION(name) decltype(xfr::platform::name) name;
XFR_SYSTEM_CALLS(XFR_NATIVE_DECLARATION)
#undef XFR_NATIVE_DECLARATION

}  // namespace xfr::platform::native
