// The virtual IP of a pair: keepalived's configuration and its priority, or the address put on the
// interface by hand. Every operation throws HaError; log lines go to the target karvo_ha::vip.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_write.hpp"
#include "base/file_lock.hpp"
#include "base/process.hpp"
#include "ha/config.hpp"

namespace karvo::ha {

inline constexpr std::uint8_t MASTER_PRIORITY = 100;
inline constexpr std::uint8_t SLAVE_PRIORITY = 50;

// keepalived's configuration for this machine's configured role (the role in ha.toml). The values
// filled in are checked first, since keepalived runs its scripts as root: HaError::Config naming
// the key, or the missing VRRP password.
std::string keepalived_config_text(const HaConfig& config);
// The checks of keepalived's file that the daemon's start makes before it writes it: those of
// keepalived_config_text where the VIP is enabled with the keepalived method, none otherwise. For
// a readiness test that must refuse what the daemon refuses. Throws as keepalived_config_text.
void check_keepalived_config(const HaConfig& config);

// "    priority <n>" for a line whose text after its leading white space begins with "priority",
// otherwise the line unchanged.
std::string rewrite_priority_line(std::uint8_t priority, std::string_view line);
// Every line through rewrite_priority_line; LF or CRLF ends a line, the result has LF between lines
// and none after the last.
std::string rewrite_priorities(std::uint8_t priority, std::string_view text);

// What `systemctl reload keepalived` answered. The VIP operations go on whatever it says; callers
// that must know whether keepalived took the new priority look at it.
struct KeepalivedReload {
    ExitStatus status = ExitStatus::exited(0);
    std::string err;

    bool success() const { return status.success(); }
};

class VipManager;

// keepalived's file with a new priority, written in full beside it (a registered temporary, synced)
// and put in its place by commit(); the file's lock is held from the read to the rename, so that a
// promotion and a demotion at once never each write back the file they read.
class StagedPriority {
public:
    // HaError::VipError "Failed to write keepalived config: <error>".
    void commit();

private:
    friend class VipManager;
    StagedPriority(FileLock lock, std::unique_ptr<StagedFile> staged)
        : lock_(std::move(lock)), staged_(std::move(staged)) {}

    FileLock lock_;
    std::unique_ptr<StagedFile> staged_;
};

// What a promotion made sure of before the fence, carried out after it by acquire().
class VipTakeover {
public:
    // "Acquiring VIP <address>", then keepalived's staged priority renamed in and keepalived
    // reloaded (its answer returned), or the address added by hand and announced. Nothing when the
    // VIP is disabled.
    std::optional<KeepalivedReload> acquire();

private:
    friend class VipManager;
    VipTakeover(const VipManager* vip, std::optional<StagedPriority> staged)
        : vip_(vip), staged_(std::move(staged)) {}

    const VipManager* vip_;
    std::optional<StagedPriority> staged_;
};

class VipManager {
public:
    static constexpr std::string_view KEEPALIVED_DIR = "/etc/keepalived";

    // `keepalived_dir` is fixed in the product; tests point it elsewhere.
    explicit VipManager(HaConfig config,
                        std::filesystem::path keepalived_dir = std::filesystem::path(KEEPALIVED_DIR));

    const HaConfig& config() const { return config_; }
    std::filesystem::path keepalived_conf() const { return dir_ / "keepalived.conf"; }

    // Daemon start: keepalived's file written and keepalived started; nothing for the other
    // methods or a disabled VIP.
    void setup() const;
    // Makes this machine the holder; the reload's answer when keepalived was reloaded.
    std::optional<KeepalivedReload> acquire_vip() const;
    // The checks and the staging of acquire_vip, which a promotion runs before it fences the peer,
    // so that nothing fails after the fence for want of something here: cloudapi fails (WARN "Cloud
    // API VIP management not yet implemented", VipError "Cloud API VIP management not
    // implemented"); manual needs the interface (VipError "Failed to add VIP: no interface <if> on
    // this host"); keepalived stages priority 100 (VipError "Failed to read keepalived config:
    // <error>" or "Failed to write keepalived config: <error>").
    VipTakeover prepare_acquire() const;
    // Gives the address up; the reload's answer when keepalived was reloaded.
    std::optional<KeepalivedReload> release_vip() const;
    // Daemon stop: keepalived stopped (keepalived method only).
    void cleanup() const;

    void generate_keepalived_config() const;
    void start_keepalived() const;
    void stop_keepalived() const;
    // systemctl reload keepalived; its limit is a failed answer, `err` the limit's text ("IO error:
    // <argv> did not finish within 90 s and was stopped"). HaError::Io when systemctl cannot start.
    KeepalivedReload reload_keepalived() const;
    // Test seam: the reload's limit (SYSTEMCTL_LIMIT).
    void set_reload_limit(std::chrono::milliseconds limit) { reload_limit_ = limit; }
    void update_keepalived_priority(std::uint8_t priority) const;
    // The priority line of update_keepalived_priority rewritten and staged, not yet renamed in.
    StagedPriority stage_priority(std::uint8_t priority) const;

private:
    friend class VipTakeover;
    std::optional<KeepalivedReload> add_by_hand() const;

    std::string cidr() const;  // <address>/<netmask>

    HaConfig config_;
    std::filesystem::path dir_;
    std::chrono::milliseconds reload_limit_{SYSTEMCTL_LIMIT};
};

}  // namespace karvo::ha
