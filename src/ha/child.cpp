#include "ha/child.hpp"

#include "ha/error.hpp"

namespace karvo::ha {

ChildResult run_child(std::vector<std::string> argv, std::optional<std::chrono::milliseconds> timeout) {
    const Output o = io_as_ha([&] { return run(Command{.argv = std::move(argv), .timeout = timeout}); });
    return ChildResult{o.status, utf8_lossy(o.out), utf8_lossy(o.err)};
}

}  // namespace karvo::ha
