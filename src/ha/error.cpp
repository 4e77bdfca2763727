/*
 * Builds the HA errors that carry more than one text and renders them for display. The factories
 * pass kind and main text to the private constructor, then fill in the extra member that kind
 * needs. message() chooses the wording by kind, causes() gives the chain beneath it, and
 * to_chained() hands both to the command-line error type.
 */
#include "ha/error.hpp"

#include <fmt/format.h>

namespace karvo::ha {

HaError HaError::heartbeat_timeout(std::string node, std::uint64_t ms) {
    HaError e(Kind::HeartbeatTimeout, std::move(node));
    e.ms_ = ms;
    return e;
}

HaError HaError::io(const IoError& io) {
    HaError e(Kind::Io, io.message());
    e.io_ = io;
    return e;
}

HaError HaError::io(std::string_view context, const IoError& io) {
    // The context is joined without a separator, so it must bring its own ending, such as ": ".
    HaError e(Kind::Io, std::string(context) + io.message());
    e.io_ = io;
    return e;
}

HaError HaError::invalid_state(std::string expected, std::string actual) {
    HaError e(Kind::InvalidState, std::move(expected));
    e.actual_ = std::move(actual);
    return e;
}

std::string HaError::message() const {
    switch (kind_) {
        case Kind::Config:
            return "Configuration error: " + text_;
        case Kind::HeartbeatTimeout:
            return fmt::format("Heartbeat timeout: no response from {} for {}ms", text_, ms_);
        case Kind::FailoverFailed:
            return "Failover failed: " + text_;
        case Kind::SyncFailed:
            return "Sync failed: " + text_;
        case Kind::VipError:
            return "VIP management error: " + text_;
        case Kind::FencingFailed:
            return "Fencing failed: " + text_;
        case Kind::UpgradeFailed:
            return "Upgrade failed: " + text_;
        case Kind::Ssh:
            return "SSH error: " + text_;
        case Kind::Network:
            return "Network error: " + text_;
        case Kind::Io:
            return "IO error: " + text_;
        case Kind::InvalidState:
            return "Not in expected state: expected " + text_ + ", got " + actual_;
    }
    return text_;
}

std::vector<std::string> HaError::causes() const {
    // Uses the held error's own message, not text_, so a context put before it appears in
    // message() but is not repeated as a cause.
    if (kind_ == Kind::Io) return {io_ ? io_->message() : text_};
    return {};
}

const char* HaError::what() const noexcept {
    try {
        // The text is built on the first call and kept in the object, so the returned pointer
        // outlives this call. Building it can throw, for instance when memory runs out, and what()
        // is noexcept, hence the fixed literal as fallback.
        if (what_.empty()) what_ = message();
    } catch (...) {
        return "HA error";
    }
    return what_.c_str();
}

ChainedError to_chained(const HaError& e) { return ChainedError(e.message(), e.causes()); }

}  // namespace karvo::ha
