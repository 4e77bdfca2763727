// Drives the node-configuration library from a test:
//   config_driver canonical FILE        -> the canonical document of FILE on standard output
//   config_driver save FILE             -> reads FILE and saves it as the configuration of $HOME
//   config_driver generate FILE [ID]    -> generates the system files of the node ID (default: the
//                                          first) of the configuration document FILE
//   config_driver logrotate DIR ID...   -> writes each node's logrotate file into DIR, as named in
//                                          /etc/logrotate.d
// A failure prints "ERROR: <kind>: <message>" on standard error and exits 1. Log events go to
// standard error, filtered by KARVO_LOG (default: info).
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "config/system_files.hpp"
#include "driver_main.hpp"

namespace {

int usage() {
    std::fputs("usage: config_driver canonical FILE | save FILE | generate FILE [ID] | logrotate DIR ID...\n",
               stderr);
    return 2;
}

karvo::config::Config read_document(const char* file) {
    return karvo::config::Config::parse(karvo::read_config_file(file));
}

int run(int argc, char** argv) {
    const std::string_view mode = argv[1];
    if (mode == "logrotate") {
        const std::filesystem::path dir = argv[2];
        for (int i = 3; i < argc; ++i) {
            karvo::write_file_atomic(dir / karvo::config::logrotate_path(argv[i]).filename(),
                                     karvo::config::render_logrotate_config(argv[i]), 0644);
        }
        return 0;
    }
    const karvo::config::Config cfg = read_document(argv[2]);
    if (mode == "canonical" && argc == 3) {
        std::fputs(cfg.to_toml().c_str(), stdout);
        return 0;
    }
    if (mode == "save" && argc == 3) {
        cfg.save();
        return 0;
    }
    if (mode == "generate" && argc <= 4) {
        const karvo::config::NodeInstance* node = nullptr;
        if (argc == 4)
            node = cfg.find_node(argv[3]);
        else if (!cfg.nodes.instances.empty())
            node = &cfg.nodes.instances.front();
        if (!node) {
            std::fputs("ERROR: no such node\n", stderr);
            return 1;
        }
        karvo::config::generate_configuration_files(*node);
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    return karvo::tools::run_driver([&] { return run(argc, argv); });
}
