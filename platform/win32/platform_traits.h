#pragma once

namespace xfr::platform {
// A local directory ends with this separator.
constexpr char kDirSeparator = '\\';
constexpr const char* kPlatformName = "Win32";
}  // namespace xfr::platform
