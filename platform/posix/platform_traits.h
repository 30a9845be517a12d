#pragma once

namespace xfr::platform {
// A local directory ends with this separator.
constexpr char kDirSeparator = '/';
constexpr const char* kPlatformName = "POSIX";
}  // namespace xfr::platform
