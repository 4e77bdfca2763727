#include "backup/encryption.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/byte_stream.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "config/config.hpp"

namespace karvo::backup {

namespace {

constexpr std::string_view kEncryptionLog = "karvo_backup::encryption";
constexpr std::string_view kRecipientPrefix = "age1";
constexpr std::string_view kIdentityPrefix = "AGE-SECRET-KEY-";

// A string whose bytes are wiped when it goes (key file texts).
struct WipedText {
    std::string text;
    ~WipedText() { explicit_bzero(text.data(), text.size()); }
};

void read_key_text(const std::filesystem::path& file, const char* what, WipedText& out) {
    try {
        out.text = read_regular_file(file, MAX_KEY_FILE_BYTES);
    } catch (const IoError& e) {
        throw KarvoError::backup(fmt::format("Failed to read {} key: {}", what, e.message()));
    }
    if (!is_valid_utf8(out.text))
        throw KarvoError::backup(
            fmt::format("Failed to read {} key: stream did not contain valid UTF-8", what));
}

// The first line that begins with `prefix`; lines end at LF, and a CR before the LF goes with it.
std::optional<std::string_view> find_key_line(std::string_view text, std::string_view prefix) {
    while (true) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(prefix)) return line;
        if (nl == std::string_view::npos) return std::nullopt;
        text.remove_prefix(nl + 1);
    }
}

// The key of the first line that begins with `prefix`, for "encryption" or "decryption" with a
// "public" or "secret" key.
template <class Parse>
auto read_key_file(const std::filesystem::path& file, const char* purpose, std::string_view prefix,
                   const char* kind, Parse parse) {
    WipedText text;
    read_key_text(file, purpose, text);
    auto line = find_key_line(text.text, prefix);
    if (!line) throw KarvoError::backup(fmt::format("No valid age {} key found in key file", kind));
    std::string reason;
    auto key = parse(*line, &reason);
    if (!key) throw KarvoError::backup(fmt::format("Invalid age {} key: {}", kind, reason));
    return std::move(*key);
}

[[noreturn]] void already_exists(const std::filesystem::path& path) {
    throw KarvoError::backup(
        fmt::format("Key file {} already exists; move it away to generate a new key pair", path.string()));
}

void refuse_existing(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) already_exists(path);
    if (errno != ENOENT) throw KarvoError::io(IoError::last_os_error());
}

// Creates `path` exclusively, whole or not at all: a part of a key under its name would refuse every
// later generation ("already exists") and pass for a key.
void write_new_key_file(const std::filesystem::path& path, std::string_view text, mode_t mode,
                        bool force_mode) {
    try {
        // With force_mode the bits are exact: open() applies the umask, which could only narrow 0600.
        create_new_file(path, text, mode, force_mode);
    } catch (const IoError& e) {
        if (e.raw_os_error() == EEXIST) already_exists(path);
        // The operating system's error as it stands: the pair's failures carry no words of their own.
        throw KarvoError::io(e);
    }
}

}  // namespace

std::filesystem::path default_key_dir() { return config::Paths::make().config_dir / "backup-keys"; }

age::X25519Recipient read_recipient_file(const std::filesystem::path& file) {
    return read_key_file(file, "encryption", kRecipientPrefix, "public", age::parse_recipient);
}

age::X25519Identity read_identity_file(const std::filesystem::path& file) {
    return read_key_file(file, "decryption", kIdentityPrefix, "secret", age::parse_identity);
}

void encrypt_file(const std::filesystem::path& input, const std::filesystem::path& output,
                  const std::filesystem::path& recipient_file) {
    const age::X25519Recipient recipient = read_recipient_file(recipient_file);
    const UniqueFd in = io_as_karvo([&] { return open_regular_file(input); });
    io_as_karvo([&] {
        write_file_atomic_from(output, std::nullopt, [&](ByteSink& sink) {
            age::Encryptor encryptor(std::span(&recipient, 1), sink);
            FdSource source(in.get());
            copy_stream(source, encryptor);
            encryptor.finish();
        });
    });
    log::debug(kEncryptionLog, fmt::format("Encrypted {} to {}", input.string(), output.string()));
}

void decrypt_file(const std::filesystem::path& input, const std::filesystem::path& output,
                  const std::filesystem::path& identity_file) {
    const age::X25519Identity identity = read_identity_file(identity_file);
    const UniqueFd in = io_as_karvo([&] { return open_regular_file(input); });
    UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throw KarvoError::io(IoError::last_os_error());
    try {
        io_as_karvo([&] {
            if (::fchmod(out.get(), 0600) != 0) throw IoError::last_os_error();
        });
        FdSource source(in.get());
        age::Decryptor decryptor(std::span(&identity, 1), source);
        FdSink sink(out.get());
        io_as_karvo([&] {
            copy_stream(decryptor, sink);
            if (::fsync(out.get()) != 0) throw IoError::last_os_error();
            out.close();
        });
    } catch (...) {
        // A part of the plaintext would pass for a whole archive.
        ::unlink(output.c_str());
        throw;
    }
    log::debug(kEncryptionLog, fmt::format("Decrypted {} to {}", input.string(), output.string()));
}

KeyPairFiles generate_keypair(const std::filesystem::path& directory) {
    KeyPairFiles files{directory / "backup.key", directory / "backup.pub"};
    refuse_existing(files.secret_key);
    refuse_existing(files.public_key);

    const age::X25519Identity identity = age::X25519Identity::generate();
    const std::string recipient = identity.recipient().to_text();
    WipedText secret_text;
    secret_text.text =
        "# Karvo backup encryption key\n# Public key: " + recipient + "\n" + identity.to_text() + "\n";
    write_new_key_file(files.secret_key, secret_text.text, 0600, true);
    try {
        write_new_key_file(files.public_key, "# Karvo backup encryption public key\n" + recipient + "\n", 0666,
                           false);
    } catch (...) {
        // The secret key alone is of no use and would refuse the next generation; nothing was
        // encrypted to it yet.
        ::unlink(files.secret_key.c_str());
        throw;
    }
    sync_directory(directory);

    log::info(kEncryptionLog, "Generated encryption keypair");
    log::info(kEncryptionLog, "  Secret key: " + files.secret_key.string());
    log::info(kEncryptionLog, "  Public key: " + files.public_key.string());
    return files;
}

std::filesystem::path prepare_key_directory(const std::optional<std::string>& output) {
    std::filesystem::path dir;
    if (output) {
        dir = *output;
    } else {
        config::Config::load();  // only so that a broken configuration is reported first
        dir = default_key_dir();
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec && !std::filesystem::is_directory(dir, ec) && !ec)
        ec = std::make_error_code(std::errc::file_exists);
    if (ec) throw KarvoError::backup("Failed to create key directory: " + os_error_text(ec.value()));
    return dir;
}

}  // namespace karvo::backup
