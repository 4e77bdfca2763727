/*
 * Waits by blocking the calling thread in the standard library's sleep.
 */
#include "ha/pause.hpp"

#include <thread>

namespace karvo::ha {

void real_pause(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

}  // namespace karvo::ha
