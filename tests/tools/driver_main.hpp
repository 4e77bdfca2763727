// The end of every library driver: run, and report a failure as "ERROR: <kind>: <message>" on
// standard error with exit status 1.
#pragma once

#include <cstdio>
#include <exception>

#include "base/error.hpp"
#include "base/log.hpp"

namespace karvo::tools {

template <class F>
int run_driver(F&& run) {
    karvo::log::init(karvo::log::Level::Info);
    try {
        return run();
    } catch (const karvo::KarvoError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "ERROR: %s: %s\n", karvo::kind_name(e.kind()), e.message().c_str());
    } catch (const karvo::IoError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "ERROR: IoError: %s\n", e.message().c_str());
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "ERROR: %s\n", e.what());
    }
    return 1;
}

}  // namespace karvo::tools
