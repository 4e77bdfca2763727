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
void generate_systemd_service(const NodeInstance& node);
void ensure_service_user();
void create_data_directories();
// The node's own folder (0750) and its keys folder (0700), both made by the service user.
void create_node_directories(std::string_view node_id);
void generate_logrotate_config(const NodeInstance& node);

}  // namespace karvo::config
