// The extraction and commit of a restore: every member of the archive staged, the archive proven
// whole, every destination checked, then the journal's plan written, the files put at their hidden
// names, the commit mark made and the renames done.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/age.hpp"
#include "backup/restore_finish.hpp"
#include "backup/restore_plan.hpp"
#include "base/fs.hpp"

namespace karvo::backup {

struct ExpectedDigest {
    std::string checksum;
};

// Reads the whole archive into the staging directory, proves it good, checks every destination,
// then plans, prepares, marks and renames. `before_commit`, when given, runs last before the commit
// mark (the second ask whether the node runs): its refusal takes the preparation back.
// `record_files`, the member names the backup's record lists, are judged before the archive is read
// (a final name no rename may replace refused with nothing staged), the rest after staging.
void unpack(int archive_fd, bool compressed, const age::X25519Identity* identity, Layout& layout,
            const std::optional<FileOwner>& owner, const std::string& id,
            const std::optional<ExpectedDigest>& expected, const journal::RenameFn& rename,
            const std::function<void()>& before_commit, const std::vector<std::string>& record_files = {});

}  // namespace karvo::backup
