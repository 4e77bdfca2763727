/*
 * Runs KeyManager against real files in scratch folders and reads the results back from disk: key
 * records, backups and their listing, rotation markers and permission repair. The KeyFolder
 * fixture supplies a base folder, a separate lock folder, a settable clock and a known umask;
 * key() lays down a key file and manager() builds a manager over the same base. Tests that hand
 * links or folders to another user need root and skip themselves otherwise. The refusal tests
 * compare the error text and also look for changes left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "file_text.hpp"
#include "scratch.hpp"
#include "security/keys.hpp"

namespace karvo::security {
namespace {

namespace stdfs = std::filesystem;

// The parse result is dereferenced unchecked, so pass valid literals only.
SystemTime at(std::string_view rfc3339_text) { return *parse_rfc3339(rfc3339_text); }

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits and drops the file type. If lstat fails the test is marked failed and the
// zeroed struct gives 0.
mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Base folder, lock folder, clock and umask shared by the file tests. Both scratch folders are
// made anew for each test, as gtest builds one fixture object per test.
class KeyFolder : public ::testing::Test {
protected:
    // The umask belongs to the whole process: it is set so that modes of new files do not depend
    // on who runs the tests, and put back in TearDown for the tests that follow.
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override { ::umask(old_umask_); }

    // A key file of the node with this content and mode.
    stdfs::path key(const std::string& node, KeyType kind, const std::string& content, mode_t mode) {
        const stdfs::path p = manager().key_path(node, kind);
        stdfs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        // Set after writing, because the mode a new file gets is cut by the umask. The stream
        // above is a temporary, so the content is flushed and the file closed by now.
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    }
    // Its runs meet in a folder of the test's, not in the host's /run/karvo-keys.
    KeyManager manager() const {
        // The clock reads now_ at each call, so a test can move now_ between calls, even for a
        // manager already built. The lambda holds this, so no manager may outlive the fixture.
        return KeyManager(base_.path(), [this] { return now_; }, locks_.path() / "karvo-keys");
    }
    std::vector<stdfs::path> backups() const {
        std::vector<stdfs::path> out;
        for (const auto& e : stdfs::directory_iterator(base_.path() / "key-backups")) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    test_support::ScratchDir base_{"karvo-keys"};
    test_support::ScratchDir locks_{"karvo-locks"};
    // The half second tells two formats apart: folder names carry whole seconds, 142233, while
    // metadata.json carries 14:22:33.500.
    SystemTime now_ = at("2025-03-01T14:22:33.5Z");
    mode_t old_umask_ = 022;
};

// Secure means no bit outside 0600 among the nine permission bits. A numeric limit would not do:
// 0444 is below 0600 but lets group and others read. 04600 passes because setuid is not among the
// nine.
TEST(SecurityKeys, TheSecureRuleIsABitMask) {
    for (std::uint32_t mode : {0600u, 0400u, 0200u, 0000u, 04600u})
        EXPECT_TRUE(permissions_secure(mode)) << std::oct << mode;
    for (std::uint32_t mode : {0644u, 0640u, 0604u, 0660u, 0444u, 0700u, 0601u})
        EXPECT_FALSE(permissions_secure(mode)) << std::oct << mode;
}

TEST(SecurityKeys, KeyTypeNamesAreLowerCasedButNotTrimmed) {
    // The last name ends in the Kelvin sign U+212A, whose lower case is an ordinary k, so lowering
    // has to go by Unicode and not by ASCII alone.
    const std::vector<std::pair<std::string, KeyType>> good = {
        {"account", KeyType::Account},     {"ACCOUNT", KeyType::Account}, {"Network", KeyType::Network},
        {"VALIDATOR", KeyType::Validator}, {"PROVER", KeyType::Prover},   {"NETWOR\u212A", KeyType::Network}};
    for (const auto& [text, kind] : good) EXPECT_EQ(parse_key_type(text), kind) << text;
    for (const std::string text : {"val", "acct", "key", "", " account", "account\n", "accounts"}) {
        // ADD_FAILURE is reached when nothing was thrown. The message repeats the text as given,
        // with spaces and line break kept.
        try {
            parse_key_type(text);
            ADD_FAILURE() << text;
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.message(), "Configuration error: Unknown key type: " + text);
        }
    }
}

TEST_F(KeyFolder, NodeIdsThatWouldLeaveTheBaseAreRefused) {
    const KeyManager keys = manager();
    // x..y would stay inside the base but is refused as well: two dots in the middle of an id are
    // enough.
    for (const std::string id : {"", "..", "../x", "/abs", "a/b", "x..y"}) {
        EXPECT_THROW(keys.backup_keys(id), KarvoError) << id;
        EXPECT_THROW(keys.rotate_key(id, KeyType::Account), KarvoError) << id;
        EXPECT_THROW(keys.fix_permissions(id), KarvoError) << id;
        EXPECT_THROW(keys.list_key_backups(id), KarvoError) << id;
    }
    // The refusal comes before any folder is made.
    EXPECT_FALSE(stdfs::exists(base_.path() / "key-backups"));
}

TEST_F(KeyFolder, KeyInfoFollowsLinksAndTellsUnreadableFromAbsent) {
    const KeyManager keys = manager();
    const KeyInfo none = keys.get_key_info("node1", KeyType::Prover);
    EXPECT_FALSE(none.exists);
    EXPECT_EQ(none.path, base_.path() / "node1/keys/prover.key");
    EXPECT_EQ(none.to_json().dump(), "{\"key_type\":\"Prover\",\"path\":\"" + none.path.string() +
                                         "\",\"exists\":false,\"size\":0,\"modified\":null,\"permissions\":0,"
                                         "\"permissions_secure\":false}");

    const stdfs::path account = key("node1", KeyType::Account, "abc", 04600);
    const timespec times[2] = {{0, UTIME_OMIT}, {1740838953, 0}};  // 2025-03-01T14:22:33Z
    ASSERT_EQ(::utimensat(AT_FDCWD, account.c_str(), times, 0), 0);
    const KeyInfo info = keys.get_key_info("node1", KeyType::Account);
    EXPECT_TRUE(info.exists);
    EXPECT_EQ(info.size, 3u);
    // The file has 04600; the record keeps the nine permission bits.
    EXPECT_EQ(info.permissions, 0600u);
    EXPECT_TRUE(info.permissions_secure);
    EXPECT_EQ(info.to_json()["modified"], "2025-03-01T14:22:33Z");

    // A link is judged by its target; a dangling one is absent.
    const stdfs::path shared = key("node1", KeyType::Prover, "x", 0644);
    stdfs::create_symlink(shared, keys.key_path("node1", KeyType::Validator));
    EXPECT_EQ(keys.get_key_info("node1", KeyType::Validator).permissions, 0644u);
    stdfs::create_symlink(base_.path() / "gone", keys.key_path("node1", KeyType::Network));
    EXPECT_FALSE(keys.get_key_info("node1", KeyType::Network).exists);

    // A link loop cannot be read, which is not the same as absent.
    stdfs::remove(keys.key_path("node1", KeyType::Network));
    // A relative target is looked up from the link's own folder, so this link names itself.
    stdfs::create_symlink("network.key", keys.key_path("node1", KeyType::Network));
    try {
        keys.get_key_info("node1", KeyType::Network);
        ADD_FAILURE() << "a link loop read as a key";
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.message(),
                  "Failed to read key metadata: Too many levels of symbolic links (os error 40)");
    }
}

TEST_F(KeyFolder, ABackupCopiesTheKeysWithItsMetadata) {
    key("validator-1", KeyType::Account, std::string(64, 'a'), 0600);
    key("validator-1", KeyType::Validator, std::string(101, 'v'), 0644);
    // Two umasks must give the same modes, which shows that the backup's modes do not hang on the
    // umask.
    for (mode_t mask : {022, 077}) {
        ::umask(mask);
        // Without this the second round, with the same clock, would find the folder name taken and
        // get one ending in -2.
        stdfs::remove_all(base_.path() / "key-backups");
        const KeyBackupInfo b = manager().backup_keys("validator-1");
        const stdfs::path dir = base_.path() / "key-backups/validator-1_20250301_142233";
        EXPECT_EQ(b.path, dir);
        EXPECT_EQ(b.timestamp, now_);
        EXPECT_EQ(b.keys, (std::vector<KeyType>{KeyType::Account, KeyType::Validator}));
        // 64 + 101 bytes: metadata.json is not counted here, unlike in list_key_backups, which
        // counts it.
        EXPECT_EQ(b.size, 165u);
        EXPECT_FALSE(b.encrypted);
        EXPECT_EQ(mode_of(base_.path() / "key-backups"), 0700u);
        EXPECT_EQ(mode_of(dir), 0700u);
        EXPECT_EQ(mode_of(dir / "account.key"), 0600u);
        EXPECT_EQ(mode_of(dir / "validator.key"), 0600u);  // 0644 & 0600: copies are the owner's only
        EXPECT_EQ(test_support::file_text(dir / "validator.key"), std::string(101, 'v'));
        EXPECT_FALSE(stdfs::exists(dir / "network.key"));
        EXPECT_EQ(
            test_support::file_text(dir / "metadata.json"),
            "{\n  \"keys\": [\n    \"account\",\n    \"validator\"\n  ],\n  \"node_id\": \"validator-1\",\n"
            "  \"timestamp\": \"2025-03-01T14:22:33.500+00:00\"\n}");
    }
}

TEST_F(KeyFolder, TwoBackupsInOneSecondKeepTheirOwnFolders) {
    key("n1", KeyType::Account, "first", 0600);
    const KeyBackupInfo first = manager().backup_keys("n1");
    // The account key is swapped for a prover key, so a second backup that landed in the first
    // one's folder would show both files.
    stdfs::remove(manager().key_path("n1", KeyType::Account));
    key("n1", KeyType::Prover, "second", 0600);
    const KeyBackupInfo second = manager().backup_keys("n1");
    const KeyBackupInfo third = manager().backup_keys("n1");
    EXPECT_EQ(second.path.filename(), "n1_20250301_142233-2");
    EXPECT_EQ(third.path.filename(), "n1_20250301_142233-3");
    EXPECT_EQ(test_support::file_text(first.path / "account.key"), "first");
    EXPECT_FALSE(stdfs::exists(second.path / "account.key"));
    EXPECT_EQ(second.keys, std::vector<KeyType>{KeyType::Prover});

    // All three are listed; equal times keep the listing's order, so only the set is certain.
    const std::vector<KeyBackupInfo> listed = manager().list_key_backups("n1");
    ASSERT_EQ(listed.size(), 3u);
}

TEST_F(KeyFolder, ABackupWithoutKeysAndOneThatCannotCopy) {
    // A node without keys is no error: it gets a folder whose metadata lists no keys.
    const KeyBackupInfo empty = manager().backup_keys("bare");
    EXPECT_TRUE(empty.keys.empty());
    EXPECT_EQ(empty.size, 0u);
    EXPECT_EQ(test_support::file_text(empty.path / "metadata.json"),
              "{\n  \"keys\": [],\n  \"node_id\": \"bare\",\n  \"timestamp\": "
              "\"2025-03-01T14:22:33.500+00:00\"\n}");

    // A FIFO in a key's place is refused at once rather than waited on.
    stdfs::create_directories(base_.path() / "fifo/keys");
    // Nothing opens this FIFO for writing, so a blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(manager().key_path("fifo", KeyType::Network).c_str(), 0600), 0);
    try {
        manager().backup_keys("fifo");
        ADD_FAILURE() << "a FIFO was backed up";
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.message(), "Failed to backup network: not a regular file (a named pipe)");
    }
}

TEST_F(KeyFolder, RotationLeavesAMarkerAndABackup) {
    now_ = at("2025-03-01T14:22:33Z");
    // No key exists beforehand: rotation makes the node's folders with mode 0700, takes a backup
    // and writes the marker, and makes no key itself.
    const KeyInfo info = manager().rotate_key("validator-1", KeyType::Validator);
    EXPECT_FALSE(info.exists);
    const stdfs::path keys = base_.path() / "validator-1/keys";
    EXPECT_EQ(mode_of(keys), 0700u);
    EXPECT_EQ(mode_of(keys.parent_path()), 0700u);
    EXPECT_EQ(test_support::file_text(keys / "validator.key.rotation-pending"),
              "Key rotation requested at 2025-03-01T14:22:33+00:00\nOriginal key backed up to: " +
                  (base_.path() / "key-backups/validator-1_20250301_142233").string() + "\n");

    // A link planted at the marker is replaced; its target is left as it was.
    const stdfs::path victim = base_.path() / "victim";
    write_file_atomic(victim, "untouched", 0644);
    stdfs::remove(keys / "account.key.rotation-pending");
    stdfs::create_symlink(victim, keys / "account.key.rotation-pending");
    manager().rotate_key("validator-1", KeyType::Account);
    // Opening the marker's path for writing would have gone through the link and truncated the
    // victim; the marker has to take the link's place instead.
    EXPECT_FALSE(stdfs::is_symlink(keys / "account.key.rotation-pending"));
    EXPECT_EQ(test_support::file_text(victim), "untouched");
    EXPECT_EQ(mode_of(victim), 0644u);
}

TEST_F(KeyFolder, FixPermissionsNarrowsRegularFilesOnly) {
    // The node has no folder yet, which counts as nothing to repair.
    EXPECT_TRUE(manager().fix_permissions("n1").empty());
    const stdfs::path account = key("n1", KeyType::Account, "a", 0640);
    // 0400 is narrower than 0600 and already secure, so it is neither widened nor reported.
    key("n1", KeyType::Network, "n", 0400);
    const stdfs::path prover = key("n1", KeyType::Prover, "p", 0644);
    const std::vector<PermissionFix> fixes = manager().fix_permissions("n1");
    ASSERT_EQ(fixes.size(), 2u);
    EXPECT_EQ((std::tuple{fixes[0].key_type, fixes[0].file, fixes[0].old_mode, fixes[0].new_mode}),
              (std::tuple{KeyType::Account, std::string("account.key"), 0640u, 0600u}));
    EXPECT_EQ((std::tuple{fixes[1].key_type, fixes[1].old_mode}), (std::tuple{KeyType::Prover, 0644u}));
    EXPECT_EQ(mode_of(account), 0600u);
    EXPECT_EQ(mode_of(base_.path() / "n1/keys/network.key"), 0400u);
    EXPECT_EQ(mode_of(prover), 0600u);

    // A link to an insecure file (a planted account.key -> /etc/passwd) is refused, its target
    // unchanged; a FIFO likewise.
    const stdfs::path victim = base_.path() / "passwd";
    write_file_atomic(victim, "root:x:0:0", 0644);
    stdfs::remove(account);
    stdfs::create_symlink(victim, account);
    stdfs::create_directories(base_.path() / "n2/keys");
    ASSERT_EQ(::mkfifo(manager().key_path("n2", KeyType::Validator).c_str(), 0644), 0);
    ASSERT_EQ(::chmod(manager().key_path("n2", KeyType::Validator).c_str(), 0644), 0);
    // Both read as 0644, one through the link, so both call for a repair; a chmod by path would
    // have narrowed the victim.
    for (const auto& [node, path] :
         {std::pair{"n1", account}, std::pair{"n2", manager().key_path("n2", KeyType::Validator)}}) {
        try {
            manager().fix_permissions(node);
            ADD_FAILURE() << path;
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.message(), path.string() + " is not a regular file");
        }
    }
    EXPECT_EQ(mode_of(victim), 0644u);

    // A link to a secure file needs nothing.
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    EXPECT_TRUE(manager().fix_permissions("n1").empty());
}

// Every file below `dir` with its mode and content.
std::map<std::string, std::pair<mode_t, std::string>> tree(const stdfs::path& dir) {
    // Sorted by relative path, so two snapshots compare equal whatever order the folder is read
    // in. Folders have empty content, and linked folders are listed but not entered.
    std::map<std::string, std::pair<mode_t, std::string>> out;
    for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
        out[e.path().lexically_relative(dir).string()] = {
            mode_of(e.path()), e.is_regular_file() ? test_support::file_text(e.path()) : ""};
    }
    return out;
}

// Root runs these over /var/lib/karvo, the service user's home: a link that user planted at a
// node folder, its keys folder or key-backups must not take root's writes elsewhere.
TEST_F(KeyFolder, WritesFollowNoLinkOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "gives links away with lchown, which needs root";
    const stdfs::path elsewhere = base_.path() / "elsewhere";
    enum class Op { Backup, Rotate, Fix, Info, Backups };
    for (const std::string place : {"node2", "node2/keys", "key-backups"}) {
        // Eleven pairs remain after the two skips: four operations for each node place, and
        // backup, rotation and listing for key-backups.
        for (Op op : {Op::Backup, Op::Rotate, Op::Fix, Op::Info, Op::Backups}) {
            // Not a folder it reaches.
            if ((op == Op::Fix || op == Op::Info) && place == "key-backups") continue;
            if (op == Op::Backups && place != "key-backups") continue;
            SCOPED_TRACE(place + " " + std::to_string(static_cast<int>(op)));
            // Clears the last round. remove_all takes a link away without touching what it points
            // to.
            for (const char* d : {"node2", "key-backups", "elsewhere"}) stdfs::remove_all(base_.path() / d);
            // An insecure key, in the folder the link names or below the base.
            const stdfs::path target = elsewhere / "target";
            const stdfs::path link = base_.path() / place;
            // The real keys folder lies where the link under test will lead: target/keys when the
            // node folder is the link, target itself when keys is. For key-backups it stays below
            // the base, and target is a bare folder.
            const stdfs::path keys = place == "node2"        ? target / "keys"
                                     : place == "node2/keys" ? target
                                                             : base_.path() / "node2/keys";
            stdfs::create_directories(keys);
            stdfs::create_directories(target);
            stdfs::create_directories(link.parent_path());
            // Mode 0644 gives fix_permissions something to change; a secure key would be left as
            // it is, followed or not.
            write_file_atomic(keys / "account.key", "k", 0644);
            stdfs::create_symlink(target, link);
            // lchown changes the link itself; chown would follow it and give the target away.
            ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
            const auto before = tree(elsewhere);
            auto run = [&] {
                if (op == Op::Backup) manager().backup_keys("node2");
                if (op == Op::Rotate) manager().rotate_key("node2", KeyType::Account);
                if (op == Op::Fix) manager().fix_permissions("node2");
                if (op == Op::Info) manager().get_key_info("node2", KeyType::Account);
                if (op == Op::Backups) manager().list_key_backups("node2");
            };
            try {
                run();
                ADD_FAILURE() << "followed the link";
            } catch (const KarvoError& e) {
                EXPECT_EQ(e.message(), link.string() + " is a symbolic link owned by another user");
            }
            EXPECT_EQ(tree(elsewhere), before);
            // For the two node places the refusal must come before a backup is begun. With
            // key-backups a link stands at that very name, so the check does not apply.
            if (place != "key-backups") {
                EXPECT_FALSE(stdfs::exists(base_.path() / "key-backups"));
            }
            EXPECT_FALSE(stdfs::exists(base_.path() / "node2/keys/account.key.rotation-pending"));

            // The operator's own link (root's) is followed.
            ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
            EXPECT_NO_THROW(run());
            const bool writes = op == Op::Backup || op == Op::Rotate || op == Op::Fix;
            // Info and listing never change the target. Repair and rotation change it in each
            // place they reach. A backup writes below key-backups alone, so it changes the target
            // just when that folder is the link.
            EXPECT_EQ(tree(elsewhere) != before, writes && (op != Op::Backup || place == "key-backups"));
        }
    }
}

// A link the node's user put at a key's name, aimed at a file of root's: the record and the repair
// judge no file through it (the audit alone judges by what it names, to advise replacing it).
TEST_F(KeyFolder, ALinkOfAnotherUserAtAKeyIsNotJudgedThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "gives links away with lchown, which needs root";
    const stdfs::path victim = base_.path() / "shadow";
    write_file_atomic(victim, "root:x", 0644);
    const stdfs::path account = manager().key_path("n1", KeyType::Account);
    stdfs::create_directories(account.parent_path());
    ASSERT_EQ(::chown(account.parent_path().c_str(), 65534, 65534), 0);
    stdfs::create_symlink(victim, account);
    ASSERT_EQ(::lchown(account.c_str(), 65534, 65534), 0);
    const std::string refusal = account.string() + " is a symbolic link owned by another user";
    // The link's target is tried insecure and secure. With 0600 a repair would have nothing to do,
    // yet the refusal must be the same, so the answer says nothing about root's file.
    for (mode_t target : {0644, 0600}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(::chmod(victim.c_str(), target), 0);
        try {
            manager().get_key_info("n1", KeyType::Account);
            ADD_FAILURE() << "judged the link's target";
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.message(), refusal);
        }
        try {
            manager().fix_permissions("n1");
            ADD_FAILURE() << "judged the link's target";
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.message(), refusal);
        }
        EXPECT_EQ(mode_of(victim), target);
        // get_key_files takes the target's mode in both rounds, unlike the two calls above.
        const std::vector<KeyInfo> audited = manager().get_key_files("n1", KeyType::Account);
        ASSERT_EQ(audited.size(), 1u);
        EXPECT_EQ(audited[0].permissions, target);
    }

    // In a backup folder of the node's user, its links at a backup's name and at a metadata.json
    // make no backup of the listing.
    const stdfs::path dir = base_.path() / "key-backups";
    const stdfs::path outside = base_.path() / "outside";
    stdfs::create_directories(outside);
    // Valid metadata, so a listing that followed either link below would show an extra backup for
    // n1.
    std::ofstream(outside / "metadata.json") << R"({"keys":["account"],"timestamp":"2025-03-01T00:00:00Z"})";
    stdfs::create_directories(dir / "n1_20250302_000000");
    std::ofstream(dir / "n1_20250302_000000/metadata.json")
        << R"({"keys":[],"timestamp":"2025-03-02T00:00:00Z"})";
    stdfs::create_directories(dir / "n1_20250303_000000");
    for (const stdfs::path& link : {dir / "n1_20250301_000000", dir / "n1_20250303_000000/metadata.json"}) {
        stdfs::create_symlink(link.filename() == "metadata.json" ? outside / "metadata.json" : outside, link);
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    }
    // Listing still works in a backup folder owned by another user; backing up into one is
    // refused, as ABackupFolderOfAnotherUserIsRefused checks.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    const std::vector<KeyBackupInfo> listed = manager().list_key_backups("n1");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, dir / "n1_20250302_000000");
}

// A link of the operator's own that leads to another user's link: each link of the chain is
// judged by its owner, and the refusal names the one of the other user where it lies.
TEST_F(KeyFolder, EachLinkOfAChainIsJudged) {
    if (::geteuid() != 0) GTEST_SKIP() << "gives links away with lchown, which needs root";
    const stdfs::path elsewhere = base_.path() / "elsewhere";
    stdfs::create_directories(elsewhere / "keys");
    write_file_atomic(elsewhere / "keys/account.key", "k", 0644);
    stdfs::create_directories(base_.path() / "data");
    stdfs::create_symlink("data/node2", base_.path() / "node2");  // root's
    stdfs::create_symlink(elsewhere, base_.path() / "data/node2");
    ASSERT_EQ(::lchown((base_.path() / "data/node2").c_str(), 65534, 65534), 0);
    // Expects the second link's path: naming base/node2 would point the operator at a link of
    // their own.
    const std::string refusal = (base_.path() / "data/node2").string() + " is a symbolic link owned by another user";
    for (int op = 0; op < 3; ++op) {
        SCOPED_TRACE(op);
        try {
            if (op == 0) manager().rotate_key("node2", KeyType::Account);
            if (op == 1) manager().fix_permissions("node2");
            if (op == 2) manager().backup_keys("node2");
            ADD_FAILURE() << "followed the chain";
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.message(), refusal);
        }
    }
    EXPECT_EQ(mode_of(elsewhere / "keys/account.key"), 0644u);
    EXPECT_EQ(stdfs::directory_iterator(elsewhere / "keys")->path().filename(), "account.key");
    EXPECT_FALSE(stdfs::exists(base_.path() / "key-backups"));
}

// Run as root over a node folder of the node's user: what root makes there is that user's, or the
// node could not read its marker; the backups stay root's.
TEST_F(KeyFolder, WhatRootWritesForANodeIsTheNodes) {
    if (::geteuid() != 0) GTEST_SKIP() << "gives folders away with chown, which needs root";
    // User and group differ, so an owner copied into the group would show.
    ASSERT_EQ(::chown(base_.path().c_str(), 65534, 65533), 0);
    // val-1 does not exist yet: its folders take their owner from the base above them.
    manager().rotate_key("val-1", KeyType::Validator);
    auto owner = [](const stdfs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return std::pair{st.st_uid, st.st_gid};
    };
    const stdfs::path keys = base_.path() / "val-1/keys";
    for (const stdfs::path& p : {keys.parent_path(), keys, keys / "validator.key.rotation-pending"})
        EXPECT_EQ(owner(p), (std::pair<uid_t, gid_t>{65534, 65533})) << p;
    EXPECT_EQ(owner(base_.path() / "key-backups"), (std::pair<uid_t, gid_t>{0, 0}));

    // A marker that stands there keeps its owner.
    ASSERT_EQ(::chown((keys / "validator.key.rotation-pending").c_str(), 4242, 4243), 0);
    manager().rotate_key("val-1", KeyType::Validator);
    // 4242:4243 differs from the folder's owner, so the second marker must have taken its owner
    // from the marker that stood there.
    EXPECT_EQ(owner(keys / "validator.key.rotation-pending"), (std::pair<uid_t, gid_t>{4242, 4243}));
}

// Its owner could rename root's earlier backups into the staging names the next backup sweeps.
TEST_F(KeyFolder, ABackupFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "gives the folder away with chown, which needs root";
    key("n1", KeyType::Account, "a", 0600);
    const stdfs::path dir = base_.path() / "key-backups";
    // Named like a staging folder for n1 and, below, given a time of 1000 seconds after 1970, so a
    // sweep would count it as left over. It must survive.
    stdfs::create_directories(dir / ".n1_20250101_000000.AAAAAA");
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    const timespec old[2] = {{0, UTIME_OMIT}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / ".n1_20250101_000000.AAAAAA").c_str(), old, 0), 0);
    // Rotation takes a backup first, so it must fail the same way and leave no marker.
    for (bool rotate : {false, true}) {
        try {
            if (rotate) manager().rotate_key("n1", KeyType::Account);
            else manager().backup_keys("n1");
            ADD_FAILURE() << "wrote into another user's backup folder";
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.message(), dir.string() + " is a folder owned by another user");
        }
    }
    EXPECT_TRUE(stdfs::exists(dir / ".n1_20250101_000000.AAAAAA"));
    // One entry means nothing was swept and no new folder was begun.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()), 1);
    EXPECT_FALSE(stdfs::exists(base_.path() / "n1/keys/account.key.rotation-pending"));
}

// The account's key is account.key or, in the layout the `keys` command writes, private.key: each
// that exists is judged, repaired and backed up; the kind's record is account.key's first.
TEST_F(KeyFolder, TheAccountHasTwoFiles) {
    const stdfs::path keys = base_.path() / "n1/keys";
    struct Case {
        bool account, priv;
    };
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
        SCOPED_TRACE(std::to_string(c.account) + std::to_string(c.priv));
        // Starts each case from an empty base. The lock folder lies elsewhere and stays.
        stdfs::remove_all(base_.path());
        stdfs::create_directories(keys);
        if (c.account) write_file_atomic(keys / "account.key", "aa", 0644);
        if (c.priv) write_file_atomic(keys / "private.key", "ppp", 0640);
        const KeyInfo info = manager().get_key_info("n1", KeyType::Account);
        EXPECT_EQ(info.exists, c.account || c.priv);
        // private.key is named when it alone exists; with neither, the path falls back to
        // account.key.
        EXPECT_EQ(info.path, keys / (!c.account && c.priv ? "private.key" : "account.key"));
        // Absent files are left out, so the fourth case gives an empty list where get_key_info
        // gives a record with exists false.
        EXPECT_EQ(manager().get_key_files("n1", KeyType::Account).size(), size_t{c.account} + c.priv);

        const KeyBackupInfo b = manager().backup_keys("n1");
        EXPECT_EQ(stdfs::exists(b.path / "account.key"), c.account);
        EXPECT_EQ(stdfs::exists(b.path / "private.key"), c.priv);
        // The contents differ in length, so the size tells which were copied: 2, 3 or 5 bytes.
        EXPECT_EQ(b.size, (c.account ? 2u : 0u) + (c.priv ? 3u : 0u));
        // keys lists kinds, not files: with both files copied Account stands there once.
        EXPECT_EQ(b.keys.size(), c.account || c.priv ? 1u : 0u);

        const std::vector<PermissionFix> fixes = manager().fix_permissions("n1");
        std::vector<std::string> fixed;
        for (const PermissionFix& f : fixes) fixed.push_back(f.file);
        std::vector<std::string> insecure;
        // Both modes, 0644 and 0640, are insecure, so the repair names each file that exists,
        // account.key first.
        if (c.account) insecure.push_back("account.key");
        if (c.priv) insecure.push_back("private.key");
        EXPECT_EQ(fixed, insecure);
        for (const char* name : {"account.key", "private.key"}) {
            if (stdfs::exists(keys / name)) {
                EXPECT_EQ(mode_of(keys / name), 0600u) << name;
            }
        }
    }
}

// A backup copies at most MAX_KEY_FILE_BYTES of a key (a sparse file costs its owner nothing), and
// one refused leaves nothing behind.
TEST_F(KeyFolder, ABackupRefusesAKeyPastTheBound) {
    const stdfs::path account = key("n1", KeyType::Account, "", 0600);
    // One byte past the bound, then 300 << 20 = 314572800 bytes. resize_file extends without
    // writing data, so the large case costs little disk.
    for (const std::uintmax_t size : {std::uintmax_t{MAX_KEY_FILE_BYTES} + 1, std::uintmax_t{300} << 20}) {
        stdfs::resize_file(account, size);
        try {
            manager().backup_keys("n1");
            ADD_FAILURE() << size;
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.message(), fmt::format("Failed to backup account: {} is larger than {} bytes",
                                               account.string(), MAX_KEY_FILE_BYTES));
        }
        // key-backups itself was made, but no staging folder or partial copy may stay in it.
        EXPECT_TRUE(stdfs::is_empty(base_.path() / "key-backups"));
    }
    // The bound is inclusive: a key of exactly this size is copied.
    stdfs::resize_file(account, MAX_KEY_FILE_BYTES);
    EXPECT_EQ(manager().backup_keys("n1").size, MAX_KEY_FILE_BYTES);
}

// What follows the node id and an underscore must be eight digits, an underscore, six digits and,
// if present, a dash with digits. Node ids may hold underscores, so a prefix test is not enough:
// val_2_20250301_142233 starts with val_ but leaves 2_20250301_142233, which is no time, and
// belongs to val_2.
TEST(SecurityKeys, BackupFolderNames) {
    EXPECT_TRUE(is_backup_folder_of("val_20250301_142233", "val"));
    EXPECT_TRUE(is_backup_folder_of("val_20250301_142233-2", "val"));
    EXPECT_TRUE(is_backup_folder_of("val_2_20250301_142233", "val_2"));
    for (std::string_view other :
         {"val2_20250301_142233", "val_20250301_142233-", "val_20250301_14223", "val_20250301_142233x",
          "val_2025030a_142233", "val_20250301_142233-2a", "val"})
        EXPECT_FALSE(is_backup_folder_of(other, "val")) << other;
    EXPECT_FALSE(is_backup_folder_of("val_2_20250301_142233", "val"));
}

TEST_F(KeyFolder, ListingReadsTheMetadataNewestFirst) {
    const stdfs::path dir = base_.path() / "key-backups";
    auto backup = [&](const std::string& name, const std::string& metadata) {
        stdfs::create_directories(dir / name);
        if (!metadata.empty()) std::ofstream(dir / name / "metadata.json", std::ios::binary) << metadata;
        return dir / name;
    };
    EXPECT_TRUE(manager().list_key_backups("val").empty());  // no backup folder at all

    // The five entries of keys come back as three: the number is dropped, and a repeated account
    // stays repeated. node_id does not matter, as the folder's name decides the node.
    const stdfs::path a = backup("val_20250301_142233",
                                 R"({"keys":["validator","Account",7,"account","account"],"node_id":"x",)"
                                 R"("timestamp":"2025-03-01T14:22:33+02:00"})");
    std::ofstream(a / "account.key") << std::string(64, 'k');
    std::ofstream(a / "validator.key") << std::string(101, 'k');
    // A link counts with the length of its target path, account.key, 11 bytes, and not with the 64
    // bytes behind it.
    stdfs::create_symlink("account.key", a / "link");
    backup("val_20250302_000000", R"(["not", "an object"])");
    // keys is text here and not a list, so the backup is listed without kinds.
    backup("val_20250303_000000", R"({"timestamp":"2025-03-03T00:00:00.25Z","keys":"account"})");
    backup("val_20250304_000000", "not json");
    backup("val_20250305_000000", "");
    backup("val2_20250306_000000", R"({"timestamp":"2025-03-06T00:00:00Z"})");
    std::ofstream(dir / "val_20250307_000000") << "{}";  // a file, not a folder

    // Later than every timestamp above, so the entry that falls back to the current time sorts
    // first.
    now_ = at("2030-01-01T00:00:00Z");
    const std::vector<KeyBackupInfo> listed = manager().list_key_backups("val");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].timestamp, now_);  // no timestamp: the current time
    EXPECT_TRUE(listed[0].keys.empty());
    EXPECT_EQ(rfc3339(listed[1].timestamp), "2025-03-03T00:00:00.250Z");
    EXPECT_TRUE(listed[1].keys.empty());
    EXPECT_EQ(listed[2].path, a);
    // 14:22:33+02:00 comes out in UTC as 12:22:33Z. The size is 64 + 101 for the keys, 11 for the
    // link and the length of metadata.json itself.
    EXPECT_EQ(listed[2].to_json().dump(),
              R"({"timestamp":"2025-03-01T12:22:33Z","path":")" + a.string() +
                  R"(","keys":["Validator","Account","Account"],"size":)" +
                  std::to_string(64 + 101 + 11 + stdfs::file_size(a / "metadata.json")) +
                  R"(,"encrypted":false})");
    EXPECT_EQ(manager().list_key_backups("val2").size(), 1u);
}

}  // namespace
}  // namespace karvo::security
