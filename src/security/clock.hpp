// The reading of the real-time clock that the security operations take, so that tests give theirs:
// the house's one clock seam under the name the security headers use.
#pragma once

#include "base/time.hpp"

namespace karvo::security {

using Clock = ClockFn;

}  // namespace karvo::security
