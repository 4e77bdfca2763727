// The value of the `node` label of every sample the endpoint serves, fixed when it starts.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace karvo::monitor {

using HostNameFn = std::function<std::optional<std::string>()>;

// From the per-user configuration directory (absent: "default"):
//   <dir>/karvo/config.toml missing (no metadata)            → the host name
//   unreadable, not UTF-8, not a regular file, not TOML      → "default"
//   a top-level string `node_id` (an empty one too)          → that string
//   otherwise                                                → the host name
// The host name is `host_name()`; absent, the label is "default". Nothing is printed or logged:
// every fallback is silent. Only `node_id` is read; nothing else in the file matters.
std::string resolve_node_label(const std::optional<std::string>& config_dir, const HostNameFn& host_name);

// The same over user_config_dir() and the system's host name.
std::string resolve_node_label();

// gethostname(2) as lossy UTF-8; absent when it fails.
std::optional<std::string> system_host_name();

}  // namespace karvo::monitor
