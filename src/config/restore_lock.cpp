#include "config/restore_lock.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/safe_dir.hpp"

namespace karvo::config {

namespace {

std::filesystem::path& node_restore_locks() {
    static std::filesystem::path folder = std::string(NODE_RESTORE_LOCKS);
    return folder;
}

// Root's folder of the locks, made 0700 as every folder of root's state is, then opened to every
// user's look (0755): an operator's start meets root's restore there, and only root makes a file.
void make_node_restore_locks(const std::filesystem::path& folder) {
    const SafeDir locks = SafeDir::open_state_folder(folder);
    struct stat st {};
    if (::fstat(locks.fd(), &st) != 0) throw IoError::last_os_error();
    if ((st.st_mode & 07777) == 0755) return;
    const std::string self = fmt::format("/proc/self/fd/{}", locks.fd());
    if (::chmod(self.c_str(), 0755) != 0) throw IoError::last_os_error();
}

}  // namespace

FileLock take_node_restore_lock(const std::string& node) {
    const std::filesystem::path& folder = node_restore_locks();
    if (::geteuid() == 0) make_node_restore_locks(folder);
    return FileLock::take_name_open_to_all(folder / (node + ".restore"));
}

void set_node_restore_locks_for_tests(std::filesystem::path folder) {
    node_restore_locks() = folder.empty() ? std::filesystem::path(std::string(NODE_RESTORE_LOCKS)) : std::move(folder);
}

}  // namespace karvo::config
