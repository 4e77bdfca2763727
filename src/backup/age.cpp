/*
 * Writes and reads the age v1 file format with X25519 keys, using libcrypto for the cryptography.
 * A random file key is wrapped once per recipient in the header, and the header MAC and the
 * payload key are both derived from it. `Encryptor` writes the header when it is constructed, then
 * seals the payload chunk by chunk; `finish` must be called, since it marks the last chunk.
 * `Decryptor` checks the whole header in its constructor before `read` gives out plaintext, and
 * `read` only gives out bytes of chunks whose tag verified. Both number their chunks from 0, and
 * those counters must run in step.
 */
#include "backup/age.hpp"

#include <fmt/format.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/base64.hpp"
#include "base/bech32.hpp"
#include "base/libcrypto.hpp"

namespace karvo::backup::age {

namespace {

// Length of the Poly1305 tag that follows each ciphertext, so sealed data is 16 bytes longer than
// its plaintext.
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kSealedChunkSize = kChunkSize + kTagSize;
constexpr std::size_t kFileKeySize = 16;
// The random value between the header and the first chunk, used as the salt of the payload key. It
// is not the 12-byte nonce of the cipher, which `chunk_nonce` makes.
constexpr std::size_t kNonceSize = 16;

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kVersionPrefix = "age-encryption.org/";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::string_view kRecipientHrp = "age";
// Kept in lower case because `parse_key` compares it exactly, although `X25519Identity::to_text`
// prints the identity in upper case.
constexpr std::string_view kIdentityHrp = "age-secret-key-";

// Bounds on what a header may hold, so that a hostile file cannot make the reader buffer or try
// without end; real headers are a few hundred bytes.
constexpr std::size_t kMaxHeaderSize = 64 * 1024;
constexpr std::size_t kMaxLineSize = 4096;
// `read_header` accepts 256 stanzas and refuses the 257th.
constexpr std::size_t kMaxStanzas = 256;
// A body line of exactly this length means that another line follows; a shorter one ends the body.
constexpr std::size_t kBodyColumns = 64;

constexpr std::string_view kInvalidHeader = "Header is invalid";

// A libcrypto call that failed for a reason other than the data (out of memory, a broken library).
class CryptoFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Turns a failed library load into a missing-dependency error. That is not a `CryptoFailure`, so
// the handlers below let it through without adding their own prefix.
const LibcryptoApi& crypto() {
    try {
        return libcrypto();
    } catch (const dynlib::LoadError& e) {
        throw KarvoError::missing_dependency(e.what());
    }
}

// Call this straight after the failing call, before another libcrypto call can change the error
// queue that the message is taken from.
[[noreturn]] void crypto_failure(std::string_view what) {
    throw CryptoFailure(fmt::format("{}: {}", what, libcrypto_error("no cause reported")));
}

// The error queue must not carry a refusal that was handled on to the next, unrelated failure.
void clear_crypto_errors() { libcrypto_error(""); }

// A fixed buffer for secrets that is zeroed when it goes out of scope, also when an exception
// unwinds. Copying is deleted so that no second copy escapes the wipe, and a `view()` must not
// outlive its object.
template <std::size_t N>
struct Wiped {
    std::array<std::uint8_t, N> b{};
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { explicit_bzero(b.data(), b.size()); }
    std::uint8_t* data() { return b.data(); }
    const std::uint8_t* data() const { return b.data(); }
    std::string_view view() const { return {reinterpret_cast<const char*>(b.data()), N}; }
};

void random_bytes(std::uint8_t* out, std::size_t size) {
    if (crypto().RAND_bytes(out, static_cast<int>(size)) != 1) crypto_failure("no random bytes");
}

// `unique_ptr` runs a deleter only for a non-null pointer, so the code below can wrap a result
// first and test it afterwards.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { crypto().EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { crypto().EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { crypto().EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Pkey x25519_private(const Key32& secret) {
    Pkey key(crypto().EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    if (!key) crypto_failure("cannot load an X25519 key");
    return key;
}

Key32 x25519_public(const Key32& secret) {
    Pkey key = x25519_private(secret);
    Key32 out{};
    // On input the length states the room in `out`, on output the bytes written; anything but 32
    // counts as a failure.
    std::size_t len = out.size();
    if (crypto().EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size())
        crypto_failure("cannot compute an X25519 public key");
    return out;
}

// X25519(secret, peer). Absent when libcrypto refuses, which it does for a peer share of small
// order (an all-zero shared secret): such a share matches no identity.
bool x25519_shared(const Key32& secret, const Key32& peer, Wiped<32>& out) {
    const auto& api = crypto();
    Pkey mine = x25519_private(secret);
    // The peer share comes from a file or from a recipient's text, so a refusal here is an answer
    // about the data and not a `CryptoFailure`. Loading our own key above does throw.
    Pkey theirs(api.EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
    if (!theirs) {
        clear_crypto_errors();
        return false;
    }
    PkeyCtx ctx(api.EVP_PKEY_CTX_new(mine.get(), nullptr));
    if (!ctx) crypto_failure("cannot start an X25519 exchange");
    std::size_t len = out.b.size();
    if (api.EVP_PKEY_derive_init(ctx.get()) != 1 ||
        api.EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
        api.EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.b.size()) {
        // Drops the queued error, since the caller may go on with another stanza and a later
        // failure would otherwise report this one.
        clear_crypto_errors();
        return false;
    }
    return true;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// HKDF-SHA256 to 32 bytes. An empty salt is left unset: RFC 5869 then uses HashLen zero bytes,
// which is what HMAC makes of an empty key too.
void hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info, Wiped<32>& out) {
    const auto& api = crypto();
    PkeyCtx ctx(api.EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    std::size_t len = out.b.size();
    // The order matters: `derive_init` has to come before the parameters, and `derive` after them.
    // The `||` chain stops at the first call that fails, so its error is the one reported.
    if (!ctx || api.EVP_PKEY_derive_init(ctx.get()) != 1 ||
        api.EVP_PKEY_CTX_set_hkdf_md(ctx.get(), api.EVP_sha256()) != 1 ||
        (!salt.empty() &&
         api.EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytes(salt), static_cast<int>(salt.size())) != 1) ||
        api.EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes(ikm), static_cast<int>(ikm.size())) != 1 ||
        api.EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes(info), static_cast<int>(info.size())) != 1 ||
        api.EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.b.size())
        crypto_failure("HKDF failed");
}

std::array<std::uint8_t, 32> hmac_sha256(const Wiped<32>& key, std::string_view data) {
    const auto& api = crypto();
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (!api.HMAC(api.EVP_sha256(), key.data(), static_cast<int>(key.b.size()), bytes(data), data.size(),
                  out.data(), &len) ||
        len != out.size())
        crypto_failure("HMAC failed");
    return out;
}

// Reads all `n` bytes wherever the first difference lies, so the running time does not tell how
// much of a MAC was right.
bool equal_in_constant_time(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// ChaCha20-Poly1305 under one key; the 12-byte nonce is given per message.
class Aead {
public:
    // Sets cipher and key but no nonce. `seal` and `open` then pass null for both and set only the
    // nonce, which keeps the key schedule between messages. An object made with `encrypt` true is
    // for `seal` only, one made with false for `open` only.
    Aead(const Wiped<32>& key, bool encrypt) {
        const auto& api = crypto();
        ctx_.reset(api.EVP_CIPHER_CTX_new());
        if (!ctx_) crypto_failure("cannot start ChaCha20-Poly1305");
        int ok = encrypt ? api.EVP_EncryptInit_ex(ctx_.get(), api.EVP_chacha20_poly1305(), nullptr,
                                                  key.data(), nullptr)
                         : api.EVP_DecryptInit_ex(ctx_.get(), api.EVP_chacha20_poly1305(), nullptr,
                                                  key.data(), nullptr);
        if (ok != 1) crypto_failure("cannot start ChaCha20-Poly1305");
    }

    // Writes plain.size() + 16 bytes to `out`.
    void seal(const std::uint8_t* nonce, std::string_view plain, std::uint8_t* out) {
        const auto& api = crypto();
        int len = 0;
        if (api.EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
            (!plain.empty() && api.EVP_EncryptUpdate(ctx_.get(), out, &len, bytes(plain),
                                                     static_cast<int>(plain.size())) != 1) ||
            api.EVP_EncryptFinal_ex(ctx_.get(), out + len, &len) != 1 ||
            api.EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plain.size()) != 1)
            crypto_failure("ChaCha20-Poly1305 encryption failed");
    }

    // Writes sealed.size() - 16 bytes to `out` when the tag verifies; false otherwise.
    bool open(const std::uint8_t* nonce, std::string_view sealed, std::uint8_t* out) {
        if (sealed.size() < kTagSize) return false;
        const auto& api = crypto();
        const std::size_t n = sealed.size() - kTagSize;
        std::uint8_t tag[kTagSize];
        // The tag is the last 16 bytes and is handed over before the data, so that
        // `EVP_DecryptFinal_ex` can check it.
        std::memcpy(tag, sealed.data() + n, kTagSize);
        int len = 0;
        if (api.EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
            api.EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1)
            crypto_failure("ChaCha20-Poly1305 decryption failed");
        if ((n > 0 &&
             api.EVP_DecryptUpdate(ctx_.get(), out, &len, bytes(sealed), static_cast<int>(n)) != 1) ||
            api.EVP_DecryptFinal_ex(ctx_.get(), out + len, &len) != 1) {
            clear_crypto_errors();
            // `EVP_DecryptUpdate` has already written plaintext that the tag did not confirm, so
            // it is wiped before the refusal is returned.
            explicit_bzero(out, n);
            return false;
        }
        return true;
    }

private:
    CipherCtx ctx_;
};

// STREAM nonce: the chunk counter as 11 big-endian bytes, then 1 for the last chunk, else 0.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t counter, bool last) {
    std::array<std::uint8_t, 12> n{};
    // The counter takes bytes 3 to 10, the lowest byte last, and bytes 0 to 2 stay zero. For
    // counter 258 (0x0102), `n[9]` is 1 and `n[10]` is 2.
    for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    n[11] = last ? 1 : 0;
    return n;
}

// age writes its Base64 without `=`: 32 bytes become 43 characters.
std::string b64(std::string_view data) { return base64_encode(data, Base64Padding::Unpadded); }
std::string_view as_text(const std::uint8_t* p, std::size_t n) {
    return {reinterpret_cast<const char*>(p), n};
}

// A stanza body in lines of 64 columns; the last line is shorter, empty when the text fills the
// one before.
std::string wrap_body(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    // 100 characters give lines of 64 and 36; exactly 64 give one full line and then an empty one,
    // which the reader needs to see the end of the body.
    for (; i + kBodyColumns <= text.size(); i += kBodyColumns) out.append(text, i, kBodyColumns).append("\n");
    out.append(text, i).append("\n");
    return out;
}

// `read_header` stores at least one argument or throws, so `args[0]` exists in each stanza it
// returns.
struct Stanza {
    std::vector<std::string> args;  // args[0] is the type
    std::string body;               // decoded
};

// Printable ASCII without the space, which separates arguments. Bytes from 0x80 up fail whether
// `char` is signed or not.
bool is_arg_char(char c) { return c >= 0x21 && c <= 0x7e; }

[[noreturn]] void header_invalid() {
    throw KarvoError::backup(fmt::format("Failed to read encrypted file: {}", kInvalidHeader));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keys

X25519Identity::~X25519Identity() { explicit_bzero(secret_.data(), secret_.size()); }

X25519Identity X25519Identity::generate() {
    Key32 secret{};
    random_bytes(secret.data(), secret.size());
    X25519Identity id(secret);
    // The identity holds its own copy by now, so the local one is wiped.
    explicit_bzero(secret.data(), secret.size());
    return id;
}

X25519Recipient X25519Identity::recipient() const {
    try {
        return {x25519_public(secret_)};
    } catch (const CryptoFailure& e) {
        throw KarvoError::backup(e.what());
    }
}

std::string X25519Recipient::to_text() const {
    return bech32_encode(kRecipientHrp, as_text(public_key.data(), public_key.size()));
}

std::string X25519Identity::to_text() const {
    std::string text = bech32_encode(kIdentityHrp, as_text(secret_.data(), secret_.size()));
    // Runs over the finished text, checksum included. Bech32 allows all upper or all lower case
    // but no mixture, so the whole string has to change.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
    return text;
}

namespace {

// Shared by recipients and identities, which differ in prefix and in the wording for a wrong
// length. `reason` may be null and is written only on failure.
std::optional<Key32> parse_key(std::string_view text, std::string_view hrp, const char* length_reason,
                               std::string* reason) {
    auto fail = [&](const char* why) -> std::optional<Key32> {
        if (reason) *reason = why;
        return std::nullopt;
    };
    auto decoded = bech32_decode(text);
    if (!decoded) return fail("invalid Bech32 encoding");
    if (decoded->hrp != hrp) return fail("incorrect HRP");
    if (decoded->data.size() != 32) return fail(length_reason);
    Key32 key{};
    std::memcpy(key.data(), decoded->data.data(), key.size());
    // For an identity the decoded bytes are the secret key, so they are cleared before the string
    // is freed. The caller then holds the copy that still needs wiping.
    explicit_bzero(decoded->data.data(), decoded->data.size());
    return key;
}

}  // namespace

std::optional<X25519Recipient> parse_recipient(std::string_view text, std::string* reason) {
    auto key = parse_key(text, kRecipientHrp, "incorrect pubkey length", reason);
    if (!key) return std::nullopt;
    return X25519Recipient{*key};
}

std::optional<X25519Identity> parse_identity(std::string_view text, std::string* reason) {
    auto key = parse_key(text, kIdentityHrp, "incorrect identity length", reason);
    if (!key) return std::nullopt;
    X25519Identity id(*key);
    // `id` has copied the secret, so the copy inside the optional is cleared here.
    explicit_bzero(key->data(), key->size());
    return id;
}

// ---------------------------------------------------------------------------------------------
// Encryption

struct Encryptor::State {
    // Held by reference, so the sink must outlive the `Encryptor`.
    ByteSink& out;
    // Empty until the constructor has derived the payload key, because `Aead` cannot exist without
    // a key.
    std::optional<Aead> payload;
    std::vector<std::uint8_t> plain = std::vector<std::uint8_t>(kChunkSize);
    // Bytes waiting in `plain`, from 0 up to and including `kChunkSize`.
    std::size_t fill = 0;
    std::vector<std::uint8_t> sealed = std::vector<std::uint8_t>(kSealedChunkSize);
    std::uint64_t counter = 0;
    bool finished = false;

    explicit State(ByteSink& o) : out(o) {}
    ~State() { explicit_bzero(plain.data(), plain.size()); }

    // Seals the first `fill` bytes and writes them with their tag. The counter rises with each
    // call, so no two chunks share a nonce. Only the last chunk may be shorter than `kChunkSize`,
    // since the reader finds chunk borders by size alone.
    void seal_chunk(bool last) {
        const auto nonce = chunk_nonce(counter++, last);
        payload->seal(nonce.data(), as_text(plain.data(), fill), sealed.data());
        out.write(as_text(sealed.data(), fill + kTagSize));
        fill = 0;
    }
};

Encryptor::Encryptor(std::span<const X25519Recipient> recipients, ByteSink& out)
    : s_(std::make_unique<State>(out)) {
    try {
        if (recipients.empty()) throw CryptoFailure("no recipients");
        Wiped<kFileKeySize> file_key;
        random_bytes(file_key.data(), kFileKeySize);

        std::string header(kVersionLine);
        header += '\n';
        for (const X25519Recipient& r : recipients) {
            // Each recipient gets a fresh ephemeral key, whose public share goes into the stanza.
            // The recipient recomputes the same shared secret from that share and its own
            // identity.
            const X25519Identity ephemeral = X25519Identity::generate();
            const Key32 share = x25519_public(ephemeral.secret());
            Wiped<32> shared;
            if (!x25519_shared(ephemeral.secret(), r.public_key, shared))
                throw CryptoFailure("the recipient's public key is unusable");
            // Share first, then the recipient's public key. `Decryptor` has to build the salt in
            // the same order or it derives another wrap key.
            std::string salt(as_text(share.data(), share.size()));
            salt.append(as_text(r.public_key.data(), r.public_key.size()));
            Wiped<32> wrap_key;
            hkdf_sha256(shared.view(), salt, kX25519Label, wrap_key);
            std::uint8_t body[kFileKeySize + kTagSize];
            // A fixed nonce is fine here because the wrap key comes from a fresh ephemeral key and
            // seals just this one message.
            const std::array<std::uint8_t, 12> zero_nonce{};
            Aead(wrap_key, true).seal(zero_nonce.data(), file_key.view(), body);
            header += "-> X25519 " + b64(as_text(share.data(), share.size())) + "\n";
            header += wrap_body(b64(as_text(body, sizeof body)));
        }
        // The MAC is taken over the header up to and including the dashes, so it has to be
        // computed before the space and the MAC text are appended.
        header += "---";
        Wiped<32> mac_key;
        hkdf_sha256(file_key.view(), "", "header", mac_key);
        const auto mac = hmac_sha256(mac_key, header);
        header += " " + b64(as_text(mac.data(), mac.size())) + "\n";

        std::uint8_t nonce[kNonceSize];
        random_bytes(nonce, sizeof nonce);
        Wiped<32> payload_key;
        hkdf_sha256(file_key.view(), as_text(nonce, sizeof nonce), "payload", payload_key);
        s_->payload.emplace(payload_key, true);

        // The nonce follows the header's last line feed as 16 raw bytes, not as Base64.
        header.append(as_text(nonce, sizeof nonce));
        out.write(header);
    } catch (const IoError& e) {
        throw KarvoError::backup("Failed to initialize encryption: " + e.message());
    } catch (const CryptoFailure& e) {
        throw KarvoError::backup(std::string("Failed to initialize encryption: ") + e.what());
    }
}

// Does not finish the stream. An `Encryptor` dropped before `finish` leaves a payload without its
// last chunk, which `Decryptor` reports as truncated.
Encryptor::~Encryptor() = default;

// Takes pieces of any size and cuts them into chunks. The catch covers `CryptoFailure` only, so an
// `IoError` from the sink reaches the caller unchanged.
void Encryptor::write(std::string_view data) {
    if (s_->finished) throw std::logic_error("age::Encryptor::write after finish");
    try {
        while (!data.empty()) {
            // A full chunk waits until more data shows it is not the last one.
            if (s_->fill == kChunkSize) s_->seal_chunk(false);
            const std::size_t take = std::min(kChunkSize - s_->fill, data.size());
            std::memcpy(s_->plain.data() + s_->fill, data.data(), take);
            s_->fill += take;
            data.remove_prefix(take);
        }
    } catch (const CryptoFailure& e) {
        throw KarvoError::backup(std::string("Encryption failed: ") + e.what());
    }
}

void Encryptor::finish() {
    if (s_->finished) return;
    // Set before the work starts, so a `finish` that threw is not repeated by a second call, which
    // just returns.
    s_->finished = true;
    try {
        // Runs even when nothing was written, so empty input gives one empty last chunk. After
        // exactly `kChunkSize` bytes the buffer is still full, because `write` holds it back, and
        // it becomes the last chunk itself.
        s_->seal_chunk(true);
        s_->out.finish();
    } catch (const IoError& e) {
        throw KarvoError::backup("Failed to finalize encryption: " + e.message());
    } catch (const CryptoFailure& e) {
        throw KarvoError::backup(std::string("Failed to finalize encryption: ") + e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Decryption

struct Decryptor::State {
    // Held by reference, so the source must outlive the `Decryptor`.
    ByteSource& in;
    // Bytes read from `in` but not yet used (the header is read in blocks).
    std::string pending;
    std::size_t pending_pos = 0;

    std::optional<Aead> payload;
    // One byte longer than a sealed chunk, for the byte that `next_chunk` reads ahead.
    std::vector<std::uint8_t> sealed = std::vector<std::uint8_t>(kSealedChunkSize + 1);
    std::size_t sealed_len = 0;
    std::vector<std::uint8_t> plain = std::vector<std::uint8_t>(kChunkSize);
    std::size_t plain_pos = 0;
    std::size_t plain_len = 0;
    std::uint64_t counter = 0;
    bool done = false;
    bool input_ended = false;

    explicit State(ByteSource& i) : in(i) {}
    ~State() { explicit_bzero(plain.data(), plain.size()); }

    // Hands out what header reading left over before it touches `in`. `read_line` fetches blocks
    // of up to 4096 bytes, so the nonce and the start of the payload are often in `pending`
    // already. It may return less than asked; 0 for a non-empty buffer means the input has ended.
    std::size_t read_input(char* buf, std::size_t size) {
        if (pending_pos < pending.size()) {
            const std::size_t n = std::min(size, pending.size() - pending_pos);
            std::memcpy(buf, pending.data() + pending_pos, n);
            pending_pos += n;
            return n;
        }
        return in.read(buf, size);
    }

    // One header line without its line feed; absent at the end of input or beyond the bounds.
    std::optional<std::string> read_line(std::string& raw) {
        std::string line;
        for (;;) {
            if (pending_pos == pending.size()) {
                pending.resize(4096);
                const std::size_t n = in.read(pending.data(), pending.size());
                pending.resize(n);
                pending_pos = 0;
                if (n == 0) return std::nullopt;
            }
            const char* start = pending.data() + pending_pos;
            const std::size_t avail = pending.size() - pending_pos;
            const void* nl = std::memchr(start, '\n', avail);
            const std::size_t take =
                nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
            line.append(start, take);
            pending_pos += take;
            // Checked after each block, so an endless line is given up soon after it passes the
            // limit.
            if (line.size() > kMaxLineSize || raw.size() + line.size() > kMaxHeaderSize) return std::nullopt;
            if (nl) {
                // Steps over the line feed, which `take` left out.
                ++pending_pos;
                raw.append(line).append("\n");
                return line;
            }
        }
    }

    // Returns the stanzas in file order, with the bytes the MAC covers in `mac_input` and the
    // stated MAC in `mac`. The MAC is not verified here, because its key depends on the file key
    // that the stanzas wrap. On return, the next unread byte is the first one of the nonce.
    std::vector<Stanza> read_header(std::string& mac_input, std::array<std::uint8_t, 32>& mac) {
        std::string raw;
        auto first = read_line(raw);
        if (!first) header_invalid();
        if (*first != kVersionLine) {
            if (first->starts_with(kVersionPrefix))
                throw KarvoError::backup(
                    "Failed to read encrypted file: Unknown age format.\nHave you tried upgrading to the "
                    "latest version?");
            header_invalid();
        }
        std::vector<Stanza> stanzas;
        for (;;) {
            // Remembers where this line begins in `raw`, so that the MAC input can be cut within
            // the last line.
            const std::size_t line_start = raw.size();
            auto line = read_line(raw);
            if (!line) header_invalid();
            if (line->starts_with("---")) {
                // The MAC covers the header up to and including these three dashes.
                mac_input = raw.substr(0, line_start + 3);
                auto decoded = line->size() > 4 && (*line)[3] == ' '
                                   ? base64_decode(std::string_view(*line).substr(4), Base64Padding::Unpadded)
                                   : std::nullopt;
                if (!decoded || decoded->size() != mac.size()) header_invalid();
                std::memcpy(mac.data(), decoded->data(), mac.size());
                return stanzas;
            }
            if (!line->starts_with("-> ") || stanzas.size() >= kMaxStanzas) header_invalid();
            Stanza stanza;
            std::string_view rest = std::string_view(*line).substr(3);
            for (;;) {
                const std::size_t sp = rest.find(' ');
                std::string_view arg = rest.substr(0, sp);
                // An empty argument comes from two spaces in a row, a space at the end of the
                // line, or nothing after the arrow.
                if (arg.empty() || !std::all_of(arg.begin(), arg.end(), is_arg_char)) header_invalid();
                stanza.args.emplace_back(arg);
                if (sp == std::string_view::npos) break;
                rest.remove_prefix(sp + 1);
            }
            std::string body_text;
            for (;;) {
                auto body_line = read_line(raw);
                if (!body_line || body_line->size() > kBodyColumns) header_invalid();
                body_text += *body_line;
                // Mirrors `wrap_body`: a line of 64 goes on, anything shorter ends the body,
                // including the empty line after a full one.
                if (body_line->size() < kBodyColumns) break;
            }
            auto body = base64_decode(body_text, Base64Padding::Unpadded);
            if (!body) header_invalid();
            stanza.body = std::move(*body);
            stanzas.push_back(std::move(stanza));
        }
    }

    // The next sealed chunk, with one byte read ahead so that a full chunk is known to be last or
    // not; false once the stream is done.
    void next_chunk() {
        // A source may return fewer bytes than asked, so this reads on until the buffer is full or
        // the input ends.
        while (sealed_len < sealed.size() && !input_ended) {
            const std::size_t n =
                read_input(reinterpret_cast<char*>(sealed.data()) + sealed_len, sealed.size() - sealed_len);
            if (n == 0) input_ended = true;
            sealed_len += n;
        }
        // Without the extra byte the input has ended, so this must be the last chunk; with it,
        // more data follows. The flag goes into the nonce, so a chunk moved, cut off or appended
        // does not authenticate.
        const bool last = sealed_len <= kSealedChunkSize;
        const std::size_t size = std::min(sealed_len, kSealedChunkSize);
        if (size < kTagSize) throw IoError::custom("age payload is truncated");
        const std::string_view chunk = as_text(sealed.data(), size);
        const std::uint64_t index = counter++;
        if (!payload->open(chunk_nonce(index, last).data(), chunk, plain.data())) {
            // The other flag tells a cut stream from damage.
            if (payload->open(chunk_nonce(index, !last).data(), chunk, plain.data())) {
                // This plaintext was decrypted only to choose the error message, so it is wiped
                // and not given out.
                explicit_bzero(plain.data(), size - kTagSize);
                throw IoError::custom(last ? "age payload is truncated: it ends without its last chunk"
                                           : "age payload has data after its last chunk");
            }
            throw IoError::custom(fmt::format("age payload chunk {} failed authentication", index));
        }
        plain_pos = 0;
        plain_len = size - kTagSize;
        if (last) {
            // An empty chunk is valid only as the sole chunk of an empty payload. Otherwise the
            // same data could be stored in two ways, with or without an empty chunk at the end.
            if (plain_len == 0 && index > 0) throw IoError::custom("age payload ends with an empty chunk");
            done = true;
        } else {
            // The byte read ahead is the first of the next chunk. It moves to the front, and the
            // next call fills up behind it.
            sealed[0] = sealed[kSealedChunkSize];
            sealed_len = 1;
        }
    }
};

Decryptor::Decryptor(std::span<const X25519Identity> identities, ByteSource& in)
    : s_(std::make_unique<State>(in)) {
    std::string mac_input;
    std::array<std::uint8_t, 32> mac{};
    std::vector<Stanza> stanzas;
    std::uint8_t nonce[kNonceSize];
    try {
        stanzas = s_->read_header(mac_input, mac);
    } catch (const IoError& e) {
        throw KarvoError::backup("Failed to read encrypted file: " + e.message());
    }

    // The structure of all stanzas is checked before any key is tried, so a malformed header gives
    // the same error whichever identities are passed.
    if (stanzas.empty()) header_invalid();
    const bool has_scrypt =
        std::any_of(stanzas.begin(), stanzas.end(), [](const Stanza& s) { return s.args[0] == "scrypt"; });
    if (has_scrypt) {
        // A passphrase stanza must stand alone in its header.
        if (stanzas.size() == 1) throw KarvoError::backup("Unexpected encryption format");
        header_invalid();
    }
    for (const Stanza& s : stanzas) {
        // Stanzas of other types are skipped, as the file may also be meant for kinds of keys this
        // reader does not know.
        if (s.args[0] != "X25519") continue;
        if (s.args.size() != 2) header_invalid();
        auto share = base64_decode(s.args[1], Base64Padding::Unpadded);
        // The later loop relies on this check when it copies 32 bytes of share without testing the
        // decode again, and when it opens a body of 32 bytes into the 16-byte file key.
        if (!share || share->size() != 32 || s.body.size() != kFileKeySize + kTagSize) header_invalid();
    }

    try {
        std::size_t got = 0;
        while (got < kNonceSize) {
            const std::size_t n = s_->read_input(reinterpret_cast<char*>(nonce) + got, kNonceSize - got);
            if (n == 0) throw KarvoError::backup("Failed to read encrypted file: unexpected end of file");
            got += n;
        }
    } catch (const IoError& e) {
        throw KarvoError::backup("Failed to read encrypted file: " + e.message());
    }

    try {
        Wiped<kFileKeySize> file_key;
        bool found = false;
        for (const X25519Identity& identity : identities) {
            // The stanza does not name its recipient, so each identity is tried on each X25519
            // stanza until a tag verifies.
            const Key32 own = x25519_public(identity.secret());
            for (const Stanza& s : stanzas) {
                if (s.args[0] != "X25519") continue;
                Key32 share{};
                std::memcpy(share.data(), base64_decode(s.args[1], Base64Padding::Unpadded)->data(),
                            share.size());
                Wiped<32> shared;
                // An unusable share rules out this stanza only; a later one may still match.
                if (!x25519_shared(identity.secret(), share, shared)) continue;
                std::string salt(as_text(share.data(), share.size()));
                salt.append(as_text(own.data(), own.size()));
                Wiped<32> wrap_key;
                hkdf_sha256(shared.view(), salt, kX25519Label, wrap_key);
                const std::array<std::uint8_t, 12> zero_nonce{};
                if (Aead(wrap_key, false).open(zero_nonce.data(), s.body, file_key.data())) {
                    found = true;
                    break;
                }
            }
            if (found) break;
        }
        if (!found) throw KarvoError::backup("Failed to decrypt: No matching keys found");

        Wiped<32> mac_key;
        hkdf_sha256(file_key.view(), "", "header", mac_key);
        const auto expected = hmac_sha256(mac_key, mac_input);
        // Whoever can unwrap the file key can derive the MAC key, so the check waits until here.
        // It comes before the payload key is set up, so an altered header stops decryption before
        // any plaintext is produced.
        if (!equal_in_constant_time(expected.data(), mac.data(), mac.size()))
            throw KarvoError::backup("Failed to decrypt: Header MAC is invalid");

        Wiped<32> payload_key;
        hkdf_sha256(file_key.view(), as_text(nonce, sizeof nonce), "payload", payload_key);
        s_->payload.emplace(payload_key, false);
    } catch (const CryptoFailure& e) {
        throw KarvoError::backup(std::string("Failed to decrypt: ") + e.what());
    }
}

Decryptor::~Decryptor() = default;

// Returns at most what is left of the current chunk, so a short count does not mean the end; 0
// does, given a `size` above 0. Reading up to that 0 is what proves the payload complete, because
// a cut stream throws only when its missing part is reached.
std::size_t Decryptor::read(char* buf, std::size_t size) {
    if (size == 0) return 0;
    // A loop and not a single test, because an empty payload yields a chunk with no plaintext; the
    // second round then sees `done` and returns 0.
    while (s_->plain_pos == s_->plain_len) {
        if (s_->done) return 0;
        try {
            s_->next_chunk();
        } catch (const CryptoFailure& e) {
            throw IoError::custom(e.what());
        }
    }
    const std::size_t n = std::min(size, s_->plain_len - s_->plain_pos);
    std::memcpy(buf, s_->plain.data() + s_->plain_pos, n);
    s_->plain_pos += n;
    return n;
}

}  // namespace karvo::backup::age
