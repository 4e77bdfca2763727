// Drives the virtual-IP part of the HA library from a test, on a pair configuration built from
// KEY=VALUE words (every key optional):
//   ha_driver OP [role=master|slave] [name=N] [method=keepalived|cloudapi|manual] [address=A]
//                [netmask=N] [interface=I] [auth_pass=P] [enabled=true|false] [dir=D]
//   OP: setup | generate | acquire | release | cleanup | priority=<0-255>
// `dir` is the keepalived folder (default /etc/keepalived). A failure prints "ERROR: <message>" on
// standard error and exits 1; acquire and release print "reload: <exit status>" when keepalived was
// reloaded. Log events go to standard error, filtered by KARVO_LOG (default: info).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "ha/vip.hpp"

namespace {

using namespace karvo;
using namespace karvo::ha;

[[noreturn]] void usage() {
    std::fputs("usage: ha_driver OP [KEY=VALUE]...\n", stderr);
    std::exit(2);
}

void print_reload(const std::optional<KeepalivedReload>& r) {
    if (r) std::printf("reload: %s\n", r->status.to_string().c_str());
}

int run(int argc, char** argv) {
    HaConfig cfg;
    cfg.pair = {"test-pair", HaRole::Master, "n1"};
    cfg.vip.enabled = true;
    cfg.vip.address = IpAddress::v4(10, 0, 0, 10);
    cfg.vip.auth_pass = "s3cret";
    std::string dir(VipManager::KEEPALIVED_DIR);
    for (int i = 2; i < argc; ++i) {
        const std::string_view word = argv[i];
        const auto eq = word.find('=');
        if (eq == std::string_view::npos) usage();
        const std::string key(word.substr(0, eq)), value(word.substr(eq + 1));
        if (key == "role" && parse_role(value))
            cfg.pair.role = *parse_role(value);
        else if (key == "name")
            cfg.pair.name = value;
        else if (key == "method" && parse_vip_method(value))
            cfg.vip.method = *parse_vip_method(value);
        else if (key == "address" && IpAddress::parse(value))
            cfg.vip.address = *IpAddress::parse(value);
        else if (key == "netmask")
            cfg.vip.netmask = value;
        else if (key == "interface")
            cfg.vip.interface = value;
        else if (key == "auth_pass")
            cfg.vip.auth_pass = value;
        else if (key == "no_auth_pass")
            cfg.vip.auth_pass.reset();
        else if (key == "enabled")
            cfg.vip.enabled = value == "true";
        else if (key == "dir")
            dir = value;
        else
            usage();
    }
    const VipManager vip(cfg, dir);
    const std::string_view op = argv[1];
    if (op == "setup")
        vip.setup();
    else if (op == "generate")
        vip.generate_keepalived_config();
    else if (op == "acquire")
        print_reload(vip.acquire_vip());
    else if (op == "release")
        print_reload(vip.release_vip());
    else if (op == "cleanup")
        vip.cleanup();
    else if (op.starts_with("priority="))
        vip.update_keepalived_priority(static_cast<std::uint8_t>(std::stoi(std::string(op.substr(9)))));
    else
        usage();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    karvo::log::init(karvo::log::Level::Info);
    try {
        return run(argc, argv);
    } catch (const karvo::ha::HaError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "ERROR: %s\n", e.message().c_str());
    }
    return 1;
}
