// The reading of the real-time clock that the security operations take, so that tests give theirs.
#pragma once

#include <functional>

#include "base/time.hpp"

namespace karvo::security {

using Clock = std::function<SystemTime()>;

}  // namespace karvo::security
