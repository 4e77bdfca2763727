#include "fleet/private_key.hpp"

#include <string.h>

#include <cstdint>
#include <string_view>

#include "base/base64.hpp"
#include "base/libcrypto.hpp"

namespace karvo::fleet {

namespace {

constexpr std::string_view OPENSSH_BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view OPENSSH_END = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view OPENSSH_MAGIC{"openssh-key-v1\0", 15};

// Clears secret bytes before their memory is given back.
struct Wiped {
    std::string bytes;
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { explicit_bzero(bytes.data(), bytes.size()); }
};

// Asked for a passphrase, answers that there is none: libssh and OpenSSL would otherwise ask on
// the terminal.
int refuse_passphrase(const char*, char*, size_t, int, int, void*) { return -1; }
int refuse_pem_passphrase(char*, int, int, void*) { return -1; }

void put_u32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

void put_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
}

// The bytes between the OpenSSH armour lines, or nullopt.
std::optional<std::string> openssh_body(const std::string& text) {
    const std::size_t begin = text.find(OPENSSH_BEGIN);
    if (begin == std::string::npos) return std::nullopt;
    const std::size_t from = begin + OPENSSH_BEGIN.size();
    const std::size_t end = text.find(OPENSSH_END, from);
    if (end == std::string::npos) return std::nullopt;
    std::string b64;
    for (char c : std::string_view(text).substr(from, end - from)) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
    }
    return base64_decode(b64, Base64Padding::Optional);
}

// Whether the text is a private key that a passphrase protects, in any of the accepted formats.
bool is_protected(const std::string& text) {
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) return true;
    if (text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) return true;
    const auto body = openssh_body(text);
    if (!body || body->compare(0, OPENSSH_MAGIC.size(), OPENSSH_MAGIC) != 0) return false;
    // After the magic: string ciphername.
    std::string_view rest = std::string_view(*body).substr(OPENSSH_MAGIC.size());
    if (rest.size() < 4) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(rest.data());
    const std::size_t len = std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 | std::size_t{b[2]} << 8 | b[3];
    return len <= rest.size() - 4 && rest.substr(4, len) != "none";
}

// libssh 0.10 reads a PKCS#8 Ed25519 key through OpenSSL but keeps only its 32-byte seed where its
// signer wants seed and public key: the login then fails after connecting. The same key in the
// OpenSSH format, built here from OpenSSL's raw key, signs correctly.
std::optional<std::string> pkcs8_ed25519_as_openssh(const std::string& text) {
    const auto& crypto = libcrypto();
    BIO* bio = crypto.BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio) return std::nullopt;
    EVP_PKEY* pkey = crypto.PEM_read_bio_PrivateKey(bio, nullptr, refuse_pem_passphrase, nullptr);
    crypto.BIO_free(bio);
    if (!pkey) return std::nullopt;
    Wiped seed, pub;
    seed.bytes.resize(32);
    pub.bytes.resize(32);
    std::size_t seed_len = 32, pub_len = 32;
    const bool ok = crypto.EVP_PKEY_get_raw_private_key(
                        pkey, reinterpret_cast<unsigned char*>(seed.bytes.data()), &seed_len) == 1 &&
                    crypto.EVP_PKEY_get_raw_public_key(
                        pkey, reinterpret_cast<unsigned char*>(pub.bytes.data()), &pub_len) == 1 &&
                    seed_len == 32 && pub_len == 32;
    crypto.EVP_PKEY_free(pkey);
    if (!ok) return std::nullopt;

    std::string public_blob;
    put_string(public_blob, "ssh-ed25519");
    put_string(public_blob, pub.bytes);

    Wiped secret, body, pem;
    secret.bytes.reserve(160);
    put_u32(secret.bytes, 0x6b617276);  // the two check words only have to be equal
    put_u32(secret.bytes, 0x6b617276);
    put_string(secret.bytes, "ssh-ed25519");
    put_string(secret.bytes, pub.bytes);
    put_u32(secret.bytes, 64);
    secret.bytes += seed.bytes;
    secret.bytes += pub.bytes;
    put_string(secret.bytes, "");
    for (char pad = 1; secret.bytes.size() % 8 != 0; ++pad) secret.bytes += pad;

    body.bytes.reserve(256);
    body.bytes += OPENSSH_MAGIC;
    put_string(body.bytes, "none");
    put_string(body.bytes, "none");
    put_string(body.bytes, "");
    put_u32(body.bytes, 1);
    put_string(body.bytes, public_blob);
    put_string(body.bytes, secret.bytes);

    Wiped b64;
    b64.bytes = base64_encode(body.bytes);
    // Appended in place: a temporary string would hold key material that is never wiped.
    pem.bytes.assign(OPENSSH_BEGIN);
    pem.bytes += '\n';
    for (std::size_t i = 0; i < b64.bytes.size(); i += 70) {
        pem.bytes.append(b64.bytes, i, 70);
        pem.bytes += '\n';
    }
    pem.bytes.append(OPENSSH_END);
    pem.bytes += '\n';
    return std::move(pem.bytes);
}

std::optional<PrivateKey> import_key(const LibsshApi& api, const std::string& text) {
    ssh_key key = nullptr;
    if (api.ssh_pki_import_privkey_base64(text.c_str(), nullptr, refuse_passphrase, nullptr, &key) !=
            SSH_OK ||
        key == nullptr)
        return std::nullopt;
    return PrivateKey(key);
}

}  // namespace

PrivateKey::~PrivateKey() {
    if (key_) libssh().ssh_key_free(key_);
}

std::variant<PrivateKey, std::string> decode_private_key(const std::string& text) {
    const LibsshApi& api = libssh();
    auto key = import_key(api, text);
    if (!key) {
        if (is_protected(text)) return std::string("the key is protected by a passphrase");
        return std::string("not an unencrypted OpenSSH, PKCS#8 or PKCS#1 private key");
    }
    if (api.ssh_key_type(key->get()) == SSH_KEYTYPE_ED25519 &&
        text.find(OPENSSH_BEGIN) == std::string::npos) {
        auto openssh = pkcs8_ed25519_as_openssh(text);
        if (!openssh) return std::string("cannot read the Ed25519 key");
        auto reencoded = import_key(api, *openssh);
        explicit_bzero(openssh->data(), openssh->size());
        if (!reencoded) return std::string("cannot read the Ed25519 key");
        return std::move(*reencoded);
    }
    return std::move(*key);
}

}  // namespace karvo::fleet
