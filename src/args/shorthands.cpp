/*
 * Builds the commands and arguments that several command groups declare alike, so that a name,
 * short letter or value placeholder is spelled once. The three `leaf` overloads stack: each longer
 * one calls the next shorter one and adds its own part.
 */
#include "args/shorthands.hpp"

namespace karvo::args {

Command leaf(std::string name, std::string about) {
    Command c(std::move(name));
    c.set_about(std::move(about));
    return c;
}

Command leaf(std::string name, std::string group_id, std::string about) {
    Command c = leaf(std::move(name), std::move(about));
    c.group(std::move(group_id));
    return c;
}

Command leaf(std::string name, std::string group_id, std::string about, std::vector<Arg> args) {
    Command c = leaf(std::move(name), std::move(group_id), std::move(about));
    for (Arg& a : args) c.add(std::move(a));
    // The vector is the function's own copy, so its elements can be moved out in order.
    return c;
}

Arg json_flag(std::string help) { return Arg::flag("json", 0, "json", std::move(help)); }

Arg output_option(std::string help) {
    return Arg::option("output", 'o', "output", "OUTPUT", std::move(help));
}

Arg node_option(std::string help) { return Arg::option("node", 'n', "node", "NODE", std::move(help)); }

Arg config_option(std::string help) {
    return Arg::option("config", 'c', "config", "CONFIG", std::move(help));
}

Arg port_option(std::string help) {
    return Arg::option("port", 'p', "port", "PORT", std::move(help)).parser(u16_parser());
}

}  // namespace karvo::args
