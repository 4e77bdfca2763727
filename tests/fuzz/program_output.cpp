// The readers of outside programs' output: systemctl show and is-active, df, ufw status, ss,
// nvidia-smi and nvcc, ps (a number), the unit file the audit reads, /proc/mounts and limits.conf.
// The first byte picks the reader.
#include "backup/schedule.hpp"
#include "base/number.hpp"
#include "fuzz_support.hpp"
#include "network/ports.hpp"
#include "provision/hardware.hpp"
#include "provision/ports.hpp"
#include "security/audit.hpp"
#include "security/firewall.hpp"
#include "security/hardening.hpp"
#include "service/health.hpp"
#include "service/status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace karvo;
    const fuzz::Split in = fuzz::split(data, size, 13);
    const unsigned pick = in.pick;
    const std::string_view text = in.rest;
    fuzz::refused_cleanly([&] {
        switch (pick) {
            case 0: (void)service::parse_unit_details(text); break;
            case 1: (void)service::parse_service_state(text); break;
            case 2: (void)backup::parse_timer_show(text); break;
            case 3: (void)service::disk_check_from_df(text); break;
            case 4: (void)security::parse_ufw_status(text); break;
            case 5: (void)network::parse_port_holder(text, 9000); break;
            case 6: (void)provision::parse_ss_pid(text); break;
            case 7: (void)security::listener_findings(text); break;
            case 8: (void)provision::parse_gpu_query(text); break;
            case 9: (void)provision::parse_cuda_release(text); break;
            case 10: (void)parse_f32(text); break;
            case 11: (void)security::missing_service_directives(text); break;
            case 12:
                (void)security::tmp_mounted_noexec(text);
                (void)security::limits_disable_core_dumps(text);
                break;
        }
    });
    return 0;
}
