/*
 * Builds argument lists for the ssh client and runs nothing itself. The three public functions
 * share one builder and differ in the options they pass, in -G and in whether a command follows
 * the destination.
 */
#include "ha/ssh.hpp"

#include <iterator>

#include "base/env.hpp"

namespace karvo::ha {

namespace {

// A template because callers pass either an initializer_list of strings or the array of
// string_views; std::begin and std::end work on both.
template <typename Options>
std::vector<std::string> ssh_connection_argv(const NodeConnectionConfig& peer, const Options& options,
                                             bool print_config) {
    std::vector<std::string> argv{"ssh"};
    if (print_config) argv.emplace_back("-G");
    argv.insert(argv.end(), {"-p", std::to_string(peer.ssh_port), "-i", expand_tilde(peer.ssh_key)});
    argv.insert(argv.end(), std::begin(options), std::end(options));
    // ssh keeps the first value it gets for an option, so a BatchMode among `options` would win
    // over this one. The destination comes last, since what follows it is the remote command.
    argv.insert(argv.end(), {"-o", "BatchMode=yes", peer.ssh_user + "@" + peer.host});
    return argv;
}

}  // namespace

std::vector<std::string> ssh_argv(const NodeConnectionConfig& peer,
                                  std::initializer_list<std::string> options, std::string remote_command) {
    std::vector<std::string> argv = ssh_connection_argv(peer, options, false);
    // One argument, which the peer's shell parses, so the caller has to quote its words.
    argv.push_back(std::move(remote_command));
    return argv;
}

std::vector<std::string> watched_ssh_argv(const NodeConnectionConfig& peer, std::string remote_command) {
    std::vector<std::string> argv = ssh_connection_argv(peer, SSH_WATCHED_OPTIONS, false);
    argv.push_back(std::move(remote_command));
    return argv;
}

std::vector<std::string> ssh_config_argv(const NodeConnectionConfig& peer,
                                         std::initializer_list<std::string> options) {
    return ssh_connection_argv(peer, options, true);
}

}  // namespace karvo::ha
