// The pieces of generate_configuration_files, each a step of its own: the runtime file, the unit
// (with the service user and data directories it needs), the logrotate file. The texts are built
// by pure functions so that they can be checked byte for byte.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace karvo::config {

inline constexpr std::string_view SERVICE_USER = "karvo";
inline constexpr std::string_view NODE_EXECUTABLE = "/usr/local/bin/ossinet";
inline constexpr std::string_view UNIT_DIR = "/etc/systemd/system";
inline constexpr std::string_view LOGROTATE_DIR = "/etc/logrotate.d";

struct DataDirectory {
    std::string_view path;
    std::string_view mode;
    // In a folder the service user owns, where it could plant a link: made by that user itself,
    // for install run by root would chown and chmod whatever the link points to.
    bool by_service_user;
};
// Created in this order, owned by the service user; the keys directory is private to it.
inline constexpr DataDirectory DATA_DIRECTORIES[] = {
    {"/var/lib/karvo", "0750", false},      {"/var/lib/karvo/lunor", "0750", true},
    {"/var/lib/karvo/varek", "0750", true}, {"/var/lib/karvo/keys", "0700", true},
    {"/var/log/karvo", "0750", false},
};

std::filesystem::path unit_path(std::string_view node_id);
std::filesystem::path logrotate_path(std::string_view node_id);

// One argument of an ExecStart line, in double quotes, so that systemd passes it on unchanged:
// '\' and '"' escaped, '%' and '$' doubled. Throws KarvoError::Config for a control character or
// bytes that are not UTF-8, which a unit file cannot carry.
std::string quote_exec_arg(std::string_view arg);

std::vector<std::string_view> bootstrap_peers(Network network);
std::string_view node_type_args(NodeRole role);

std::string render_runtime_config(const NodeInstance& node);
std::string render_systemd_unit(const NodeInstance& node, const std::filesystem::path& runtime_file);
std::string render_logrotate_config(std::string_view node_id);

void generate_node_config(const NodeInstance& node);
void generate_systemd_service(const NodeInstance& node, const std::optional<KeyImport>& import = std::nullopt);
void ensure_service_user();
void create_data_directories();
// The node's own folder (0750) and its keys folder (0700), both made by the service user.
void create_node_directories(std::string_view node_id);
// Whether each of the import's files can be read as the running user, as `keys import` reads it
// (open_key_sources: another user's link refused, the operator's own followed): a regular file
// within MAX_KEY_FILE_BYTES. Reads nothing. Throws KarvoError::Io with that command's texts ("Is a
// directory (os error 21)", "<path> is larger than 4194304 bytes", "<link> is a symbolic link owned
// by another user", ...).
void check_key_import(const KeyImport& import);
// Copies the import's files into the node's keys folder (keys::node_keys_folder: the runtime file
// written before names it), as `keys import` places a set: "Importing keys from <source>...", every
// file read as the running user (as check_key_import opens it) before any is written, then the
// whole set placed by the service user under the folder's lock, the one the keys commands take as
// root (/run/karvo-keys/<device>-<inode>.lock, held by a root shell through sudo for the service
// user's work): each file a file of its own, its source's mode within 0600, each one of other bytes
// that it replaces kept first ("Kept the key it replaced: <path>"), a new private key taking the
// folder's public.key and address with it ("Set aside ..."), the private key last; then "Imported
// <n> key file(s)". Throws KarvoError: Io for a file that cannot be read, KeyManagement "<folder>
// is in use by another karvo run (still held after 10 s)", "Failed to import <path>: <stderr>"
// naming the file it met when the set cannot be placed (the keys there before stay whole).
void import_node_keys(std::string_view node_id, const KeyImport& import);
void generate_logrotate_config(const NodeInstance& node);

}  // namespace karvo::config
