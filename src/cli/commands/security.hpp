// The `security` commands: the audit and the quick check, firewall, hardening, certificates and
// the node key files. Each prints its own report and
// throws karvo::KarvoError on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/model.hpp"

namespace karvo::cli {

void dispatch_security(const SecurityCommands& command);

void security_audit(bool json);
void security_check(bool json);

void security_firewall_status(bool json);
void security_firewall_enable();
void security_firewall_disable();
void security_firewall_allow(std::uint16_t port, const std::string& protocol,
                             const std::optional<std::string>& from);
void security_firewall_delete(std::uint16_t port, const std::string& protocol);
void security_firewall_configure(std::uint16_t rest_lunor, std::uint16_t rest_varek, std::uint16_t p2p_lunor,
                                 std::uint16_t p2p_varek, std::uint16_t metrics);

void security_hardening_status(bool json);
// Fails after printing when a setting could not be changed.
void security_hardening_apply();

void security_cert_list(bool json);
void security_cert_generate(const std::string& common_name, const std::vector<std::string>& san,
                            std::uint32_t days);
void security_cert_renew(const std::string& common_name, const std::vector<std::string>& san);
void security_cert_delete(const std::string& common_name);

// The node id must have passed config::validate_node_id.
void security_keys_list(const std::string& node_id, bool json);
void security_keys_backup(const std::string& node_id);
void security_keys_backups(const std::string& node_id, bool json);
void security_keys_rotate(const std::string& node_id, const std::string& key_type);
void security_keys_fix_permissions(const std::string& node_id);

}  // namespace karvo::cli
