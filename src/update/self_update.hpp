// The update of karvo's own executable from a release of its repository: the latest one, or the
// release of a version the caller names (the HA upgrade and the fleet's rolling update do).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "update/version.hpp"

namespace karvo::update {

inline constexpr std::string_view SELF_LOG_TARGET = "karvo_update::self_update";

// The running executable, links resolved (/proc/self/exe), taken only when its file holds the ELF
// header and program headers the running program was loaded from: started through the dynamic
// loader, /proc/self/exe is the loader. Throws KarvoError::update("Failed to get current executable:
// <system error>", or "… <P> is not the file karvo runs from").
std::filesystem::path current_executable();
// The running executable's path with the extension "bak"; whether it exists is not asked. An
// executable named like its own side files has none (refuse_side_file_name).
std::filesystem::path self_backup_path();

// karvo's release for this run: with `target` the release of that version (the target must be a
// version of ASCII letters, digits, "." and "-", else KarvoError::config), else the latest. Lookup
// errors come as they are (the latest one's are wrapped by unable_to_check); a draft is refused, and
// so is a named release whose tag is another version ("Release <tag> does not match the requested
// version <target>").
const GitHubRelease& self_release(Releases& releases, const std::optional<std::string>& target);
// "Unable to check for updates: <the lookup's message>".
KarvoError unable_to_check(const KarvoError& lookup);

// Replaces the running executable with karvo's release (the latest, or `target`). Without `force`
// it stops at "Already running latest version" when the release is not newer (with a target: when
// it is the running version). Success means the executable was replaced or is already current;
// anything else throws KarvoError. What a rollback killed between its steps left beside karvo is
// mended first, under the lock (put_back_set_aside).
void self_update(bool force, const std::optional<std::string>& target, Releases& releases);
// The same with the lookups of its own run.
void self_update(bool force, const std::optional<std::string>& target);

}  // namespace karvo::update
