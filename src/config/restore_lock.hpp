// The lock of a node's restore, where a restore of the node and a start of it meet: a restore holds
// it from before it looks at the node's folders to its end, a start from before systemctl to the end
// of its probe (and from before it finishes an interrupted restore, where there is one).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/file_lock.hpp"

namespace karvo::config {

// Where the restore locks of the host's nodes lie: root's own folder, 0755, emptied at boot. One lock
// per node id, as there is one unit and one runtime file per id, whoever runs the restore or start
// and whichever data folder their configuration names.
inline constexpr std::string_view NODE_RESTORE_LOCKS = "/run/karvo-restore";

// The host's lock of node `node`'s restore: "<NODE_RESTORE_LOCKS>/.<node>.restore.lock", taken as
// FileLock::take_name_open_to_all takes it, waiting as it waits. Run as root, the folder is made
// where missing (and refused where another user owns it or others may write it, as
// SafeDir::open_state_folder refuses) and the lock file with it; any other user takes the lock only
// where root made both, and fails with the folder's error (ENOENT, EACCES) otherwise: a start then
// goes through root. Throws IoError (LockHeldError while another run holds it).
FileLock take_node_restore_lock(const std::string& node);

// Where the restore locks lie for the rest of this process: `folder`, or NODE_RESTORE_LOCKS again
// when it is empty. Unit tests run as root give their own, so that the host's /run stays as it was.
void set_node_restore_locks_for_tests(std::filesystem::path folder);

}  // namespace karvo::config
