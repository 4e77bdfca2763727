// The text of the failure a call ends with, for tests that compare failure messages.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"

namespace karvo::test_support {

// The message of the KarvoError or IoError that `f` throws; "no error" when it returns.
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const KarvoError& e) {
        return e.message();
    } catch (const IoError& e) {
        return e.message();
    }
    return "no error";
}

}  // namespace karvo::test_support
