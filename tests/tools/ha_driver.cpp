// Drives the virtual-IP part of the HA library from a test, on a pair configuration built from
// KEY=VALUE words (every key optional):
//   ha_driver OP [role=master|slave] [name=N] [method=keepalived|cloudapi|manual] [address=A]
//                [netmask=N] [interface=I] [auth_pass=P] [enabled=true|false] [dir=D]
//   OP: setup | generate | acquire | release | cleanup | priority=<0-255>
// `dir` is the keepalived folder (default /etc/keepalived). A failure prints "ERROR: <message>" on
// standard error and exits 1; acquire and release print "reload: <exit status>" when keepalived was
// reloaded. Log events go to standard error, filtered by KARVO_LOG (default: info).
//
// The heartbeat tasks, each run until standard input ends:
//   ha_driver receive bind=A:P peer=IP [timeout_ms=N] [checks=N]
//     prints "port <bound port>" at once, and at the end the last heartbeat kept (its datagram
//     form) or "none";
//   ha_driver send to=A:P [interval_ms=N] [node=ID] [role=R]
//     from an ephemeral port on 0.0.0.0, connected to A:P.
// And one height query: ha_driver height host=H port=P, printing the height.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/udp.hpp"
#include "ha/heartbeat.hpp"
#include "ha/sync.hpp"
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

void wait_for_end_of_input() {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
}

udp::SocketAddress socket_address(const std::string& text) {
    const auto a = udp::SocketAddress::parse(text);
    if (!a) usage();
    return *a;
}

int run(int argc, char** argv) {
    HaConfig cfg;
    std::string bind_to, send_to, peer, host;
    std::uint16_t port = 0;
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
        else if (key == "bind")
            bind_to = value;
        else if (key == "to")
            send_to = value;
        else if (key == "peer")
            peer = value;
        else if (key == "host")
            host = value;
        else if (key == "port")
            port = static_cast<std::uint16_t>(std::stoul(value));
        else if (key == "timeout_ms")
            cfg.heartbeat.timeout_ms = std::stoull(value);
        else if (key == "interval_ms")
            cfg.heartbeat.interval_ms = std::stoull(value);
        else if (key == "checks")
            cfg.failover.confirmation_checks = static_cast<std::uint32_t>(std::stoul(value));
        else if (key == "node")
            cfg.pair.node_id = value;
        else
            usage();
    }
    const std::string_view op = argv[1];
    if (op == "receive") {
        UniqueFd socket = udp::bind(socket_address(bind_to));
        udp::set_nonblocking(socket.get());
        std::printf("port %u\n", unsigned(udp::local_address(socket.get()).port));
        std::fflush(stdout);
        const auto peer_ip = IpAddress::parse(peer);
        if (!peer_ip) usage();
        HeartbeatReceiver receiver(cfg);
        receiver.start(std::move(socket), *peer_ip);
        wait_for_end_of_input();
        receiver.stop();
        const auto last = receiver.last_heartbeat();
        std::printf("%s\n", last ? encode_heartbeat(*last)->c_str() : "none");
        return 0;
    }
    if (op == "send") {
        UniqueFd socket = udp::bind(socket_address("0.0.0.0:0"));
        udp::set_nonblocking(socket.get());
        udp::connect(socket.get(), socket_address(send_to));
        HeartbeatSender sender(cfg);
        sender.start(std::move(socket));
        wait_for_end_of_input();
        sender.stop();
        return 0;
    }
    if (op == "height") {
        std::printf("%llu\n", static_cast<unsigned long long>(query_block_height(host, port)));
        return 0;
    }
    const VipManager vip(cfg, dir);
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
    } catch (const karvo::IoError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "ERROR: IoError: %s\n", e.message().c_str());
    }
    return 1;
}
