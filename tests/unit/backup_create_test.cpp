// Creation through the library, under a scratch HOME with an injected clock: the sources of each
// type, a second creation of an id already stored, the bound of a record, and the hole map of a
// sparse file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "backup/backup.hpp"
#include "backup/restore.hpp"
#include "backup/sources.hpp"
#include "backup/verify.hpp"
#include "base/sha256.hpp"
#include "base/tree_walk.hpp"
#include "error_of.hpp"
#include "file_text.hpp"
#include "scratch.hpp"
#include "test_helpers.hpp"

namespace karvo::backup {
namespace {

namespace stdfs = std::filesystem;

void put(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

class Creation : public ::testing::Test {
protected:
    Creation()
        : home_guard_(dir_.path() / "home"), xdg_guard_("XDG_CONFIG_HOME", (home() / ".config").string()) {
        test_support::write_node_config(home(), data(), {"n1"});
    }
    stdfs::path home() const { return dir_.path() / "home"; }
    stdfs::path data() const { return home() / ".ossinet"; }

    test_support::ScratchDir dir_;
    test_support::ScopedHome home_guard_;
    test_support::ScopedVariable xdg_guard_;
};

// A source as the test names it: its path and the name that leads its members.
using Named = std::vector<std::pair<stdfs::path, std::string>>;
Named named(const Sources& s) {
    Named out;
    for (const Source& source : s.list) out.emplace_back(source.path, source.name);
    return out;
}

TEST_F(Creation, SourcesPerTypeInOrder) {
    put(data() / "n1" / "db", "d");
    put(data() / "n1" / "config.toml", "c");
    put(data() / "n1" / "keys" / "k", "k");
    put(home() / ".config" / "karvo" / "ha.toml", "h");
    const stdfs::path node = data() / "n1", folder = home() / ".config" / "karvo", keys = node / "keys";
    EXPECT_EQ(named(collect_sources(data(), "n1", BackupType::Full, keys)),
              (Named{{node, "n1"}, {folder, "karvo"}}));
    EXPECT_EQ(named(collect_sources(data(), "n1", BackupType::Incremental, keys)), (Named{{node, "n1"}}));
    EXPECT_EQ(named(collect_sources(data(), "n1", BackupType::Config)),
              (Named{{folder, "karvo"}, {node / "config.toml", "config.toml"}}));
    EXPECT_EQ(named(collect_sources(data(), "n1", BackupType::Keys, keys)), (Named{{keys, "keys"}}));
    EXPECT_EQ(named(collect_sources(data(), "n2", BackupType::Full, data() / "n2" / "keys")),
              (Named{{folder, "karvo"}}));
    stdfs::create_symlink(data() / "nowhere", data() / "n3");  // dangling: absent
    EXPECT_TRUE(collect_sources(data(), "n3", BackupType::Incremental, data() / "n3" / "keys").list.empty());
}

// Where the node reads its keys from elsewhere, that folder is archived under the names its keys
// have in the node's folder, and the node folder's own "keys" is left out; a keys folder the walk
// of the node's folder reaches (a link to it beneath the node's folder) is not taken twice.
TEST_F(Creation, TheKeysFolderIsWhereTheNodeReadsThem) {
    put(data() / "n1" / "db", "d");
    put(data() / "n1" / "keys" / "stale", "s");
    put(home() / "custom-keys" / "validator.key", "v");
    const stdfs::path node = data() / "n1", custom = home() / "custom-keys";
    stdfs::create_symlink(custom, node / "to-keys");
    const auto id_of = [](const stdfs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return file_id(st);
    };
    const Sources full = collect_sources(data(), "n1", BackupType::Incremental, custom);
    EXPECT_EQ(named(full), (Named{{node, "n1"}, {custom, "n1/keys"}}));
    EXPECT_EQ(full.left_out, (std::vector<FileId>{id_of(custom), id_of(node / "keys")}));
    EXPECT_EQ(named(collect_sources(data(), "n1", BackupType::Keys, custom)), (Named{{custom, "keys"}}));

    // Root's link at the node folder's "keys": no walk follows it, so the folder is a source.
    stdfs::remove_all(node / "keys");
    stdfs::create_symlink(custom, node / "keys");
    EXPECT_EQ(named(collect_sources(data(), "n1", BackupType::Incremental, node / "keys")),
              (Named{{node, "n1"}, {node / "keys", "n1/keys"}}));

    EXPECT_EQ(
        test_support::error_of([&] { collect_sources(data(), "n1", BackupType::Keys, home() / "none"); }),
        "Backup error: No key files found in " + (home() / "none").string() + " for node n1");
}

// What the listing gives of a record: all of it but its files.
BackupMetadata summary_of(BackupMetadata r) {
    r.files.clear();
    return r;
}

TEST_F(Creation, ASecondCreationOfAStoredIdFailsAndTheFirstStays) {
    put(data() / "n1" / "db", "first");
    BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    CreateOptions options;
    options.clock = [] { return SystemTime(std::chrono::seconds(1797329700)); };
    const BackupMetadata first = create_backup(m, "n1", BackupType::Full, options);
    EXPECT_EQ(first.id, "n1-full-20261215-101500");
    EXPECT_EQ(first.files, (std::vector<std::string>{"n1/db"}));
    const stdfs::path archive = data() / "backups" / "n1-full-20261215-101500.tar.gz";
    EXPECT_EQ(compute_checksum(archive), first.checksum);
    EXPECT_EQ(first.size_bytes, stdfs::file_size(archive));

    put(data() / "n1" / "db", "second, and longer");
    try {
        create_backup(m, "n1", BackupType::Full, options);
        ADD_FAILURE() << "no error";
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.message(), "Backup error: Backup n1-full-20261215-101500 already exists");
    }
    EXPECT_EQ(compute_checksum(archive), first.checksum);
    EXPECT_EQ(m.destination.list_backups(), std::vector<BackupMetadata>{summary_of(first)});
    EXPECT_EQ(m.destination.find_backup(first.id), first);
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(data() / "backups")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"n1-full-20261215-101500.meta.json",
                                               "n1-full-20261215-101500.tar.gz"}));
}

// The writer and the readers share one bound, lowered here: a record of exactly the bound is stored,
// listed and verified; one a byte longer is never stored, whichever check sees it first (the store's
// of the final text, or creation's own count as members are added).
TEST_F(Creation, ARecordHoldsAtMostTheBoundWrittenAndRead) {
    for (int i = 0; i < 20; ++i) put(data() / "n1" / "db" / ("file-" + std::to_string(i)), "x");
    put(data() / "n1" / "db" / "\x01\"quoted\"", "escaped in the record");
    BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    CreateOptions options;
    options.clock = [] { return SystemTime(std::chrono::seconds(1797329700)); };
    const stdfs::path dest = data() / "backups";
    const stdfs::path meta = dest / "n1-full-20261215-101500.meta.json";
    create_backup(m, "n1", BackupType::Full, options);
    const std::size_t bound = stdfs::file_size(meta);
    m.destination.delete_backup("n1-full-20261215-101500");
    struct Restore {
        ~Restore() { set_max_record_bytes_for_tests(0); }
    } restore_bound;

    for (const std::size_t lowered : {bound - 1, std::size_t{1}}) {
        SCOPED_TRACE(lowered);
        set_max_record_bytes_for_tests(lowered);
        EXPECT_EQ(
            test_support::error_of([&] { create_backup(m, "n1", BackupType::Full, options); }),
            "Backup error: Backup n1-full-20261215-101500 lists too many files: its metadata would be larger "
            "than " +
                std::to_string(lowered) + " bytes, the most a backup record may hold");
        EXPECT_TRUE(stdfs::is_empty(dest));
    }

    set_max_record_bytes_for_tests(bound);
    const BackupMetadata r = create_backup(m, "n1", BackupType::Full, options);
    EXPECT_EQ(stdfs::file_size(meta), bound);
    EXPECT_EQ(m.destination.list_backups(), std::vector<BackupMetadata>{summary_of(r)});
    EXPECT_EQ(m.destination.find_backup(r.id), r);
    EXPECT_TRUE(verify_backup(m, r.id));
    // A reader takes no more than the writer writes.
    set_max_record_bytes_for_tests(bound - 1);
    EXPECT_TRUE(m.destination.list_backups().empty());
}

// The moment comes by the walk's own event: the first folder it enters in the node's folder is moved
// out, next to folders named as the node's others are. The walk comes back to the node's folder by
// the names it took: the others are archived from there, never from where the moved one went.
TEST_F(Creation, AFolderMovedOutWhileItIsReadIsLeftOutAndNothingOutsideIsRead) {
    const std::vector<std::string> folders = {"s1", "s2", "s3", "s4"};
    for (const std::string& name : folders) {
        put(data() / "n1" / name / "inner" / "file", "the node's " + name);
        put(dir_.path() / "outside" / name / "inner" / "file", "outside's " + name);
    }
    std::string moved;
    set_tree_walk_entered_for_tests([&](const TreeWalk& w) {
        if (!moved.empty() || w.depth() != 1) return;
        moved = w.name();
        stdfs::rename(data() / "n1" / moved, dir_.path() / "outside" / "moved");
    });
    struct Restore {
        ~Restore() { set_tree_walk_entered_for_tests({}); }
    } restore_seam;
    BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    CreateOptions options;
    options.clock = [] { return SystemTime(std::chrono::seconds(1797329700)); };
    const BackupMetadata r = create_backup(m, "n1", BackupType::Incremental, options);
    ASSERT_FALSE(moved.empty());

    const stdfs::path target = dir_.path() / "unpacked";
    stdfs::create_directories(target);
    extract_archive(data() / "backups" / (r.id + ".tar.gz"), target, true);
    std::map<std::string, std::string> archived;
    for (const auto& e : stdfs::recursive_directory_iterator(target))
        if (e.is_regular_file()) archived[stdfs::relative(e.path(), target).string()] = test_support::file_text(e.path());
    // What the moved folder held when it was entered was read from it, by its descriptor.
    std::map<std::string, std::string> expected;
    for (const std::string& name : folders) expected["n1/" + name + "/inner/file"] = "the node's " + name;
    EXPECT_EQ(archived, expected);
    EXPECT_EQ(r.files.size(), folders.size());
}

TEST_F(Creation, ChecksumOfEmptyAndMissingFiles) {
    put(dir_.path() / "empty", "");
    EXPECT_EQ(compute_checksum(dir_.path() / "empty"), sha256_hex(""));
    try {
        compute_checksum(dir_.path() / "missing");
        ADD_FAILURE() << "no error";
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.message(), "IO error: No such file or directory (os error 2)");
    }
}

TEST_F(Creation, HoleMapOfASparseFile) {
    const stdfs::path p = dir_.path() / "sparse";
    UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    const std::size_t mib = 1 << 20;
    ASSERT_EQ(::pwrite(fd.get(), "x", 1, 3 * mib), 1);
    ASSERT_EQ(::ftruncate(fd.get(), 8 * mib), 0);
    auto regions = sparse_regions(fd.get(), 8 * mib);
    if (!regions) GTEST_SKIP() << "this file system does not report holes";
    ASSERT_EQ(regions->size(), 2u);
    EXPECT_LE((*regions)[0].offset, 3 * mib);
    EXPECT_GE((*regions)[0].offset + (*regions)[0].length, 3 * mib + 1);
    EXPECT_EQ((*regions)[1], (tar::DataRegion{8 * mib, 0}));

    // No hole at all: no map.
    const stdfs::path full = dir_.path() / "full";
    put(full, std::string(100000, 'z'));
    UniqueFd ffd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(sparse_regions(ffd.get(), 100000).has_value());
}

}  // namespace
}  // namespace karvo::backup
