#include "core/settings.h"

namespace xfr {

GlobalSettings settings;

}  // namespace xfr
