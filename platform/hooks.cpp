#include "platform/platform.h"

namespace xfr::platform {

// All null: every entry calls the system until a test sets it.
Hooks hooks{};

}  // namespace xfr::platform
