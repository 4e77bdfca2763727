// The one form of every ssh the HA library runs, through the system's ssh client:
//   ssh -p <port> -i <key, "~" expanded> <options...> -o BatchMode=yes <user>@<host> <command>
// BatchMode makes ssh fail instead of waiting at a password, passphrase or host-key prompt:
// keepalived, systemd and scripts run these commands with nobody at the terminal. Host keys are
// checked against the user's known hosts, as ssh does by default.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ha/config.hpp"

namespace karvo::ha {

// The options of an ssh that may run for long (the sync's copy, an upgrade's `update self`): it
// gives up on a connection not made within 5 s, and on a peer that answers no keep-alive for a
// minute (4 times 15 s), so that a dead peer ends it in about a minute, whatever the limit of the
// command it runs.
inline constexpr std::string_view SSH_WATCHED_OPTIONS[] = {
    "-o", "ConnectTimeout=5", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4"};

// `options` go after "-i <key>", each as its own argument (for example "-o", "ConnectTimeout=5").
std::vector<std::string> ssh_argv(const NodeConnectionConfig& peer,
                                  std::initializer_list<std::string> options, std::string remote_command);
// ssh_argv with SSH_WATCHED_OPTIONS.
std::vector<std::string> watched_ssh_argv(const NodeConnectionConfig& peer, std::string remote_command);
// ssh -G with the same words but the command: the configuration that ssh would connect with.
std::vector<std::string> ssh_config_argv(const NodeConnectionConfig& peer,
                                         std::initializer_list<std::string> options);

}  // namespace karvo::ha
