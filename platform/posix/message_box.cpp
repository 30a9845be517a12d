#include <cstdio>

#include "platform/native.h"

namespace xfr::platform::native {

// No window system here: the text goes to standard error and the call returns.
void messageBox(const char* caption, const char* text, uint32_t) {
    fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
    fflush(stderr);
}

}  // namespace xfr::platform::native
