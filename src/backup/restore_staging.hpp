// The staging of a restore: the private directory ".karvo-restore-XXXXXX" that every member is
// written into before anything in the target changes, the journal written in it, the moves (or
// copies, on another file system) of its files to their hidden names, and the digest of the
// archive's bytes read on the way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "backup/restore_journal.hpp"
#include "base/byte_stream.hpp"
#include "base/cleanup.hpp"
#include "base/safe_dir.hpp"
#include "base/sha256.hpp"
#include "base/unique_fd.hpp"

namespace karvo::backup {

class Staging {
public:
    // In the folder `inside`, as the walk reached it.
    explicit Staging(const SafeDir& inside);
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging();

    int fd() const { return fd_.get(); }
    std::string next_name();
    // Whether a file made in it gets the bits it is made with less the umask: it has no default ACL.
    bool plain_modes() const { return plain_modes_; }

    void write_journal(const journal::Journal& j);
    // Replaces the plan written with `j`'s, whole: written beside it, synced, renamed over it.
    void rewrite_journal(const journal::Journal& j);

    // Removes it now, the restore done or taken back.
    void remove();

    // The commit mark. Its failure leaves the plan, which is taken back.
    void mark_committed();

private:
    SafeDir parent_;
    std::filesystem::path path_;
    std::string name_;
    UniqueFd fd_;
    std::size_t count_ = 0;
    bool plain_modes_ = false;
    bool kept_ = false;
    HeldTemporary held_;
    // Writes `j` as the file `name` of the staging directory, made anew and synced.
    void write_journal_file(const journal::Journal& j, const char* name);
};

// While it stands, the file system of the staging directory open at `staging` is synced every
// kInterval on a thread of its own (syncfs, through a descriptor of its own: a write-back error it
// meets stays for the syncfs before the commit mark to report). The files staged go to the disk as
// the staging goes on, as the kernel's write-back runs beside `pigz -dc | tar -x` before its `sync`,
// and that syncfs finds little left; a staging shorter than kInterval never syncs. Without a thread
// or a descriptor for it, it does nothing.
class EarlyWriteback {
public:
    static constexpr std::chrono::milliseconds kInterval{150};

    explicit EarlyWriteback(int staging);
    EarlyWriteback(const EarlyWriteback&) = delete;
    EarlyWriteback& operator=(const EarlyWriteback&) = delete;
    // Stops it, after the syncfs under way.
    ~EarlyWriteback();

private:
    UniqueFd fd_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::optional<std::thread> thread_;
};

void pwrite_all(int fd, std::string_view data, std::uint64_t offset);

// Moves the staged file to the hidden name in `dir` without replacing anything there: 0, or -1 with
// errno set (EXDEV for another file system). A file system without a rename that never replaces
// gets a new link and the staged name removed.
int move_to_hidden(int staging, const std::string& staged, int dir, const std::string& hidden);

// Copies the staged file to the hidden name in `dir` (holes, bits, owner and time kept), synced.
void copy_to_hidden(int staging, const std::string& staged, int dir, const std::string& hidden);

// The archive's bytes, digested on the way
class DigestSource : public ByteSource {
public:
    explicit DigestSource(ByteSource& in) : in_(in) {}
    std::size_t read(char* buf, std::size_t size) override;
    // Reads what is left, so that the digest covers the whole file.
    void drain();
    std::string hex() { return digest_.finish_hex(); }

private:
    ByteSource& in_;
    Sha256 digest_;
};

}  // namespace karvo::backup
