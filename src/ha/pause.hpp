// How the HA library waits: every fixed pause (the failover's wait before its health check, the
// upgrade's pauses between tries) goes through one function, which tests replace to run fast.
#pragma once

#include <chrono>
#include <functional>

namespace karvo::ha {

using Pause = std::function<void(std::chrono::milliseconds)>;

// Sleeps for the whole time.
void real_pause(std::chrono::milliseconds time);

}  // namespace karvo::ha
