/*
 * Collects the hardware snapshot, the role verdicts and the optional port check into one
 * CheckReport, then renders it as text or as JSON. The roles chosen by select_check_roles go into
 * build_check_report, whose result either renderer takes. The renderers only read the report and
 * probe nothing, so both forms show the same findings. An absent optional value is mostly left out
 * of the text or replaced by a fallback, but is written as null in the JSON.
 */
#include "provision/check_report.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "ui/output.hpp"
#include "ui/style.hpp"

namespace karvo::provision {

namespace {

void print_system(const HardwareInfo& hw) {
    ui::print_header("System Information");

    ui::print_section("CPU");
    ui::print_kv("Model", hw.cpu.name);
    ui::print_kv("Cores",
                 fmt::format("{} physical, {} logical", hw.cpu.physical_cores, hw.cpu.logical_cores));
    if (hw.cpu.frequency_mhz) ui::print_kv("Frequency", fmt::format("{} MHz", *hw.cpu.frequency_mhz));
    ui::print_kv("Architecture", hw.cpu.arch);

    ui::print_section("Memory");
    ui::print_kv("Total", ui::format_size(hw.memory.total_bytes));
    ui::print_kv("Available", ui::format_size(hw.memory.available_bytes));
    // Zero means there is no swap to show, so the line is left out; the JSON form still carries
    // the 0.
    if (hw.memory.swap_total_bytes != 0) ui::print_kv("Swap", ui::format_size(hw.memory.swap_total_bytes));

    ui::print_section("Storage");
    ui::print_kv("Mount", hw.storage.mount_point);
    ui::print_kv("Total", ui::format_size(hw.storage.total_bytes));
    ui::print_kv("Available", ui::format_size(hw.storage.available_bytes));
    ui::print_kv("Type", hw.storage.is_ssd ? "SSD/NVMe" : "HDD");

    ui::print_section("GPU");
    // A missing record and one marked unavailable print the same here, while system_json writes
    // null for the first and an object for the second.
    if (hw.gpu && hw.gpu->available) {
        ui::print_kv("Model", hw.gpu->name);
        ui::print_kv("VRAM", ui::format_size(hw.gpu->vram_bytes));
        if (hw.gpu->cuda_version) ui::print_kv("CUDA", *hw.gpu->cuda_version);
        if (hw.gpu->driver_version) ui::print_kv("Driver", *hw.gpu->driver_version);
    } else {
        ui::print_list_item("Status", "No compatible GPU detected");
    }

    ui::print_section("Network");
    if (hw.network.available) {
        ui::print_kv("Interface", hw.network.interface);
        ui::print_kv("Status", "Connected");
    } else {
        ui::print_warning("No network interfaces detected");
    }
}

SortedJson item_json(const CheckItem& item) { return {{"message", item.message}, {"passed", item.passed}}; }

// Turns an absent value into an explicit null, so that a reader of the JSON finds the key in
// either case.
template <typename T>
SortedJson opt(const std::optional<T>& v) {
    return v ? SortedJson(*v) : SortedJson(nullptr);
}

SortedJson system_json(const HardwareInfo& hw) {
    // Created as an array so that a host without interfaces yields [] and not null.
    SortedJson interfaces = SortedJson::array();
    for (const HardwareInterface& i : hw.network.interfaces)
        interfaces.push_back({{"name", i.name}, {"rx_bytes", i.rx_bytes}, {"tx_bytes", i.tx_bytes}});
    SortedJson gpu = nullptr;
    if (hw.gpu) {
        gpu = {{"available", hw.gpu->available},
               {"cuda_version", opt(hw.gpu->cuda_version)},
               {"driver_version", opt(hw.gpu->driver_version)},
               {"name", hw.gpu->name},
               {"vram_bytes", hw.gpu->vram_bytes}};
    }
    return {
        {"cpu",
         {{"arch", hw.cpu.arch},
          {"frequency_mhz", opt(hw.cpu.frequency_mhz)},
          {"logical_cores", hw.cpu.logical_cores},
          {"name", hw.cpu.name},
          {"physical_cores", hw.cpu.physical_cores}}},
        {"gpu", gpu},
        {"memory",
         {{"available_bytes", hw.memory.available_bytes},
          {"swap_total_bytes", hw.memory.swap_total_bytes},
          {"swap_used_bytes", hw.memory.swap_used_bytes},
          {"total_bytes", hw.memory.total_bytes},
          {"used_bytes", hw.memory.used_bytes}}},
        {"network",
         {{"available", hw.network.available},
          {"interface", hw.network.interface},
          {"interfaces", interfaces}}},
        {"storage",
         {{"available_bytes", hw.storage.available_bytes},
          {"fs_type", hw.storage.fs_type},
          {"is_ssd", hw.storage.is_ssd},
          {"mount_point", hw.storage.mount_point},
          {"total_bytes", hw.storage.total_bytes}}},
    };
}

}  // namespace

void print_check_item(std::string_view area, const CheckItem& item) {
    const std::string line = std::string(area) + ": " + item.message;
    if (item.passed) {
        ui::print_success(line);
    } else {
        ui::print_error(line);
    }
}

std::vector<config::NodeRole> select_check_roles(const std::optional<std::vector<std::string>>& given) {
    // Only a missing option selects the defaults; a list that is present but empty gives no roles
    // at all.
    if (!given) return {DEFAULT_CHECK_ROLES.begin(), DEFAULT_CHECK_ROLES.end()};
    std::vector<config::NodeRole> roles;
    for (const std::string& value : *given) {
        // "Prover" and "PROVER" both reach parse_role as "prover". The error below quotes the
        // value as typed.
        auto role = config::parse_role(ascii_lowercase(value));
        if (!role) {
            // The first unknown value ends the call, so no partial list is returned.
            throw KarvoError::other("Unknown role '" + value +
                                    "' (expected one of: validator, prover, client, dev, archive, rpc)");
        }
        roles.push_back(*role);
    }
    return roles;
}

CheckReport build_check_report(HardwareInfo hw, const std::vector<config::NodeRole>& roles, bool ports) {
    // hw is moved from here, so the checks below must read report.hardware.
    CheckReport report{std::move(hw), {}, std::nullopt};
    for (config::NodeRole role : roles)
        report.roles.push_back(check_role_requirements(report.hardware, role));
    // An absent list, unlike an empty one, makes the text drop the whole section and the JSON
    // write null.
    if (ports) report.ports = check_ports(CHECK_PORTS);
    return report;
}

void print_check_text(const CheckReport& report) {
    ui::print_banner();
    print_system(report.hardware);

    ui::print_header("Role Requirements");
    for (const RequirementsResult& r : report.roles) {
        ui::print_section(std::string(config::role_display_name(r.role)) + " Node");
        if (r.meets_requirements) {
            ui::print_success("System meets requirements");
        } else {
            ui::print_error("System does not meet requirements");
            // The failures come before the four item lines, so the reasons stand directly under
            // the verdict.
            for (const std::string& line : r.failures) ui::print_hint(line);
        }
        print_check_item("CPU", r.cpu);
        print_check_item("Memory", r.memory);
        print_check_item("Storage", r.storage);
        print_check_item("GPU", r.gpu);
    }

    if (report.ports) {
        ui::print_header("Port Availability");
        for (const PortAvailability& p : *report.ports) {
            // Only the text falls back to "Unknown"; the JSON keeps null for a port without a
            // description.
            const std::string label = p.description.value_or("Unknown");
            if (p.available) {
                ui::print_success(fmt::format("Port {} ({}) - Available", p.port, label));
            } else if (p.used_by_pid) {
                // A busy port may come without a PID, hence the plain form in the last branch.
                ui::print_error(
                    fmt::format("Port {} ({}) - In use by PID {}", p.port, label, *p.used_by_pid));
            } else {
                ui::print_error(fmt::format("Port {} ({}) - In use", p.port, label));
            }
        }
    }

    std::string rule;
    // The rule character takes three bytes in UTF-8, so it is appended as a string 60 times rather
    // than filled in as a single char; the result is 180 bytes long.
    for (int i = 0; i < 60; ++i) rule += "─";
    ui::write_line(ui::paint(rule, ui::Style{ui::Color::None, false, true, false}));
    ui::write_line("");
}

SortedJson check_report_json(const CheckReport& report) {
    // Stays null when ports were not checked; an array, even an empty one, means that they were.
    SortedJson ports = nullptr;
    if (report.ports) {
        ports = SortedJson::array();
        for (const PortAvailability& p : *report.ports) {
            ports.push_back({{"available", p.available},
                             {"description", opt(p.description)},
                             {"port", p.port},
                             {"used_by_pid", opt(p.used_by_pid)}});
        }
    }
    // Explicitly an array, so that an empty role selection gives [] and not null.
    SortedJson roles = SortedJson::array();
    for (const RequirementsResult& r : report.roles) {
        // "issues" carries the same failure lines that the text prints as hints, and "role" takes
        // role_name where the text takes role_display_name.
        roles.push_back({{"cpu", item_json(r.cpu)},
                         {"gpu", item_json(r.gpu)},
                         {"issues", r.failures},
                         {"memory", item_json(r.memory)},
                         {"passed", r.meets_requirements},
                         {"role", std::string(config::role_name(r.role))},
                         {"storage", item_json(r.storage)}});
    }
    return {{"ports", ports}, {"role_checks", roles}, {"system", system_json(report.hardware)}};
}

}  // namespace karvo::provision
