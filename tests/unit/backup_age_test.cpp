#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "backup/age.hpp"
#include "base/base64.hpp"
#include "base/bech32.hpp"
#include "base/libcrypto.hpp"

namespace karvo::backup::age {
namespace {

// A key pair made by Debian's age-keygen.
constexpr const char* kKeygenIdentity =
    "AGE-SECRET-KEY-1JN4J878MAU0NPFWWJQEEVAVFS7UTVFLY3NTH70R9CUE9DFV5VG2SRGXFFG";
constexpr const char* kKeygenRecipient = "age12kwnm5pnyw93epal3xh4qrnsj3ucen0zhs805cajaf0989k7v5lq4u849k";

std::string random_text(std::size_t n, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

std::string encrypt(const std::string& plain, std::span<const X25519Recipient> to,
                    std::size_t piece = 1 << 20) {
    StringSink out;
    Encryptor enc(to, out);
    for (std::size_t i = 0; i < plain.size(); i += piece) enc.write(std::string_view(plain).substr(i, piece));
    enc.finish();
    EXPECT_TRUE(out.finished());
    return out.data();
}

std::string decrypt(const std::string& file, const X25519Identity& id, std::size_t feed = 1 << 20,
                    std::size_t take = 1 << 20) {
    StringSource in(file, feed);
    Decryptor dec(std::span(&id, 1), in);
    std::string plain;
    std::vector<char> buf(take);
    while (std::size_t n = dec.read(buf.data(), buf.size())) plain.append(buf.data(), n);
    return plain;
}

std::string karvo_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const KarvoError& e) {
        return e.message();
    } catch (const IoError& e) {
        return "IoError: " + e.message();
    }
    return "no error";
}

// --- an independent look inside a file, so that tests can build streams the encryptor never
// writes: the file key unwrapped with libcrypto directly, the header MAC and payload chunks made anew.

struct Parts {
    std::string header;   // through the line feed after the MAC
    std::string nonce;    // 16 bytes
    std::string payload;  // the sealed chunks
};

Parts split(const std::string& file) {
    const std::size_t mac = file.find("\n--- ");
    const std::size_t end = file.find('\n', mac + 1) + 1;
    return {file.substr(0, end), file.substr(end, 16), file.substr(end + 16)};
}

std::string hkdf(const std::string& ikm, const std::string& salt, const std::string& info) {
    const auto& api = libcrypto();
    EVP_PKEY_CTX* ctx = api.EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    unsigned char out[32];
    std::size_t len = sizeof out;
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    EXPECT_EQ(api.EVP_PKEY_derive_init(ctx), 1);
    api.EVP_PKEY_CTX_set_hkdf_md(ctx, api.EVP_sha256());
    if (!salt.empty()) api.EVP_PKEY_CTX_set1_hkdf_salt(ctx, u(salt), static_cast<int>(salt.size()));
    api.EVP_PKEY_CTX_set1_hkdf_key(ctx, u(ikm), static_cast<int>(ikm.size()));
    api.EVP_PKEY_CTX_add1_hkdf_info(ctx, u(info), static_cast<int>(info.size()));
    EXPECT_EQ(api.EVP_PKEY_derive(ctx, out, &len), 1);
    api.EVP_PKEY_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(out), len);
}

// ChaCha20-Poly1305 with a 12-byte nonce; open returns "" on a failed tag.
std::string chacha(bool seal, const std::string& key, const std::string& nonce, const std::string& in) {
    const auto& api = libcrypto();
    EVP_CIPHER_CTX* ctx = api.EVP_CIPHER_CTX_new();
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    std::string out(in.size() + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0, fin = 0;
    bool ok;
    if (seal) {
        api.EVP_EncryptInit_ex(ctx, api.EVP_chacha20_poly1305(), nullptr, u(key), u(nonce));
        api.EVP_EncryptUpdate(ctx, o, &len, u(in), static_cast<int>(in.size()));
        ok = api.EVP_EncryptFinal_ex(ctx, o + len, &fin) == 1 &&
             api.EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, o + in.size()) == 1;
    } else {
        std::string tag = in.substr(in.size() - 16);
        api.EVP_DecryptInit_ex(ctx, api.EVP_chacha20_poly1305(), nullptr, u(key), u(nonce));
        api.EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
        api.EVP_DecryptUpdate(ctx, o, &len, u(in), static_cast<int>(in.size() - 16));
        ok = api.EVP_DecryptFinal_ex(ctx, o + len, &fin) == 1;
        out.resize(in.size() - 16);
    }
    api.EVP_CIPHER_CTX_free(ctx);
    return ok ? out : "";
}

std::string file_key_of(const std::string& file, const X25519Identity& id) {
    const auto& api = libcrypto();
    const std::size_t at = file.find("-> X25519 ") + 10;
    const std::string share = *base64_decode(file.substr(at, 43), Base64Padding::Unpadded);
    const std::string body = *base64_decode(file.substr(at + 44, 43), Base64Padding::Unpadded);
    EVP_PKEY* mine = api.EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, id.secret().data(), 32);
    EVP_PKEY* theirs = api.EVP_PKEY_new_raw_public_key(
        EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(share.data()), 32);
    EVP_PKEY_CTX* ctx = api.EVP_PKEY_CTX_new(mine, nullptr);
    unsigned char shared[32];
    std::size_t len = 32;
    api.EVP_PKEY_derive_init(ctx);
    api.EVP_PKEY_derive_set_peer(ctx, theirs);
    EXPECT_EQ(api.EVP_PKEY_derive(ctx, shared, &len), 1);
    api.EVP_PKEY_CTX_free(ctx);
    api.EVP_PKEY_free(mine);
    api.EVP_PKEY_free(theirs);
    const auto pub = id.recipient().public_key;
    const std::string wrap = hkdf(std::string(reinterpret_cast<char*>(shared), 32),
                                  share + std::string(reinterpret_cast<const char*>(pub.data()), 32),
                                  "age-encryption.org/v1/X25519");
    return chacha(false, wrap, std::string(12, '\0'), body);
}

// The header with its MAC made anew under the file key.
std::string remac(std::string header, const std::string& file_key) {
    const std::size_t dashes = header.rfind("\n--- ") + 4;
    header.resize(dashes);
    const std::string key = hkdf(file_key, "", "header");
    unsigned char mac[32];
    unsigned int len = 0;
    libcrypto().HMAC(libcrypto().EVP_sha256(), key.data(), 32,
                     reinterpret_cast<const unsigned char*>(header.data()), header.size(), mac, &len);
    return header + " " +
           base64_encode(std::string(reinterpret_cast<char*>(mac), 32), Base64Padding::Unpadded) + "\n";
}

std::string chunk(const std::string& payload_key, std::uint64_t counter, bool last,
                  const std::string& plain) {
    std::string nonce(12, '\0');
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<char>(counter >> (8 * i));
    nonce[11] = last ? 1 : 0;
    return chacha(true, payload_key, nonce, plain);
}

class Age : public ::testing::Test {
protected:
    X25519Identity id = X25519Identity::generate();
    X25519Recipient to = id.recipient();
};

TEST_F(Age, KeyTextsMatchAgeKeygen) {
    std::string reason;
    auto parsed = parse_identity(kKeygenIdentity, &reason);
    ASSERT_TRUE(parsed) << reason;
    EXPECT_EQ(parsed->to_text(), kKeygenIdentity);
    EXPECT_EQ(parsed->recipient().to_text(), kKeygenRecipient);
    EXPECT_EQ(parse_recipient(kKeygenRecipient)->to_text(), kKeygenRecipient);

    EXPECT_EQ(to.to_text().size(), 62u);
    EXPECT_EQ(id.to_text().size(), 74u);
    EXPECT_EQ(id.to_text().substr(0, 16), "AGE-SECRET-KEY-1");
    EXPECT_EQ(parse_identity(id.to_text())->secret(), id.secret());
}

TEST_F(Age, KeyTextsRefusedWithTheirReason) {
    const std::string short_key = bech32_encode("age", std::string(31, 'x'));
    const struct {
        std::string text;
        bool identity;
        const char* reason;
    } cases[] = {
        {std::string(kKeygenRecipient) + " ", false, "invalid Bech32 encoding"},
        {std::string(kKeygenRecipient).substr(0, 61) + "q", false, "invalid Bech32 encoding"},
        {bech32_encode("agx", std::string(32, 'x')), false, "incorrect HRP"},
        {short_key, false, "incorrect pubkey length"},
        {kKeygenRecipient, true, "incorrect HRP"},
        {bech32_encode("age-secret-key-", std::string(33, 'x')), true, "incorrect identity length"},
        {"AGE-SECRET-KEY-1jn4j878MAU0NPFWWJQEEVAVFS7UTVFLY3NTH70R9CUE9DFV5VG2SRGXFFG", true,
         "invalid Bech32 encoding"},
    };
    for (const auto& c : cases) {
        std::string reason;
        const bool ok = c.identity ? parse_identity(c.text, &reason).has_value()
                                   : parse_recipient(c.text, &reason).has_value();
        EXPECT_FALSE(ok) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
    }
}

TEST_F(Age, RoundTripsOnAndAroundChunkBoundaries) {
    const std::size_t header = encrypt("", std::span(&to, 1)).size() - 16;  // one empty sealed chunk
    for (std::size_t n : {0ul, 1ul, 65535ul, 65536ul, 65537ul, 131072ul, 200000ul}) {
        const std::string plain = random_text(n, static_cast<unsigned>(n));
        const std::size_t chunks = std::max<std::size_t>(1, (n + kChunkSize - 1) / kChunkSize);
        // Written in odd pieces, read back fed and taken in others: the stream does not depend on them.
        const std::string file = encrypt(plain, std::span(&to, 1), 7919);
        EXPECT_EQ(file.size(), header + n + 16 * chunks) << n;
        EXPECT_EQ(decrypt(file, id, 4093, 1000), plain) << n;
        EXPECT_EQ(decrypt(file, id), plain) << n;
    }
}

TEST_F(Age, EveryRecipientStanzaIsTried) {
    const X25519Identity other = X25519Identity::generate();
    const X25519Recipient both[] = {other.recipient(), to};
    const std::string file = encrypt("two readers", both);
    EXPECT_EQ(decrypt(file, id), "two readers");
    EXPECT_EQ(decrypt(file, other), "two readers");
    const X25519Identity stranger = X25519Identity::generate();
    EXPECT_EQ(karvo_error_of([&] { decrypt(file, stranger); }),
              "Backup error: Failed to decrypt: No matching keys found");
}

TEST_F(Age, UnknownStanzasAreIgnoredAndSmallOrderSharesMatchNothing) {
    const std::string file = encrypt("payload", std::span(&to, 1));
    const Parts p = split(file);
    const std::string key = file_key_of(file, id);
    ASSERT_EQ(key.size(), 16u);
    const std::size_t first = p.header.find("-> X25519");
    // An unknown stanza and an X25519 stanza whose share is the all-zero point (libcrypto refuses
    // the exchange), both before the real one.
    const std::string extra =
        "-> some-plugin arg1 arg2\n" + base64_encode(std::string(48, 'g'), Base64Padding::Unpadded) +
        "\n\n-> X25519 " + base64_encode(std::string(32, '\0'), Base64Padding::Unpadded) + "\n" +
        base64_encode(std::string(32, 'b'), Base64Padding::Unpadded) + "\n";
    const std::string header = remac(p.header.substr(0, first) + extra + p.header.substr(first), key);
    EXPECT_EQ(decrypt(header + p.nonce + p.payload, id), "payload");
}

TEST_F(Age, HeaderFaults) {
    const std::string file = encrypt(random_text(70000), std::span(&to, 1));
    const Parts p = split(file);
    const std::string key = file_key_of(file, id);
    const std::string version = "age-encryption.org/v1\n";
    const std::string body = base64_encode(std::string(32, 'b'), Base64Padding::Unpadded) + "\n";
    const std::string x25519 =
        "-> X25519 " + base64_encode(std::string(32, 'a'), Base64Padding::Unpadded) + "\n" + body;
    const std::string mac = "--- " + base64_encode(std::string(32, 'm'), Base64Padding::Unpadded) + "\n";
    const std::string invalid = "Backup error: Failed to read encrypted file: Header is invalid";
    std::string long_line = version + "-> X25519 " + std::string(5000, 'a') + "\n" + body + mac;
    std::string many = version;
    for (int i = 0; i < 300; ++i) many += "-> grease\n\n";
    std::string flipped_mac = file;
    // Another base64 character, so the MAC still decodes (a flipped bit can leave the alphabet).
    char& m = flipped_mac[p.header.size() - 10];
    m = m == 'A' ? 'B' : 'A';
    std::string changed_share = p.header;
    char& c = changed_share[changed_share.find("-> X25519 ") + 12];
    c = c == 'A' ? 'B' : 'A';

    const struct {
        const char* name;
        std::string input;
        std::string error;
    } cases[] = {
        {"empty", "", invalid},
        {"not age", "hello\n", invalid},
        {"armoured", "-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n-----END AGE ENCRYPTED FILE-----\n", invalid},
        {"another version", "age-encryption.org/v2\n" + x25519 + mac,
         "Backup error: Failed to read encrypted file: Unknown age format.\nHave you tried upgrading to the "
         "latest version?"},
        {"passphrase", version + "-> scrypt c2FsdA 18\n" + body + mac,
         "Backup error: Unexpected encryption format"},
        {"passphrase beside a recipient", version + "-> scrypt c2FsdA 18\n" + body + x25519 + mac, invalid},
        {"no stanza", version + mac, invalid},
        {"X25519 without its share", version + "-> X25519\n" + body + mac, invalid},
        {"X25519 body too long", version + x25519.substr(0, x25519.size() - 1) + "AA\n" + mac, invalid},
        {"body line of 64 without a shorter one", version + "-> x\n" + std::string(64, 'A') + "\n" + mac,
         invalid},
        {"non-canonical body", version + "-> x\nAB\n" + mac, invalid},
        {"empty argument", version + "-> X25519  a\n" + body + mac, invalid},
        {"line beyond the bound", long_line, invalid},
        {"too many stanzas", many + mac, invalid},
        {"header ends early", version + x25519, invalid},
        {"no payload nonce", p.header + "short",
         "Backup error: Failed to read encrypted file: unexpected end of file"},
        {"MAC flipped", flipped_mac, "Backup error: Failed to decrypt: Header MAC is invalid"},
        {"share changed and the MAC made anew", remac(changed_share, key) + p.nonce + p.payload,
         "Backup error: Failed to decrypt: No matching keys found"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(karvo_error_of([&] { decrypt(c.input, id); }), c.error) << c.name;
    }
}

TEST_F(Age, PayloadFaultsComeOnlyAfterTheGoodBytes) {
    const std::string plain = random_text(2 * kChunkSize + 100);
    const std::string file = encrypt(plain, std::span(&to, 1));
    const Parts p = split(file);
    const std::string payload_key = hkdf(file_key_of(file, id), p.nonce, "payload");
    const std::string full(kChunkSize, 'f');
    const std::string head = p.header + p.nonce;
    const std::size_t sealed = kChunkSize + 16;

    std::string flipped = file;
    flipped[head.size() + sealed + 5] ^= 0x40;
    const struct {
        const char* name;
        std::string input;
        std::size_t good_bytes;  // what is given out before the fault
        const char* error;
    } cases[] = {
        {"flipped byte in chunk 1", flipped, kChunkSize, "chunk 1 failed authentication"},
        {"cut at a chunk boundary", file.substr(0, head.size() + 2 * sealed), kChunkSize,
         "truncated: it ends without its last chunk"},
        {"cut inside a chunk", file.substr(0, file.size() - 50), 2 * kChunkSize,
         "chunk 2 failed authentication"},
        {"cut inside a tag", file.substr(0, head.size() + 10), 0, "is truncated"},
        {"no payload", head, 0, "is truncated"},
        {"bytes appended", file + "x", 2 * kChunkSize, "chunk 2 failed authentication"},
        {"a full last chunk, then more",
         head + chunk(payload_key, 0, true, full) + chunk(payload_key, 1, true, "x"), 0,
         "data after its last chunk"},
        {"an empty last chunk after a full one",
         head + chunk(payload_key, 0, false, full) + chunk(payload_key, 1, true, ""), kChunkSize,
         "ends with an empty chunk"},
        {"chunks out of order", head + chunk(payload_key, 1, false, full) + chunk(payload_key, 0, true, "x"),
         0, "chunk 0 failed authentication"},
    };
    for (const auto& c : cases) {
        StringSource in(c.input);
        Decryptor dec(std::span(&id, 1), in);
        std::string got;
        char buf[4096];
        try {
            while (std::size_t n = dec.read(buf, sizeof buf)) got.append(buf, n);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const IoError& e) {
            EXPECT_NE(std::string(e.message()).find(c.error), std::string::npos)
                << c.name << ": " << e.message();
        }
        EXPECT_EQ(got.size(), c.good_bytes) << c.name;
    }
    // The chunks made by hand are what the encryptor writes.
    EXPECT_EQ(decrypt(head + chunk(payload_key, 0, false, full) + chunk(payload_key, 1, true, "x"), id),
              full + "x");
}

TEST_F(Age, WriteFailuresOfTheSinkAreReported) {
    struct FailingSink : ByteSink {
        std::size_t budget;
        explicit FailingSink(std::size_t b) : budget(b) {}
        void write(std::string_view d) override {
            if (d.size() > budget) throw IoError::from_errno(ENOSPC);
            budget -= d.size();
        }
        void finish() override {}
    };
    FailingSink none(0);
    EXPECT_EQ(karvo_error_of([&] { Encryptor(std::span(&to, 1), none); }),
              "Backup error: Failed to initialize encryption: No space left on device (os error 28)");
    FailingSink header_only(190);
    EXPECT_EQ(karvo_error_of([&] {
                  Encryptor enc(std::span(&to, 1), header_only);
                  enc.write("small");
                  enc.finish();
              }),
              "Backup error: Failed to finalize encryption: No space left on device (os error 28)");
    FailingSink one_chunk(190);
    EXPECT_EQ(karvo_error_of([&] {
                  Encryptor enc(std::span(&to, 1), one_chunk);
                  enc.write(std::string(kChunkSize + 1, 'x'));
              }),
              "IoError: No space left on device (os error 28)");
}

}  // namespace
}  // namespace karvo::backup::age
