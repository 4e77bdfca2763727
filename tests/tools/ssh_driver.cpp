// Runs the fleet's SSH client once from a test, with the known-hosts file of $HOME:
//   ssh_driver [--port P] [--user U] [--key FILE] [--timeout SECS] [--limit SECS] HOST COMMAND
//   ssh_driver --test [--port P] [--user U] [--key FILE] [--timeout SECS] HOST
// With --limit the call is one of karvo's queries (SshConnection::execute), without it the
// operator's command (SshConnection::run, its output kept whole). Prints one JSON object:
// {"stdout", "stderr", "exit_code"} for an output, {"kind", "error"} for a ConnectionError,
// {"reachable"} with --test. With --parallel N the call runs N times at once, one thread each, and
// the objects come as an array, every call checked against one reading of the file, as a fleet
// command's sessions are. A library that cannot be loaded: exit 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/number.hpp"
#include "fleet/connection.hpp"
#include "fleet/kept_output.hpp"
#include "fleet/known_hosts.hpp"

namespace {

const char* kind_name(karvo::fleet::ConnectionError::Kind k) {
    using K = karvo::fleet::ConnectionError::Kind;
    switch (k) {
        case K::ConnectionFailed:
            return "ConnectionFailed";
        case K::AuthenticationFailed:
            return "AuthenticationFailed";
        case K::CommandFailed:
            return "CommandFailed";
        case K::KeyLoadingFailed:
            return "KeyLoadingFailed";
        case K::Timeout:
            return "Timeout";
        case K::Io:
            break;
    }
    return "Io";
}

std::uint64_t number(const char* text) {
    auto v = karvo::parse_unsigned(text);
    if (auto* n = std::get_if<std::uint64_t>(&v)) return *n;
    std::fprintf(stderr, "ssh_driver: not a number: %s\n", text);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    karvo::fleet::NodeConfig node;
    karvo::fleet::SshDefaults defaults;
    bool test = false;
    std::uint64_t parallel = 0;
    std::optional<std::uint64_t> limit;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--test")
            test = true;
        else if (a == "--port" && has_value)
            node.port = static_cast<std::uint16_t>(number(argv[++i]));
        else if (a == "--user" && has_value)
            node.user = argv[++i];
        else if (a == "--key" && has_value)
            node.key_path = argv[++i];
        else if (a == "--parallel" && has_value)
            parallel = number(argv[++i]);
        else if (a == "--timeout" && has_value)
            defaults.timeout_secs = number(argv[++i]);
        else if (a == "--limit" && has_value)
            limit = number(argv[++i]);
        else
            rest.push_back(a);
    }
    if (rest.size() != (test ? 1u : 2u)) {
        std::fputs(
            "usage: ssh_driver [--test] [--port P] [--user U] [--key FILE] [--timeout SECS] [--limit SECS] "
            "HOST "
            "[COMMAND]\n",
            stderr);
        return 2;
    }
    node.id = "node";
    node.host = rest[0];
    try {
        karvo::fleet::load_ssh_client();
    } catch (const karvo::ChainedError& e) {
        std::fprintf(stderr, "Error: %s\n", e.message().c_str());
        return 1;
    }
    const karvo::fleet::SshConnection connection(node, defaults);
    const karvo::fleet::KnownHosts known_hosts(karvo::fleet::known_hosts_path());
    const auto error = [](const karvo::fleet::ConnectionError& e) {
        return karvo::Json{{"kind", kind_name(e.kind)}, {"error", e.display()}};
    };
    const auto call = [&]() -> karvo::Json {
        if (test) return karvo::Json{{"reachable", connection.test_connection(known_hosts)}};
        if (limit) {
            const auto result = connection.execute(rest[1], *limit, known_hosts);
            if (const auto* o = std::get_if<karvo::fleet::CommandOutput>(&result))
                return karvo::Json{
                    {"stdout", o->stdout_text}, {"stderr", o->stderr_text}, {"exit_code", o->exit_code}};
            return error(std::get<karvo::fleet::ConnectionError>(result));
        }
        karvo::fleet::KeptOutput kept;
        const auto result = connection.run(rest[1], kept, known_hosts);
        if (const auto* f = std::get_if<karvo::fleet::Finished>(&result))
            return karvo::Json{{"stdout", kept.out().text()}, {"stderr", kept.err().text()}, {"exit_code", f->exit_code}};
        return error(std::get<karvo::fleet::ConnectionError>(result));
    };
    karvo::Json out;
    if (parallel == 0) {
        out = call();
    } else {
        std::vector<karvo::Json> results(parallel);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < results.size(); ++i)
            threads.emplace_back([&, i] { results[i] = call(); });
        for (auto& t : threads) t.join();
        out = karvo::Json(results);
    }
    std::puts(karvo::to_pretty_json(out).c_str());
    return 0;
}
