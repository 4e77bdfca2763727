#include "ha/pause.hpp"

#include <thread>

namespace karvo::ha {

void real_pause(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

namespace {
template <typename Unit>
std::uint64_t elapsed(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(d).count());
}
}  // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return elapsed<std::chrono::milliseconds>(start);
}
std::uint64_t elapsed_secs(std::chrono::steady_clock::time_point start) {
    return elapsed<std::chrono::seconds>(start);
}

}  // namespace karvo::ha
