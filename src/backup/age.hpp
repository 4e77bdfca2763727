// The age file-encryption format, version 1, with X25519 recipients and identities: what Debian's
// `age` tool writes and reads, so that an operator can open a backup with that tool alone.
//
// Both directions stream. The encryptor is a sink that writes the header at once and then the
// payload in 64 KiB chunks as they fill; the decryptor is a source that reads and checks the header
// when it is made and then yields each chunk's bytes only after the chunk has been authenticated.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.hpp"

namespace karvo::backup::age {

using Key32 = std::array<std::uint8_t, 32>;

struct X25519Recipient {
    Key32 public_key{};

    // "age1…", lower case, 62 characters.
    std::string to_text() const;
    bool operator==(const X25519Recipient&) const = default;
};

// The secret is wiped when the value goes.
class X25519Identity {
public:
    explicit X25519Identity(const Key32& secret) : secret_(secret) {}
    X25519Identity(const X25519Identity&) = default;
    X25519Identity& operator=(const X25519Identity&) = default;
    ~X25519Identity();

    // 32 bytes from the operating system's secure random source (libcrypto's RAND_bytes).
    static X25519Identity generate();

    const Key32& secret() const { return secret_; }
    // X25519 of the secret and the base point. Throws KarvoError.
    X25519Recipient recipient() const;
    // "AGE-SECRET-KEY-1…", upper case, 74 characters; the checksum is that of the lower-case form.
    std::string to_text() const;

private:
    Key32 secret_;
};

// The reasons a key text is refused: "invalid Bech32 encoding", "incorrect HRP", and
// "incorrect pubkey length" or "incorrect identity length".
std::optional<X25519Recipient> parse_recipient(std::string_view text, std::string* reason = nullptr);
std::optional<X25519Identity> parse_identity(std::string_view text, std::string* reason = nullptr);

inline constexpr std::size_t kChunkSize = 64 * 1024;

// Encrypts to the recipients into `out`. Made: the header and the payload nonce are written
// (failure: KarvoError::Backup "Failed to initialize encryption: …"). write(): full chunks go out
// once the next byte is known to follow, so that a payload ending on a chunk boundary ends with
// that chunk flagged last (failure: IoError of `out`). finish(): the last chunk, which is empty
// only when the whole payload is, then out.finish() (failure: KarvoError::Backup
// "Failed to finalize encryption: …").
class Encryptor : public ByteSink {
public:
    Encryptor(std::span<const X25519Recipient> recipients, ByteSink& out);
    ~Encryptor() override;
    void write(std::string_view data) override;
    void finish() override;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Decrypts what `in` yields with the identities. Made: the header and the payload nonce are read,
// at most 64 KiB of header, and checked, failing with KarvoError::Backup
//   "Failed to read encrypted file: {why}" (not an age header, armoured, another version, too
//                                            long, a read error),
//   "Unexpected encryption format"          (a passphrase-only file),
//   "Failed to decrypt: {why}"              ("No matching keys found", "Header MAC is invalid").
// Every X25519 stanza is tried; other stanza types are ignored. read() yields the payload chunk
// by chunk, each authenticated before any of its bytes is given out; a truncated payload, a
// failed chunk, an empty last chunk after others and bytes after the last chunk throw IoError.
class Decryptor : public ByteSource {
public:
    Decryptor(std::span<const X25519Identity> identities, ByteSource& in);
    ~Decryptor() override;
    std::size_t read(char* buf, std::size_t size) override;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace karvo::backup::age
