#include "backup/backup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "backup/age.hpp"
#include "backup/encryption.hpp"
#include "backup/sources.hpp"
#include "base/bounded_read.hpp"
#include "base/byte_stream.hpp"
#include "base/dynlib.hpp"
#include "base/gzip_writer.hpp"
#include "base/log.hpp"
#include "base/out_of_memory.hpp"
#include "base/sha256.hpp"
#include "base/tar_writer.hpp"
#include "base/thread.hpp"
#include "base/threaded_sink.hpp"
#include "config/config.hpp"
#include "keys/folder.hpp"

namespace karvo::backup {

namespace {

constexpr std::string_view kBackupLog = "karvo_backup::backup";

// Passes the bytes on and digests them on the way: the checksum is that of exactly what the
// destination got.
class DigestSink : public ByteSink {
public:
    explicit DigestSink(ByteSink& out) : out_(out) {}
    void write(std::string_view data) override {
        digest_.update(data);
        out_.write(data);
    }
    void finish() override { out_.finish(); }
    std::string hex() { return digest_.finish_hex(); }

private:
    ByteSink& out_;
    Sha256 digest_;
};

// The destination folder the store works in, as its walk reached it.
FileId directory_id(const SafeDir& dir) {
    struct stat st {};
    if (::fstat(dir.fd(), &st) != 0) throw KarvoError::io(IoError::last_os_error());
    return {st.st_dev, st.st_ino};
}

// The digest stage's stack: SHA-256 and the destination's writes, a failure's unwinding included,
// ran within 16 KiB.
constexpr std::size_t kDigestStack = 256 << 10;

// The compression workers, then the digest stage's thread: the one stage that cannot run on the
// caller's thread gets the threads first. A host that gives fewer threads than asked gets a slower
// backup; one that gives none a clear failure.
ParallelGzipSink& start_compression(std::optional<ParallelGzipSink>& gzip, ByteSink& out,
                                    ThreadedSink& digest_stage, unsigned workers) {
    try {
        gzip.emplace(out, GzipOptions{.workers = workers});
        // Before the first write: until then nothing reaches the stage from the compression's writer.
        digest_stage.start("digest", kDigestStack);
    } catch (const IoError& e) {
        throw KarvoError::backup("Cannot start a compression worker: " + thread_refusal_text(e));
    }
    return *gzip;
}

// io_as_karvo for the archive's pipeline. The workers' buffers take most of what it holds: under
// a limit on address space, any of its buffers may be the one that is refused.
template <typename F>
void as_pipeline_error(unsigned workers, F&& f) {
    try {
        io_as_karvo(std::forward<F>(f));
    } catch (const std::bad_alloc&) {
        throw KarvoError::backup(
            fmt::format("Not enough memory for {} workers: {}", workers, os_error_text(ENOMEM)));
    } catch (const dynlib::LoadError& e) {  // libcrypto for the digest
        throw KarvoError::missing_dependency(e.what());
    }
}

}  // namespace

Sources backup_sources(const config::Config& cfg, const std::string& node_id, BackupType type) {
    const Activity activity("listing the files to back up");
    // Where the node reads its keys; a configuration backup has none to look for.
    const std::filesystem::path keys =
        type == BackupType::Config ? std::filesystem::path() : keys::node_keys_folder(node_id, &cfg);
    Sources sources = collect_sources(cfg.data_dir(), node_id, type, keys);
    if (sources.list.empty()) throw KarvoError::backup("No files found to backup for node " + node_id);
    return sources;
}

BackupMetadata create_backup(const BackupManager& manager, const std::string& node_id, BackupType type,
                             const CreateOptions& options) {
    const Activity activity("creating the backup");
    config::validate_node_id(node_id);
    log::info(kBackupLog, fmt::format("Creating {} backup for node {}", backup_type_text(type), node_id));
    const std::string id = fmt::format("{}-{}-{}", node_id, backup_type_text(type),
                                       format_utc(options.clock(), "%Y%m%d-%H%M%S"));

    const config::Config cfg = config::Config::load();
    const Sources sources = backup_sources(cfg, node_id, type);
    // An archive that holds its own destination holds every earlier backup, or nothing at all.
    if (const auto* local = std::get_if<LocalDestination>(&manager.destination.value()))
        refuse_destination_inside(local->path, sources.paths());

    // Every key check before anything of the node is read.
    if (type == BackupType::Keys && !manager.key_file)
        throw KarvoError::backup("Encryption key required for key backups");
    std::optional<age::X25519Recipient> recipient;
    if (manager.key_file) recipient = read_recipient_file(*manager.key_file);

    BackupMetadata record;
    record.id = id;
    record.backup_type = type;
    record.node_id = node_id;
    record.encrypted = recipient.has_value();
    record.compressed = manager.compression;
    std::unique_ptr<StagedArchive> staged = manager.destination.begin_store(id, archive_file_name(record));
    // Reached through a bind mount, the destination may still turn up inside a source.
    const FileId destination = directory_id(staged->folder());

    std::string checksum;
    const auto stream = [&] {
        DigestSink digest(*staged);
        // Digesting and writing run beside compressing and encrypting: on a processor without
        // SHA instructions the digest costs several times what the encryption does.
        ThreadedSink digest_stage(digest);
        std::optional<age::Encryptor> encryptor;
        ByteSink* compressed_out = &digest_stage;
        if (recipient) compressed_out = &encryptor.emplace(std::span(&*recipient, 1), digest_stage);
        std::optional<ParallelGzipSink> gzip_sink;
        ParallelGzipSink& gzip =
            start_compression(gzip_sink, *compressed_out, digest_stage, options.worker_threads);
        tar::TarWriter tar(gzip);
        // Stopped at the first member that would take the record past what any reader takes.
        RecordSize record_size(record);
        record.files = archive_sources(sources, tar, destination, [&](std::string_view name) {
            record_size.add(name);
            if (record_size.bytes() > max_record_bytes()) refuse_oversized_record(id);
        });
        // A keys backup that holds no key would restore nothing, and say it did.
        if (type == BackupType::Keys && record.files.empty())
            no_key_files(sources.list.front().path, node_id);
        tar.finish();
        checksum = digest.hex();
    };
    as_pipeline_error(options.worker_threads, [&] {
        try {
            stream();
        } catch (const IoError&) {
            // A write into the destination names the archive; a read of a source is said as it came.
            staged->refuse_failed_write();
            throw;
        }
    });
    record.size_bytes = staged->size();
    record.checksum = std::move(checksum);
    record.created_at = options.clock();
    record.parent_id.reset();
    const Activity writing("writing the backup's record");
    staged->commit(record);
    log::info(kBackupLog, fmt::format("Backup {} created successfully ({} bytes)", id, record.size_bytes));
    return record;
}

std::string compute_checksum(int fd) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::optional<Sha256> digest_made;
    try {
        digest_made.emplace();
    } catch (const dynlib::LoadError& e) {
        throw KarvoError::missing_dependency(e.what());
    }
    Sha256& digest = *digest_made;
    std::vector<char> buf(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw KarvoError::io(IoError::last_os_error());
        }
        if (n == 0) return digest.finish_hex();
        digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
}

std::string compute_checksum(const std::filesystem::path& path) {
    const UniqueFd fd = io_as_karvo([&] { return open_regular_file(path); });
    return compute_checksum(fd.get());
}

}  // namespace karvo::backup
