// Points in time for the tests that build timestamps by hand.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/time.hpp"

namespace karvo::test_support {

// `secs` seconds and `nanos` nanoseconds after the epoch.
inline SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
    return SystemTime(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

}  // namespace karvo::test_support
