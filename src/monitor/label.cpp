/*
 * Settles a label by early returns: a configured string first, then the host name, then a
 * constant, with the file's read and parse errors turned into the constant.
 */
#include "monitor/label.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "base/bounded_read.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/toml_doc.hpp"
#include "base/utf8.hpp"

namespace karvo::monitor {

namespace {

constexpr const char* kDefault = "default";

std::string host_or_default(const HostNameFn& host_name) {
    // Calling an empty std::function would throw, so one counts as no name.
    auto name = host_name ? host_name() : std::nullopt;
    return name ? *name : kDefault;
}

}  // namespace

std::string resolve_node_label(const std::optional<std::string>& config_dir, const HostNameFn& host_name) {
    if (!config_dir) return kDefault;
    const std::string path = *config_dir + "/karvo/config.toml";
    struct stat st {};
    // stat follows symbolic links, so a dangling link counts as missing too.
    if (::stat(path.c_str(), &st) != 0) return host_or_default(host_name);
    std::string text;
    try {
        text = read_config_file(path);
    } catch (const IoError&) {
        return kDefault;
    }
    toml_doc::Table doc;
    try {
        doc = toml_doc::parse(text);
    } catch (const toml_doc::Fault&) {
        return kDefault;
    }
    if (const toml_doc::Value* v = doc.find("node_id")) {
        // A value of another type, such as node_id = 7, falls through to the host name.
        if (const std::string* s = v->as_string()) return *s;
    }
    return host_or_default(host_name);
}

std::string resolve_node_label() { return resolve_node_label(user_config_dir(), system_host_name); }

std::optional<std::string> system_host_name() {
    // The last byte stays zero, since a truncated name may come back unterminated.
    char buf[HOST_NAME_MAX + 2] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return utf8_lossy(buf);
}

}  // namespace karvo::monitor
