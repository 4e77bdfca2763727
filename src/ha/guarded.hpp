// A record shared between a background task (its one writer) and the readers of the status
// report, behind a reader-writer lock held only for a copy or a store: nobody waits for a child
// process or a request of the other side.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace karvo::ha {

template <typename T>
class Guarded {
public:
    T get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

}  // namespace karvo::ha
