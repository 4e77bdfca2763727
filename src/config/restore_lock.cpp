#include "config/restore_lock.hpp"

namespace karvo::config {

FileLock take_node_restore_lock(const std::filesystem::path& data_dir, const std::string& node) {
    return FileLock::take_name(data_dir / (node + ".restore"));
}

}  // namespace karvo::config
