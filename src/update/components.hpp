// The four node components that karvo keeps current from their own repositories' releases: where
// each is installed, its installed version, the check for newer releases and the update of one.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/version.hpp"

namespace karvo::update {

inline constexpr std::string_view COMPONENTS_LOG_TARGET = "karvo_update::components";

enum class Component { Lunoros, Varekos, Ruk, Sdk };

struct ComponentInfo {
    Component component;
    std::string_view display_name;
    std::string_view binary;  // the executable's file name, also matched in assets and archives
    std::string_view repo;
    std::array<std::string_view, 2> spellings;  // unused places empty
};

// In check and listing order.
inline constexpr std::array<ComponentInfo, 4> COMPONENTS = {{
    {Component::Lunoros, "lunoros", "lunoros", "Lunor-Varek-Network/lunoros", {"lunor", "lunoros"}},
    {Component::Varekos, "varekos", "varekos", "Lunor-Varek-Network/varekos", {"varek", "varekos"}},
    {Component::Ruk, "ruk", "ruk", "Lunor-Varek-Network/ruk", {"ruk", "language"}},
    {Component::Sdk, "sdk", "pravik", "Lunor-Varek-Network/sdk", {"sdk", ""}},
}};

const ComponentInfo& info(Component c);

// The component a typed name stands for, after Unicode lower-casing; nothing is trimmed.
std::optional<Component> parse_component(std::string_view name);

// The first of the places that exists (a link counts when its target does), else the first.
std::filesystem::path find_component_binary(Component c);

// put_back_set_aside (update/trusted_backup.hpp) at each place where a <place>.rollback stands, under
// that place's lock (a place with none takes no lock), so that a program an interrupted rollback set
// aside is found where it was: for the component's rollback and update, before the look-up. A place
// where this user may make no file (no lock there: lock_executable) is not this user's to mend, and
// is passed over. Throws KarvoError as lock_executable and put_back_set_aside.
void put_back_set_aside_at_places(Component c, std::string_view log_target);

struct InstalledVersion {
    std::optional<std::string> version{};  // the first word of "--version" that begins with a digit
    // It started but gave no answer: stopped at its limit (10 s), or its output past the cap. Such a
    // binary is there, so it is never "not installed".
    std::optional<std::string> failure{};
};
// Runs the found binary with "--version" (10 s at most). No binary, a failed start, a non-zero exit
// or no such word: no version.
InstalledVersion installed_version(Component c);

struct ComponentUpdate {
    std::string name;  // display name
    std::string current_version;
    std::string latest_version;
};

struct ComponentCheck {
    std::vector<ComponentUpdate> updates;
    std::vector<std::string>
        unchecked;  // display names of the installed components that could not be checked
};

// Each installed component against its latest release. A component whose release cannot be looked
// up, whose "--version" hangs, or whose installed or latest version is no version gets the warning
// "Failed to check <name> for updates: <error>" and goes into `unchecked`; pre-releases and drafts
// are passed over.
ComponentCheck check_component_updates(Releases& releases);

// Installs the component's latest release (no version comparison). Throws KarvoError.
void update_component(Component c, Releases& releases);
// Each listed update in turn, the first failure ending it; "All components are up to date" when
// there is none. Throws KarvoError.
void update_components(const std::vector<ComponentUpdate>& updates, Releases& releases);

}  // namespace karvo::update
