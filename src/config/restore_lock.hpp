// The lock of a node's restore, where a restore of the node and a start of it meet: a restore holds
// it from before it looks at the node's folders to its end, a start from before systemctl to the end
// of its probe (and from before it finishes an interrupted restore, where there is one).
#pragma once

#include <filesystem>
#include <string>

#include "base/file_lock.hpp"

namespace karvo::config {

// "<data_dir>/<node>.restore", locked as FileLock::take_name locks a name, waiting as it waits.
// Throws IoError as FileLock::take_name (LockHeldError while another run holds it).
FileLock take_node_restore_lock(const std::filesystem::path& data_dir, const std::string& node);

}  // namespace karvo::config
