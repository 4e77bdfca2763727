// Error values shared by every subsystem: the operating-system error, the shared KarvoError and the
// chained error that the command-line core reports.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvo {

// "<strerror> (os error N)", the text every I/O failure of the system shows.
std::string os_error_text(int err);

// An I/O failure: either one reported by the operating system (errno) or one with its own text.
class IoError : public std::exception {
public:
    static IoError from_errno(int err);
    static IoError last_os_error();  // from the current errno
    static IoError custom(std::string message);
    // `e` with `context` before its message ("cannot run sudo: "), its os error number kept.
    static IoError in_context(std::string_view context, const IoError& e);

    // The os error number, when the operating system reported the failure.
    std::optional<int> raw_os_error() const { return code_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    IoError(std::optional<int> code, std::string message) : code_(code), message_(std::move(message)) {}
    std::optional<int> code_;
    std::string message_;
};

// Something that failed below a wrapping error variant: a message and, optionally, the causes below it.
struct LowerError {
    std::string message;
    std::vector<std::string> causes;  // from the outside in
};

class KarvoError : public std::exception {
public:
    enum class Kind {
        Config,
        Io,
        TomlParse,
        TomlSerialize,
        Http,
        SystemCheck,
        InsufficientResources,
        Installation,
        Service,
        Network,
        KeyManagement,
        Update,
        Backup,
        PortInUse,
        MissingDependency,
        PermissionDenied,
        Other,
    };

    static KarvoError config(std::string text) { return {Kind::Config, std::move(text)}; }
    static KarvoError io(const IoError& e);
    // `e` as io() makes it, with `context` before its display: "Failed to write <path>: IO error:
    // ...", for a failure among several files that names the one it met. Its cause stays the I/O
    // error's own message, and its kind Io.
    static KarvoError io_in_context(std::string context, const IoError& e);
    static KarvoError toml_parse(LowerError e) { return {Kind::TomlParse, std::move(e)}; }
    static KarvoError toml_serialize(LowerError e) { return {Kind::TomlSerialize, std::move(e)}; }
    static KarvoError http(LowerError e) { return {Kind::Http, std::move(e)}; }
    static KarvoError system_check(std::string t) { return {Kind::SystemCheck, std::move(t)}; }
    static KarvoError insufficient_resources(std::string t) { return {Kind::InsufficientResources, std::move(t)}; }
    static KarvoError installation(std::string t) { return {Kind::Installation, std::move(t)}; }
    static KarvoError service(std::string t) { return {Kind::Service, std::move(t)}; }
    static KarvoError network(std::string t) { return {Kind::Network, std::move(t)}; }
    static KarvoError key_management(std::string t) { return {Kind::KeyManagement, std::move(t)}; }
    static KarvoError update(std::string t) { return {Kind::Update, std::move(t)}; }
    static KarvoError backup(std::string t) { return {Kind::Backup, std::move(t)}; }
    static KarvoError port_in_use(std::uint16_t port, std::uint32_t pid);
    static KarvoError missing_dependency(std::string t) { return {Kind::MissingDependency, std::move(t)}; }
    static KarvoError permission_denied(std::string t) { return {Kind::PermissionDenied, std::move(t)}; }
    static KarvoError other(std::string t) { return {Kind::Other, std::move(t)}; }

    Kind kind() const { return kind_; }
    // The free text of a text variant, or the lower error's message of a wrapping variant.
    const std::string& detail() const { return detail_; }
    std::uint16_t port() const { return port_; }
    std::uint32_t pid() const { return pid_; }
    std::optional<int> raw_os_error() const { return os_code_; }

    // The same error with `context` before its display form, its kind, causes and os error number
    // kept: where a command works on several files, the failure names the one it met ("Failed to
    // write <path>: " before "IO error: ...").
    KarvoError in_context(std::string_view context) const;

    // Display form: the context, if any, then kind prefix and detail.
    std::string message() const;
    // The source chain: the lower error of Io, TomlParse, TomlSerialize and Http and its own causes.
    std::vector<std::string> causes() const;
    // Structural form: Config("text"), PortInUse { port: 1, pid: 2 }; pretty puts fields on lines.
    std::string debug(bool pretty = false) const;

    const char* what() const noexcept override;

private:
    KarvoError(Kind kind, std::string text) : kind_(kind), detail_(std::move(text)) {}
    KarvoError(Kind kind, LowerError lower)
        : kind_(kind), detail_(std::move(lower.message)), lower_causes_(std::move(lower.causes)), has_source_(true) {}

    Kind kind_;
    std::string context_;  // before the kind's prefix in the display form
    std::string detail_;
    std::vector<std::string> lower_causes_;
    bool has_source_ = false;
    std::optional<int> os_code_;
    std::uint16_t port_ = 0;
    std::uint32_t pid_ = 0;
    mutable std::string what_;
};

// Name of a kind as written in the debug form ("Config", "PortInUse", ...).
const char* kind_name(KarvoError::Kind kind);

// The general error of the command-line core: a root message with context stacked over it.
class ChainedError : public std::exception {
public:
    explicit ChainedError(std::string message, std::vector<std::string> causes = {});
    ChainedError(const KarvoError& e);  // NOLINT: every KarvoError converts unchanged
    ChainedError(const IoError& e);     // NOLINT

    // Put a context message over this error: the old message becomes the first cause.
    ChainedError context(std::string message) &&;

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }
    const std::optional<std::string>& backtrace() const { return backtrace_; }

    // The report after "Error: ": message, cause block and backtrace, without a final line feed.
    std::string report() const;

    const char* what() const noexcept override { return message_.c_str(); }

private:
    void capture_backtrace();
    std::string message_;
    std::vector<std::string> causes_;
    std::optional<std::string> backtrace_;
};

// "Failed to load configuration" over a load failure of the node configuration.
ChainedError with_config_load_context(const KarvoError& e);

// Runs `f` and returns its result; an IoError it throws leaves as KarvoError::Io, the shared
// error's own conversion.
template <typename F>
decltype(auto) io_as_karvo(F&& f) {
    try {
        return f();
    } catch (const IoError& e) {
        throw KarvoError::io(e);
    }
}

}  // namespace karvo
