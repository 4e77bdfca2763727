/*
 * Turns failures into text in three layers. An IoError holds a message and perhaps an OS code, a
 * KarvoError adds a kind and a context, and a ChainedError flattens either into a message with an
 * ordered list of causes for the final report. A KarvoError can also be shown in structural form,
 * for which debug builds a small tree of Debug nodes and renders it in one recursive pass. Context
 * is put in front at each layer, so the outermost text comes first.
 */
#include "base/error.hpp"

#include <execinfo.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/printable.hpp"

namespace karvo {

namespace {

std::string strerror_text(int err) {
    char buf[256];
    // GNU strerror_r: returns a pointer that may or may not point into buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    // The conversion to std::string copies the text before buf goes out of scope.
    return text;
}

// The category name an OS error code belongs to, as shown in the structural form of an Io error.
const char* os_error_kind(int err) {
    switch (err) {
        case E2BIG: return "ArgumentListTooLong";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case EBUSY: return "ResourceBusy";
        case ECONNABORTED: return "ConnectionAborted";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case EDEADLK: return "Deadlock";
        case EDQUOT: return "FilesystemQuotaExceeded";
        case EEXIST: return "AlreadyExists";
        case EFBIG: return "FileTooLarge";
        case EHOSTUNREACH: return "HostUnreachable";
        case EINTR: return "Interrupted";
        case EINVAL: return "InvalidInput";
        case EISDIR: return "IsADirectory";
        case ELOOP: return "FilesystemLoop";
        case ENOENT: return "NotFound";
        case ENOMEM: return "OutOfMemory";
        case ENOSPC: return "StorageFull";
        case ENOSYS: return "Unsupported";
        case EMLINK: return "TooManyLinks";
        case ENAMETOOLONG: return "InvalidFilename";
        case ENETDOWN: return "NetworkDown";
        case ENETUNREACH: return "NetworkUnreachable";
        case ENOTCONN: return "NotConnected";
        case ENOTDIR: return "NotADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EPIPE: return "BrokenPipe";
        case EROFS: return "ReadOnlyFilesystem";
        case ESPIPE: return "NotSeekable";
        case ESTALE: return "StaleNetworkFileHandle";
        case ETIMEDOUT: return "TimedOut";
        case ETXTBSY: return "ExecutableFileBusy";
        case EXDEV: return "CrossesDevices";
        // Two codes share this name, so the kind alone does not tell them apart; the code field
        // printed beside it does.
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EAGAIN: return "WouldBlock";
        default: return "Uncategorized";
    }
}

struct DebugField;

// A value in structural (debug) form, rendered compactly or expanded like `{:#?}`: the expanded
// form puts every field on its own line, four blanks deeper, with a trailing comma.
struct Debug {
    // The shape picks the brackets in render: a Tuple gets round ones, a Struct braces and a List
    // square ones, while an Atom is its text alone.
    enum class Shape { Atom, Tuple, Struct, List };
    Shape shape = Shape::Atom;
    std::string text;  // the atom itself, or the name of a tuple or struct
    std::vector<DebugField> items;  // field names are empty for tuples and lists

    static Debug atom(std::string t);
    static Debug str(const std::string& s);
    static Debug tuple(std::string name, Debug inner);
    static Debug structure(std::string name, std::vector<DebugField> fields);
    static Debug list(const std::vector<std::string>& values);

    void render(std::string& out, bool pretty, const std::string& indent) const;
};

// A named field (the name is empty for tuples and lists). Not a std::pair, and the members of
// Debug are defined out of line: clang with libstdc++ will not instantiate a pair of an incomplete
// type.
struct DebugField {
    std::string first;
    Debug second;
};

Debug Debug::atom(std::string t) { return {Shape::Atom, std::move(t), {}}; }
// Strings are quoted here, once, when the node is built. render writes atoms as they are, so
// numbers and kind names made with atom stay bare.
Debug Debug::str(const std::string& s) { return atom(debug_quote(s)); }
Debug Debug::tuple(std::string name, Debug inner) {
    Debug d{Shape::Tuple, std::move(name), {}};
    d.items.push_back({"", std::move(inner)});
    return d;
}
Debug Debug::structure(std::string name, std::vector<DebugField> fields) {
    return {Shape::Struct, std::move(name), std::move(fields)};
}
Debug Debug::list(const std::vector<std::string>& values) {
    Debug d{Shape::List, "", {}};
    for (const auto& v : values) d.items.push_back({"", str(v)});
    return d;
}

// Appends this node to out and recurses into its items. In compact form an OS error 2 becomes
// Io(Os { code: 2, kind: NotFound, message: "..." }). The caller has already written the indent of
// the first line, so indent serves only the lines that follow it.
void Debug::render(std::string& out, bool pretty, const std::string& indent) const {
    if (shape == Shape::Atom) {
        out += text;
        return;
    }
    const char* open = shape == Shape::Tuple ? "(" : shape == Shape::Struct ? " {" : "[";
    const char* close = shape == Shape::Tuple ? ")" : shape == Shape::Struct ? "}" : "]";
    out += text;
    // Handled before the opening bracket is written, since the general path would put a blank or a
    // line break between the brackets. An empty list of causes is therefore "[]" in both forms.
    if (items.empty()) {
        out += shape == Shape::Struct ? " {}" : shape == Shape::Tuple ? "()" : "[]";
        return;
    }
    out += open;
    const std::string inner = indent + "    ";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (pretty) {
            out += "\n" + inner;
        } else {
            // Compact form separates items with ", ", and only a struct has a blank inside its
            // braces; the matching one is added before the closing brace.
            out += i == 0 ? (shape == Shape::Struct ? " " : "") : ", ";
        }
        if (!items[i].first.empty()) out += items[i].first + ": ";
        items[i].second.render(out, pretty, pretty ? inner : indent);
        if (pretty) out += ",";
    }
    // The closing bracket returns to the indent of the node itself, four blanks left of its items.
    if (pretty) {
        out += "\n" + indent;
    } else if (shape == Shape::Struct) {
        out += " ";
    }
    out += close;
}

const char* kind_prefix(KarvoError::Kind kind) {
    using K = KarvoError::Kind;
    switch (kind) {
        case K::Config: return "Configuration error: ";
        case K::Io: return "IO error: ";
        case K::TomlParse: return "TOML parse error: ";
        case K::TomlSerialize: return "TOML serialization error: ";
        case K::Http: return "HTTP request error: ";
        case K::SystemCheck: return "System check failed: ";
        case K::InsufficientResources: return "Insufficient resources: ";
        case K::Installation: return "Installation failed: ";
        case K::Service: return "Service error: ";
        case K::Network: return "Network error: ";
        case K::KeyManagement: return "Key management error: ";
        case K::Update: return "Update error: ";
        case K::Backup: return "Backup error: ";
        // Empty because message() writes the whole sentence for this kind from the port and the
        // process number.
        case K::PortInUse: return "";
        case K::MissingDependency: return "Missing dependency: ";
        case K::PermissionDenied: return "Permission denied: ";
        case K::Other: return "";
    }
    return "";
}

// Appends text with indent after each newline. The first line gets none, as the caller has already
// placed the cursor: "a\nb" with four blanks puts only "b" four columns in.
void indent_lines(std::string& out, const std::string& text, const char* indent) {
    for (char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
}

}  // namespace

// Code 2 reads "No such file or directory (os error 2)" in the C locale.
std::string os_error_text(int err) { return fmt::format("{} (os error {})", strerror_text(err), err); }

IoError IoError::from_errno(int err) { return IoError(err, os_error_text(err)); }
// errno is read on entry, so this must be called before anything else that may change it, cleanup
// included.
IoError IoError::last_os_error() { return from_errno(errno); }
IoError IoError::custom(std::string message) { return IoError(std::nullopt, std::move(message)); }
// Keeps the OS code of e, so callers can still test it after the text has grown. No separator is
// inserted: the context has to bring its own, such as a trailing ": ".
IoError IoError::in_context(std::string_view context, const IoError& e) {
    return IoError(e.code_, std::string(context) + e.message_);
}

KarvoError KarvoError::io(const IoError& e) {
    KarvoError k(Kind::Io, LowerError{e.message(), {}});
    // The code is kept apart from the message because debug uses it to choose between the Os and
    // Custom forms.
    k.os_code_ = e.raw_os_error();
    return k;
}

KarvoError KarvoError::io_in_context(std::string context, const IoError& e) { return io(e).in_context(context); }

KarvoError KarvoError::port_in_use(std::uint16_t port, std::uint32_t pid) {
    KarvoError k(Kind::PortInUse, std::string());
    k.port_ = port;
    k.pid_ = pid;
    return k;
}

// Returns a changed copy and leaves this error as it was. Adding "b: " and then "a: " gives "a: b:
// ", so each caller further out stands further left.
KarvoError KarvoError::in_context(std::string_view context) const {
    KarvoError k = *this;
    k.context_.insert(0, context);
    // The copy may have brought along text cached by what(), which lacks the new context. Clearing
    // it makes the next call build the message again.
    k.what_.clear();
    return k;
}

std::string KarvoError::message() const {
    if (kind_ == Kind::PortInUse)
        return fmt::format("{}Port {} is already in use by process {}", context_, port_, pid_);
    // The context goes before the kind's prefix: context "x: " and detail "bad" of kind Config
    // give "x: Configuration error: bad".
    return context_ + kind_prefix(kind_) + detail_;
}

// Lists the lower error first and then its own causes, from the outside in. An error without a
// source yields an empty list, even though its detail is part of message().
std::vector<std::string> KarvoError::causes() const {
    std::vector<std::string> out;
    if (!has_source_) return out;
    out.reserve(1 + lower_causes_.size());
    out.push_back(detail_);
    out.insert(out.end(), lower_causes_.begin(), lower_causes_.end());
    return out;
}

// The context is left out of this form.
std::string KarvoError::debug(bool pretty) const {
    Debug d;
    switch (kind_) {
        case Kind::PortInUse:
            d = Debug::structure("PortInUse", {{"port", Debug::atom(std::to_string(port_))},
                                               {"pid", Debug::atom(std::to_string(pid_))}});
            break;
        case Kind::Io:
            if (os_code_) {
                d = Debug::tuple("Io", Debug::structure("Os", {{"code", Debug::atom(std::to_string(*os_code_))},
                                                             {"kind", Debug::atom(os_error_kind(*os_code_))},
                                                             {"message", Debug::str(strerror_text(*os_code_))}}));
            } else {
                d = Debug::tuple("Io", Debug::structure("Custom", {{"kind", Debug::atom("Other")},
                                                                 {"error", Debug::str(detail_)}}));
            }
            break;
        // These kinds show their lower causes as a list beside the message, whereas the default
        // case prints the detail alone, as in Config("...").
        case Kind::TomlParse:
        case Kind::TomlSerialize:
        case Kind::Http:
            d = Debug::tuple(kind_name(kind_),
                             Debug::structure("Error", {{"message", Debug::str(detail_)},
                                                        {"causes", Debug::list(lower_causes_)}}));
            break;
        default:
            d = Debug::tuple(kind_name(kind_), Debug::str(detail_));
            break;
    }
    std::string out;
    d.render(out, pretty, "");
    return out;
}

// Builds the message on first use and keeps it in what_, because the returned pointer needs
// storage that outlives the call.
const char* KarvoError::what() const noexcept {
    try {
        if (what_.empty()) what_ = message();
    } catch (...) {
        // Building the message can throw, for instance when memory runs out, and an exception
        // leaving a noexcept function would end the process. The kind's name is a literal and
        // needs no allocation.
        return kind_name(kind_);
    }
    return what_.c_str();
}

const char* kind_name(KarvoError::Kind kind) {
    using K = KarvoError::Kind;
    switch (kind) {
        case K::Config: return "Config";
        case K::Io: return "Io";
        case K::TomlParse: return "TomlParse";
        case K::TomlSerialize: return "TomlSerialize";
        case K::Http: return "Http";
        case K::SystemCheck: return "SystemCheck";
        case K::InsufficientResources: return "InsufficientResources";
        case K::Installation: return "Installation";
        case K::Service: return "Service";
        case K::Network: return "Network";
        case K::KeyManagement: return "KeyManagement";
        case K::Update: return "Update";
        case K::Backup: return "Backup";
        case K::PortInUse: return "PortInUse";
        case K::MissingDependency: return "MissingDependency";
        case K::PermissionDenied: return "PermissionDenied";
        case K::Other: return "Other";
    }
    return "Unknown";
}

ChainedError::ChainedError(std::string message, std::vector<std::string> causes)
    : message_(std::move(message)), causes_(std::move(causes)) {
    capture_backtrace();
}

ChainedError::ChainedError(const KarvoError& e) : message_(e.message()), causes_(e.causes()) { capture_backtrace(); }

ChainedError::ChainedError(const IoError& e) : message_(e.message()) { capture_backtrace(); }

// Makes the old message the first cause and the new one the headline: message "B" with cause "C"
// becomes "A" with causes "B", "C". It consumes the object, hence the && qualifier, and keeps the
// backtrace taken at construction.
ChainedError ChainedError::context(std::string message) && {
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(message);
    return std::move(*this);
}

// A single cause is printed without a number; two or more are numbered from 0.
std::string ChainedError::report() const {
    std::string out = message_;
    if (!causes_.empty()) {
        out += "\n\nCaused by:";
        if (causes_.size() == 1) {
            out += "\n    ";
            indent_lines(out, causes_.front(), "    ");
        } else {
            for (std::size_t i = 0; i < causes_.size(); ++i) {
                // The number takes five columns and ": " two more, so the seven blanks below line
                // up the further lines of a cause with its first.
                out += fmt::format("\n{:>5}: ", i);
                indent_lines(out, causes_[i], "       ");
            }
        }
    }
    if (backtrace_) {
        out += "\n\nStack backtrace:\n";
        out += *backtrace_;
    }
    return out;
}

void ChainedError::capture_backtrace() {
    const char* sw = std::getenv("KARVO_BACKTRACE");
    // Unset and "0" both turn the trace off. Any other value turns it on, the empty string
    // included.
    if (sw == nullptr || std::strcmp(sw, "0") == 0) return;
    void* frames[128];
    const int n = ::backtrace(frames, 128);
    // backtrace_symbols returns one malloc'd block holding the array and its strings, so a single
    // free releases it all. It returns null on failure, and the loop then prints bare addresses.
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += fmt::format("{:>4}: {}\n", i, symbols ? symbols.get()[i] : fmt::format("{}", frames[i]));
    }
    // The loop ends each frame with a newline; trimming the last one keeps the report from ending
    // in a blank line.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.pop_back();
    }
    backtrace_ = std::move(text);
}

ChainedError with_config_load_context(const KarvoError& e) {
    // The report is headed by this text, followed by the full message of e and then the causes of
    // e.
    return ChainedError(e).context("Failed to load configuration");
}

}  // namespace karvo
