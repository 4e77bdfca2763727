// The key pair files and whole-file encryption in a scratch directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "backup/encryption.hpp"
#include "file_text.hpp"
#include "scratch.hpp"
#include "test_helpers.hpp"

namespace karvo::backup {
namespace {

using test_support::error_of;

namespace stdfs = std::filesystem;

// Each test gets its own scratch directory and a known umask. The umask belongs to the whole
// process, so the old one is kept and put back even when a test has set its own; otherwise the
// modes seen by later tests in the same run would shift.
class Keys : public ::testing::Test {
protected:
    // umask() returns the mask it replaces, which is the only copy TearDown has to restore.
    void SetUp() override { old_umask_ = umask(022); }
    void TearDown() override { umask(old_umask_); }
    // The stream is a temporary, so it is flushed and closed before the path is returned and the
    // reader sees the full text. Binary mode keeps CR bytes as given, and an existing file of that
    // name is truncated.
    stdfs::path put(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }
    // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits. If stat
    // fails, the zeroed struct gives mode 0 and the test goes on with the failure recorded.
    static mode_t mode_of(const stdfs::path& p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    karvo::test_support::ScratchDir scratch_{"karvo-backup-keys"};
    // Must stay below scratch_: members are initialised in declaration order, and this one reads
    // the path of the other.
    stdfs::path dir_ = scratch_.path();
    mode_t old_umask_ = 022;
};

TEST_F(Keys, KeyLines) {
    const age::X25519Identity a = age::X25519Identity::generate();
    const age::X25519Identity b = age::X25519Identity::generate();
    const std::string ra = a.recipient().to_text(), rb = b.recipient().to_text();
    const std::string ia = a.to_text(), ib = b.to_text();
    std::string lower = ia;
    // tolower is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The identity flag picks the reader. A line is taken for a key by how it begins: a trailing
    // blank still gets as far as Bech32 decoding and fails there, while a leading blank means no
    // key is found at all. Likewise the identity cut to 70 characters keeps its prefix, so the
    // error is about decoding.
    const struct {
        const char* name;
        std::string text;
        bool identity;
        std::string expect;  // the key text read, or the error
    } cases[] = {
        {"comments and blank lines first", "# one\n\n#two\n" + ra + "\n", false, ra},
        {"CRLF", "# c\r\n" + ra + "\r\n", false, ra},
        {"no final line feed", ra, false, ra},
        {"several key lines", ra + "\n" + rb + "\n", false, ra},
        {"a trailing blank", ra + " \n", false,
         "Backup error: Invalid age public key: invalid Bech32 encoding"},
        {"a leading blank", " " + ra + "\n", false,
         "Backup error: No valid age public key found in key file"},
        {"a lone CR inside a line", ra + "\rx\n", false,
         "Backup error: Invalid age public key: invalid Bech32 encoding"},
        {"backup.key as recipient file",
         "# Karvo backup encryption key\n# Public key: " + ra + "\n" + ia + "\n", false,
         "Backup error: No valid age public key found in key file"},
        {"not UTF-8", "\xff\n" + ra + "\n", false,
         "Backup error: Failed to read encryption key: stream did not contain valid UTF-8"},
        {"identity after comments, CRLF", "# created\r\n# public key: " + ra + "\r\n" + ia + "\r\n", true,
         ia},
        {"several identities", ia + "\n" + ib + "\n", true, ia},
        {"a lower-case identity", lower + "\n", true,
         "Backup error: No valid age secret key found in key file"},
        {"backup.pub as identity file", "# Karvo backup encryption public key\n" + ra + "\n", true,
         "Backup error: No valid age secret key found in key file"},
        {"an identity cut short", ia.substr(0, 70) + "\n", true,
         "Backup error: Invalid age secret key: invalid Bech32 encoding"},
    };
    for (const auto& c : cases) {
        const stdfs::path file = put("key", c.text);
        std::string got;
        // Key text and error message land in the same string, so a case that expects an error also
        // fails when the read succeeds, and the other way round.
        try {
            got = c.identity ? read_identity_file(file).to_text() : read_recipient_file(file).to_text();
        } catch (const KarvoError& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.expect) << c.name;
    }
    EXPECT_EQ(error_of([&] { read_recipient_file(dir_ / "absent"); }),
              "Backup error: Failed to read encryption key: No such file or directory (os error 2)");
    // The directory itself is given as the key file, so the path exists and the failure is EISDIR
    // (21) rather than ENOENT (2).
    EXPECT_EQ(error_of([&] { read_identity_file(dir_); }),
              "Backup error: Failed to read decryption key: Is a directory (os error 21)");
}

TEST_F(Keys, GeneratedPairWhateverTheUmaskAndNeverReplaced) {
    // With no bits masked, the modes below are exactly those the generator asks for. Under the
    // fixture's 022 the public file's 0666 would show as 0644.
    umask(0);
    const KeyPairFiles files = generate_keypair(dir_);
    EXPECT_EQ(files.secret_key, dir_ / "backup.key");
    EXPECT_EQ(files.public_key, dir_ / "backup.pub");
    EXPECT_EQ(mode_of(files.secret_key), 0600u);
    EXPECT_EQ(mode_of(files.public_key), 0666u);

    // Kept to prove further down that the refused calls left the secret key's bytes alone.
    const std::string key = test_support::file_text(files.secret_key);
    const std::string pub = test_support::file_text(files.public_key);
    // The pair is random, so the expected text of both files is built from the identity read back
    // from one of them.
    const age::X25519Identity id = read_identity_file(files.secret_key);
    const std::string recipient = id.recipient().to_text();
    EXPECT_EQ(key, "# Karvo backup encryption key\n# Public key: " + recipient + "\n" + id.to_text() + "\n");
    EXPECT_EQ(pub, "# Karvo backup encryption public key\n" + recipient + "\n");

    auto refusal = [&](const char* name) {
        return "Backup error: Key file " + (dir_ / name).string() +
               " already exists; move it away to generate a new key pair";
    };
    EXPECT_EQ(error_of([&] { generate_keypair(dir_); }), refusal("backup.key"));
    // Now only the public half is in place. The refusal must name that file, and no new backup.key
    // may be left beside it.
    stdfs::rename(dir_ / "backup.key", dir_ / "key.old");
    EXPECT_EQ(error_of([&] { generate_keypair(dir_); }), refusal("backup.pub"));
    EXPECT_FALSE(stdfs::exists(dir_ / "backup.key"));
    stdfs::rename(dir_ / "key.old", dir_ / "backup.key");
    // The opposite half: only the secret key is in place, so it must stay unchanged and no new
    // public key may appear.
    stdfs::rename(dir_ / "backup.pub", dir_ / "pub.old");
    EXPECT_EQ(error_of([&] { generate_keypair(dir_); }), refusal("backup.key"));
    EXPECT_EQ(test_support::file_text(files.secret_key), key);
    EXPECT_FALSE(stdfs::exists(dir_ / "backup.pub"));

    // A dangling link in the secret key's place counts as a key there.
    stdfs::remove(files.secret_key);
    // exists() follows links and would report this one as absent, so a check built on it alone
    // would miss the link. Had the key been written through it, "elsewhere" would now exist.
    stdfs::create_symlink(dir_ / "elsewhere", files.secret_key);
    EXPECT_NE(error_of([&] { generate_keypair(dir_); }).find("already exists"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(dir_ / "elsewhere"));
}

TEST_F(Keys, KeyDirectory) {
    // Neither "a" nor "b" exists yet, so missing parents are created too. The later call on "a"
    // shows that an existing directory is accepted.
    EXPECT_EQ(prepare_key_directory((dir_ / "a" / "b").string()), dir_ / "a" / "b");
    EXPECT_TRUE(stdfs::is_directory(dir_ / "a" / "b"));
    EXPECT_EQ(prepare_key_directory((dir_ / "a").string()), dir_ / "a");
    put("file", "x");
    EXPECT_EQ(error_of([&] { prepare_key_directory((dir_ / "file").string()); }),
              "Backup error: Failed to create key directory: Not a directory (os error 20)");
    // Here the plain file is a parent of the wanted directory, not the directory itself; both give
    // ENOTDIR (20).
    EXPECT_EQ(error_of([&] { prepare_key_directory((dir_ / "file" / "sub").string()); }),
              "Backup error: Failed to create key directory: Not a directory (os error 20)");
}

TEST_F(Keys, WholeFiles) {
    const KeyPairFiles files = generate_keypair(dir_);
    // Longer than one 64 KiB age payload chunk: 200000 bytes are three chunks of 65536 and a last
    // one of 3392, so chunk boundaries are crossed both ways.
    const std::string plain(200000, 'p');
    const stdfs::path in = put("plain", plain);
    // Shows the requested modes unmasked: the ciphertext may be open to all at 0666, the plaintext
    // must be 0600.
    umask(0);
    encrypt_file(in, dir_ / "enc", files.public_key);
    EXPECT_EQ(mode_of(dir_ / "enc"), 0666u);
    decrypt_file(dir_ / "enc", dir_ / "dec", files.secret_key);
    EXPECT_EQ(test_support::file_text(dir_ / "dec"), plain);
    EXPECT_EQ(mode_of(dir_ / "dec"), 0600u);

    // The plaintext is never written over a file that is there, nor through a link.
    EXPECT_EQ(error_of([&] { decrypt_file(dir_ / "enc", dir_ / "dec", files.secret_key); }),
              "IO error: File exists (os error 17)");
    stdfs::create_symlink(dir_ / "target", dir_ / "link");
    EXPECT_EQ(error_of([&] { decrypt_file(dir_ / "enc", dir_ / "link", files.secret_key); }),
              "IO error: File exists (os error 17)");
    EXPECT_FALSE(stdfs::exists(dir_ / "target"));

    // A failed decryption takes its output away; a missing input makes none.
    const stdfs::path other = dir_ / "other";
    // A second pair needs its own directory, since generate_keypair refuses one that already holds
    // a key file.
    stdfs::create_directory(other);
    const KeyPairFiles other_files = generate_keypair(other);
    EXPECT_EQ(error_of([&] { decrypt_file(dir_ / "enc", dir_ / "dec2", other_files.secret_key); }),
              "Backup error: Failed to decrypt: No matching keys found");
    EXPECT_FALSE(stdfs::exists(dir_ / "dec2"));
    std::string cut = test_support::file_text(dir_ / "enc");
    // Losing the last byte leaves the header whole, so the key still matches and the error comes
    // from the payload, not from the key search.
    cut.resize(cut.size() - 1);
    put("cut", cut);
    EXPECT_NE(error_of([&] {
                  decrypt_file(dir_ / "cut", dir_ / "dec3", files.secret_key);
              }).find("IO error: age payload"),
              std::string::npos);
    EXPECT_FALSE(stdfs::exists(dir_ / "dec3"));
    EXPECT_EQ(error_of([&] { decrypt_file(dir_ / "absent", dir_ / "dec4", files.secret_key); }),
              "IO error: No such file or directory (os error 2)");
    EXPECT_EQ(error_of([&] { encrypt_file(dir_ / "absent", dir_ / "enc4", files.public_key); }),
              "IO error: No such file or directory (os error 2)");
    EXPECT_FALSE(stdfs::exists(dir_ / "dec4"));
    EXPECT_FALSE(stdfs::exists(dir_ / "enc4"));

    // Encrypting again replaces the output in one step and leaves no hidden file.
    encrypt_file(in, dir_ / "enc", files.public_key);
    // Directory iteration skips "." and "..", so any name counted here would be a leftover, such
    // as a temporary file.
    std::size_t hidden = 0;
    for (const auto& e : stdfs::directory_iterator(dir_)) hidden += e.path().filename().string()[0] == '.';
    EXPECT_EQ(hidden, 0u);
}

}  // namespace
}  // namespace karvo::backup
