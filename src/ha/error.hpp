// The error of every operation of the HA pair library.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace karvo::ha {

class HaError : public std::exception {
public:
    enum class Kind {
        Config,
        HeartbeatTimeout,
        FailoverFailed,
        SyncFailed,
        VipError,
        FencingFailed,
        UpgradeFailed,
        Ssh,
        Network,
        Io,
        InvalidState,
    };

    static HaError config(std::string text) { return {Kind::Config, std::move(text)}; }
    static HaError heartbeat_timeout(std::string node, std::uint64_t ms);
    static HaError failover_failed(std::string text) { return {Kind::FailoverFailed, std::move(text)}; }
    static HaError sync_failed(std::string text) { return {Kind::SyncFailed, std::move(text)}; }
    static HaError vip_error(std::string text) { return {Kind::VipError, std::move(text)}; }
    static HaError fencing_failed(std::string text) { return {Kind::FencingFailed, std::move(text)}; }
    static HaError upgrade_failed(std::string text) { return {Kind::UpgradeFailed, std::move(text)}; }
    static HaError ssh(std::string text) { return {Kind::Ssh, std::move(text)}; }
    static HaError network(std::string text) { return {Kind::Network, std::move(text)}; }
    static HaError io(const IoError& e);
    // `e` in the words of what failed ("cannot bind the heartbeat port 0.0.0.0:9200: "); its cause
    // is `e` alone.
    static HaError io(std::string_view context, const IoError& e);
    static HaError invalid_state(std::string expected, std::string actual);

    Kind kind() const { return kind_; }
    // The text of a text variant; the node of HeartbeatTimeout; `expected` of InvalidState; the
    // I/O error's description for Io.
    const std::string& text() const { return text_; }
    std::uint64_t timeout_ms() const { return ms_; }
    const std::string& actual() const { return actual_; }
    // The I/O error that Io holds.
    const std::optional<IoError>& io_error() const { return io_; }

    // The display text, the whole message.
    std::string message() const;
    // The cause chain: the I/O error for Io, nothing otherwise.
    std::vector<std::string> causes() const;

    const char* what() const noexcept override;

private:
    HaError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::uint64_t ms_ = 0;
    std::string actual_;
    std::optional<IoError> io_;
    mutable std::string what_;
};

// The general error of the command-line core for an HA error: same message, same causes.
ChainedError to_chained(const HaError& e);

// Runs `f`; an IoError it throws leaves as HaError::Io, unchanged.
template <typename F>
decltype(auto) io_as_ha(F&& f) {
    try {
        return f();
    } catch (const IoError& e) {
        throw HaError::io(e);
    }
}

}  // namespace karvo::ha
