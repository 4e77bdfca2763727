// The backup key pair and its files, and whole-file encryption over the age streams of age.hpp.
//
// backup.key:  "# Karvo backup encryption key", "# Public key: {recipient}", "{IDENTITY}"
// backup.pub:  "# Karvo backup encryption public key", "{recipient}"
//
// Every failure is a KarvoError (Backup with the texts below, or Io); key texts are never printed
// or logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "backup/age.hpp"

namespace karvo::backup {

// <config_dir>/backup-keys ($HOME/.karvo/backup-keys).
std::filesystem::path default_key_dir();

// The first line of the file beginning with "age1" (lines split at LF, a CR before it dropped,
// nothing else trimmed), parsed whole. Failures: "Failed to read encryption key: {error}",
// "No valid age public key found in key file", "Invalid age public key: {reason}".
age::X25519Recipient read_recipient_file(const std::filesystem::path& file);
// The same for the first line beginning with "AGE-SECRET-KEY-" (case-sensitive): "Failed to read
// decryption key: {error}", "No valid age secret key found in key file",
// "Invalid age secret key: {reason}".
age::X25519Identity read_identity_file(const std::filesystem::path& file);

// Encrypts `input` to the recipient of `recipient_file` into `output`, which is written under a
// hidden name beside it and renamed over it once complete. "Encrypted {input} to {output}" at debug.
void encrypt_file(const std::filesystem::path& input, const std::filesystem::path& output,
                  const std::filesystem::path& recipient_file);
// Decrypts `input` with the identity of `identity_file` into `output`, created exclusively with
// mode 0600 (it is the plaintext of a backup) before anything of the input is read, and removed
// again when decryption fails. "Decrypted {input} to {output}" at debug.
void decrypt_file(const std::filesystem::path& input, const std::filesystem::path& output,
                  const std::filesystem::path& identity_file);

struct KeyPairFiles {
    std::filesystem::path secret_key;  // backup.key
    std::filesystem::path public_key;  // backup.pub
};

// Writes a new key pair into the existing `directory`. Never replaces a key: when backup.key or
// backup.pub is there, Backup "Key file {path} already exists; move it away to generate a new key
// pair" and nothing is written. backup.key is created exclusively with mode 0600 (kept whatever
// the umask) and synced; backup.pub exclusively with the default bits. Logs "Generated encryption
// keypair" and the two paths at info.
KeyPairFiles generate_keypair(const std::filesystem::path& directory);

// The key directory of `backup generate-key`: `output` as given, else (after loading the node
// configuration, whose error passes unchanged) default_key_dir(); created with its parents
// (Backup "Failed to create key directory: {error}").
std::filesystem::path prepare_key_directory(const std::optional<std::string>& output);

}  // namespace karvo::backup
