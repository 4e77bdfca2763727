#include "ha/ssh.hpp"

#include "base/env.hpp"

namespace karvo::ha {

std::vector<std::string> ssh_argv(const NodeConnectionConfig& peer,
                                  std::initializer_list<std::string> options, std::string remote_command) {
    std::vector<std::string> argv{"ssh", "-p", std::to_string(peer.ssh_port), "-i",
                                  expand_tilde(peer.ssh_key)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(),
                {"-o", "BatchMode=yes", peer.ssh_user + "@" + peer.host, std::move(remote_command)});
    return argv;
}

}  // namespace karvo::ha
