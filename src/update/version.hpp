// Release versions: the reader of version texts (tags, `--version` values, program output) and
// the check that a version given on the command line may travel inside a remote command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace karvo::update {

// major.minor.patch with an optional pre-release (the text after the first "-", possibly empty).
// There is no build metadata: "+" means nothing of its own.
struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::optional<std::string> pre;

    // White space (Unicode) around the text and every leading lower-case "v" are dropped; pieces
    // after the third are ignored. Throws KarvoError::Config "Invalid version format: <t>" (fewer
    // than three pieces), "Invalid major version: <piece>" (minor, patch alike).
    static Version parse(std::string_view text);

    // "1.2.3", "1.2.3-rc1"; an empty pre-release keeps its "-". No "v".
    std::string to_string() const;

    bool operator==(const Version&) const = default;
};

// The version an operator names for an update (`update --version V`, `fleet update V`): it must
// read as a Version and hold only ASCII letters, digits, "." and "-", because it is passed on to
// other hosts inside a command line, where a space or ";" would change the command. Throws the
// parse error, or KarvoError::Config "Invalid version format: <text>" for any other character.
Version parse_target_version(std::string_view text);

}  // namespace karvo::update
