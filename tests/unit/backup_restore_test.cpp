// Unpacking into a target: member names, what replaces what, and the refusals that must come before
// the first file is moved; a rename that fails after the commit mark, and journals that the next
// restore finishes or leaves. Whole restores (types, keys, checksums, hostile archives made by other
// tools, kills) are in the end-to-end suites.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "backup/backup.hpp"
#include "backup/restore.hpp"
#include "base/atomic_write.hpp"
#include "base/byte_stream.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/gzip_writer.hpp"
#include "base/tar_writer.hpp"
#include "few_descriptors.hpp"
#include "file_text.hpp"
#include "scratch.hpp"
#include "test_helpers.hpp"

namespace karvo::backup {
namespace {

namespace stdfs = std::filesystem;

using test_support::error_of;

using Bytes = test_support::FakeFile;

struct File {
    std::string name;
    std::string data;
    std::uint32_t mode = 0644;
    std::int64_t mtime = 1797329700;
};

tar::Member member(const File& f) {
    tar::Member m;
    m.name = f.name;
    m.mode = f.mode;
    m.mtime = f.mtime;
    m.size = f.data.size();
    return m;
}

// A tar.gz of the files; without `end` the tar stream stops after the last member.
std::string tar_gz(const std::vector<File>& files, bool end = true) {
    StringSink tar_bytes;
    {
        tar::TarWriter tar(tar_bytes);
        for (const File& f : files) {
            Bytes reader(f.data);
            tar.add_file(member(f), reader);
        }
        if (end) tar.finish();
    }
    StringSink out;
    ParallelGzipSink gz(out, GzipOptions{.workers = 1});
    gz.write(tar_bytes.data());
    gz.finish();
    return out.data();
}

// Names, kinds, permission bits and contents under a directory.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
    std::map<std::string, std::string> seen;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator();
         ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string what = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) what += ":" + test_support::file_text(it->path());
        if (S_ISLNK(st.st_mode)) what += "->" + stdfs::read_symlink(it->path()).string();
        seen[stdfs::relative(it->path(), root).string()] = what;
    }
    return seen;
}

TEST(Restore, NormalizesMemberNames) {
    const struct {
        const char* name;
        std::optional<std::string> placed;
    } cases[] = {
        {"n1/db/a", "n1/db/a"},    {"/abs/f", "abs/f"},         {"//x///y/", "x/y"},    {"./a/./b", "a/b"},
        {"../evil", std::nullopt}, {"a/../../b", std::nullopt}, {"a/..", std::nullopt}, {"...", "..."},
        {"..a/b", "..a/b"},        {"/", std::nullopt},         {".", std::nullopt},    {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_member_name(c.name), c.placed) << c.name;
}

class Extract : public ::testing::Test {
protected:
    void SetUp() override {
        target_ = scratch_.path() / "target";
        make_directories(target_ / "a");
        write_file_atomic(target_ / "keep.txt", "mine\n");
        write_file_atomic(target_ / "a" / "replace.txt", "old\n", 0600);
    }
    void extract(const std::string& archive_bytes) {
        write_file_atomic(scratch_.path() / "x.tar.gz", archive_bytes);
        extract_archive(scratch_.path() / "x.tar.gz", target_, true);
    }

    test_support::ScratchDir scratch_;
    stdfs::path target_;
};

TEST_F(Extract, ReplacesAndAddsFilesAndKeepsTheRest) {
    // A sparse member: 8 MiB with 10 bytes of data in its middle.
    StringSink tar_bytes;
    {
        tar::TarWriter tar(tar_bytes);
        std::string sparse(8 << 20, '\0');
        std::memcpy(&sparse[4 << 20], "0123456789", 10);
        Bytes reader(sparse);
        tar::Member big = member({"big", "", 0640});
        big.size = sparse.size();
        big.sparse = true;
        big.regions = {{4 << 20, 10}, {8 << 20, 0}};
        tar.add_file(big, reader);
        for (const File& f : std::vector<File>{{"a/replace.txt", "new\n", 04755, 1000000000},
                                               {"/abs/f", "abs\n"},
                                               {"./b//c", "c\n"},
                                               {"../evil", "evil\n"},
                                               {"dup", "first\n"},
                                               {"dup", "second\n"}}) {
            Bytes r(f.data);
            tar.add_file(member(f), r);
        }
        tar.finish();
    }
    StringSink gz_bytes;
    ParallelGzipSink gz(gz_bytes, GzipOptions{.workers = 1});
    gz.write(tar_bytes.data());
    gz.finish();
    extract(gz_bytes.data());

    EXPECT_EQ(test_support::file_text(target_ / "keep.txt"), "mine\n");
    EXPECT_EQ(test_support::file_text(target_ / "a" / "replace.txt"), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat((target_ / "a" / "replace.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-user-id dropped
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(test_support::file_text(target_ / "abs" / "f"), "abs\n");
    EXPECT_EQ(test_support::file_text(target_ / "b" / "c"), "c\n");
    EXPECT_EQ(test_support::file_text(target_ / "dup"), "second\n");
    EXPECT_FALSE(stdfs::exists(scratch_.path() / "evil"));

    ASSERT_EQ(::stat((target_ / "big").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8 << 20);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);  // the holes stayed holes
    EXPECT_EQ(test_support::file_text(target_ / "big").substr(4 << 20, 10), "0123456789");

    for (const auto& e : stdfs::directory_iterator(target_))
        EXPECT_FALSE(e.path().filename().string().starts_with(".karvo-restore-")) << e.path();
}

TEST_F(Extract, RefusesBeforeTheFirstMove) {
    make_directories(scratch_.path() / "outside");
    ::symlink((scratch_.path() / "outside").c_str(), (target_ / "out").c_str());
    ::symlink("a", (target_ / "inside").c_str());
    write_file_atomic(target_ / "plain", "a file\n");
    make_directories(target_ / "dir");

    // Each archive's first member would be moved first; it must not be.
    const File first{"first", "would be first\n"};
    const struct {
        const char* what;
        std::string archive;
        std::string error;
    } cases[] = {
        {"a link that leads out", tar_gz({first, {"out/f", "x"}}), "leads out of"},
        {"a file where a directory goes", tar_gz({first, {"plain/f", "x"}}), "plain is not a directory"},
        {"a directory where a file goes", tar_gz({first, {"dir", "x"}}), "a directory stands at"},
        {"a file and a directory at once", tar_gz({first, {"p", "x"}, {"p/q", "y"}}),
         "both a file and a directory"},
        {"no end-of-archive blocks", tar_gz({first}, false), "ends before its end-of-archive blocks"},
    };
    const auto before = snapshot(target_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(error_of([&] { extract(c.archive); }).find(c.error), std::string::npos)
            << error_of([&] { extract(c.archive); });
        EXPECT_EQ(snapshot(target_), before);
        EXPECT_TRUE(stdfs::is_empty(scratch_.path() / "outside"));
    }

    // A link that stays inside the target is followed.
    extract(tar_gz({{"inside/f", "through\n"}}));
    EXPECT_EQ(test_support::file_text(target_ / "a" / "f"), "through\n");
}

// A whole restore under a scratch HOME, whose node unit is not running.
class RestoreJournal : public ::testing::Test {
protected:
    RestoreJournal() : home_(scratch_.path() / "home") {
        for (const char* name : {"PATH", "XDG_CONFIG_HOME"})
            if (const char* v = std::getenv(name)) saved_[name] = v;
        const stdfs::path bin = scratch_.path() / "bin";
        make_directories(bin);
        write_file_atomic(bin / "systemctl", "#!/bin/sh\nexit 3\n", 0755);
        setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (scratch_.path() / "home" / ".config").c_str(), 1);
    }
    ~RestoreJournal() override {
        for (const char* name : {"PATH", "XDG_CONFIG_HOME"}) {
            if (saved_.count(name))
                setenv(name, saved_[name].c_str(), 1);
            else
                unsetenv(name);
        }
    }
    stdfs::path node() const { return scratch_.path() / "home" / ".ossinet" / "n1"; }
    std::vector<stdfs::path> staging_dirs() const {
        std::vector<stdfs::path> found;
        for (const auto& e : stdfs::directory_iterator(node()))
            if (e.is_directory() && e.path().filename().string().starts_with(".karvo-restore-"))
                found.push_back(e.path());
        return found;
    }

    test_support::ScratchDir scratch_;
    test_support::ScopedHome home_;
    std::map<std::string, std::string> saved_;
};

TEST_F(RestoreJournal, ARenameThatFailsKeepsTheJournalForTheNextRestore) {
    const std::vector<std::string> names{"a", "b", "db/c", "db/d"};
    for (const std::string& n : names) {
        make_directories((node() / n).parent_path());
        write_file_atomic(node() / n, "new " + n);
    }
    const BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    const std::string id = create_backup(m, "n1", BackupType::Incremental).id;
    for (const std::string& n : names) write_file_atomic(node() / n, "old " + n);

    // The third rename fails: two files are new, two old, and the journal says how far it came.
    int renames = 0;
    RestoreOptions stop_at_third;
    stop_at_third.rename = [&](int dir, const char* from, const char* to) {
        if (++renames == 3) {
            errno = EIO;
            return -1;
        }
        return ::renameat(dir, from, dir, to);
    };
    EXPECT_EQ(error_of([&] { restore_backup(m, id, stop_at_third); }),
              "Backup error: Restore of " + id +
                  " stopped after 2 of 4 files: Input/output error (os error 5); run karvo backup restore " + id +
                  " again to finish it");
    std::map<std::string, int> now;
    for (const std::string& n : names) ++now[test_support::file_text(node() / n).substr(0, 3)];
    EXPECT_EQ(now, (std::map<std::string, int>{{"new", 2}, {"old", 2}}));
    const std::vector<stdfs::path> kept = staging_dirs();
    ASSERT_EQ(kept.size(), 1u);
    const stdfs::path commit = kept[0] / "commit";
    ASSERT_TRUE(stdfs::exists(commit));
    const std::string journal = test_support::file_text(commit);

    // A journal that names another folder than the node's is not followed: it stays, and the
    // folder it names is not touched.
    const stdfs::path elsewhere = scratch_.path() / "elsewhere";
    make_directories(elsewhere / "db");
    const std::string own_root = std::string("root") + '\0' + node().string() + '\0';
    const std::string other_root = std::string("root") + '\0' + elsewhere.string() + '\0';
    std::string forged = journal;
    ASSERT_NE(forged.find(own_root), std::string::npos);
    forged.replace(forged.find(own_root), own_root.size(), other_root);
    write_file_atomic(commit, forged);
    // A file the journal has yet to put in place, its hidden name planted where the forged root
    // would find it.
    std::vector<std::string> words;
    for (std::size_t from = 0, nul; (nul = journal.find('\0', from)) != std::string::npos; from = nul + 1)
        words.push_back(journal.substr(from, nul - from));
    stdfs::path pending, hidden;
    for (std::size_t i = 0; i + 3 < words.size(); ++i) {
        if (words[i] == "file" && stdfs::exists((node() / words[i + 2]).parent_path() / words[i + 3])) {
            pending = words[i + 2];
            hidden = pending.parent_path() / words[i + 3];
            break;
        }
    }
    ASSERT_FALSE(pending.empty());
    write_file_atomic(elsewhere / hidden, "planted");
    restore_backup(m, id);  // its own job done; the forged journal left
    for (const std::string& n : names) EXPECT_EQ(test_support::file_text(node() / n), "new " + n) << n;
    EXPECT_EQ(test_support::file_text(commit), forged);
    EXPECT_EQ(test_support::file_text(elsewhere / hidden), "planted");
    EXPECT_FALSE(stdfs::exists(elsewhere / pending));

    // Run as root, a journal is followed only when root or the running user made its staging
    // directory and wrote it: the node's user may write in the node's folder.
    write_file_atomic(commit, journal);
    if (::geteuid() == 0) {
        for (const stdfs::path& made_by_another : {kept[0], commit}) {
            SCOPED_TRACE(made_by_another);
            for (const std::string& n : names) write_file_atomic(node() / n, "old " + n);
            ASSERT_EQ(::chown(made_by_another.c_str(), 65534, 65534), 0);
            restore_backup(m, id);
            EXPECT_EQ(test_support::file_text(commit), journal);
            EXPECT_TRUE(stdfs::exists(node() / hidden));
            ASSERT_EQ(::chown(made_by_another.c_str(), 0, 0), 0);
        }
    }

    // The journal as the failed restore left it: the next restore finishes it, then does its own job.
    write_file_atomic(commit, journal);
    renames = 0;
    restore_backup(m, id, RestoreOptions{[&](int dir, const char* from, const char* to) {
                       ++renames;
                       return ::renameat(dir, from, dir, to);
                   }});
    EXPECT_EQ(renames, 2 + 4);  // the two the journal had left, then its own four
    for (const std::string& n : names) EXPECT_EQ(test_support::file_text(node() / n), "new " + n) << n;
    EXPECT_FALSE(stdfs::exists(node() / hidden));
    EXPECT_TRUE(staging_dirs().empty());
}

// A folder the target lacks is staged whole and moved into place in one rename after the commit
// mark; one made in its place before that gets the folder's files one by one, and keeps its own.
TEST_F(RestoreJournal, AFolderTheTargetLacksGoesWholeOrIntoTheOneMadeSince) {
    for (const char* n : {"a/x", "fresh/deep/y", "fresh/z", "config.toml"}) {
        make_directories((node() / n).parent_path());
        write_file_atomic(node() / n, std::string("new ") + n);
    }
    const BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    const std::string id = create_backup(m, "n1", BackupType::Incremental).id;
    // Another backup whose restore replays the node's journals and writes nothing of the folder.
    const std::string config_id = create_backup(m, "n1", BackupType::Config).id;
    stdfs::remove_all(node() / "fresh");
    write_file_atomic(node() / "a" / "x", "old a/x");

    // Stopped at the rename of a/x, before the folder's move: nothing of it is there yet.
    RestoreOptions stop;
    stop.rename = [](int, const char*, const char*) {
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(error_of([&] { restore_backup(m, id, stop); }),
              "Backup error: Restore of " + id +
                  " stopped after 0 of 4 files: Input/output error (os error 5); run karvo backup restore " +
                  id + " again to finish it");
    EXPECT_FALSE(stdfs::exists(node() / "fresh"));
    EXPECT_EQ(staging_dirs().size(), 1u);

    // Meanwhile the folder is made, with a file of its own: the journal's files go into it.
    make_directories(node() / "fresh");
    write_file_atomic(node() / "fresh" / "mine", "mine");
    restore_backup(m, config_id);
    for (const char* n : {"a/x", "fresh/deep/y", "fresh/z"})
        EXPECT_EQ(test_support::file_text(node() / n), std::string("new ") + n) << n;
    EXPECT_EQ(test_support::file_text(node() / "fresh" / "mine"), "mine");
    EXPECT_TRUE(staging_dirs().empty());

    // Into a target without it, the whole folder at once: its files come through no rename of a
    // hidden name.
    stdfs::remove_all(node() / "fresh");
    int renames = 0;
    restore_backup(m, id, RestoreOptions{[&](int dir, const char* from, const char* to) {
                       ++renames;
                       return ::renameat(dir, from, dir, to);
                   }});
    EXPECT_EQ(renames, 2);  // a/x and config.toml
    for (const char* n : {"fresh/deep/y", "fresh/z"})
        EXPECT_EQ(test_support::file_text(node() / n), std::string("new ") + n) << n;
    EXPECT_TRUE(staging_dirs().empty());
}

// A deep folder made in the place of a staged tree takes the tree's files by the one walk of a tree,
// side by side with it: a few descriptors, where one for each level and side ran out.
TEST_F(RestoreJournal, ADeepTreeGoesIntoTheFolderMadeSinceWithAFewDescriptors) {
    std::string deep = "fresh";
    for (int i = 0; i < 600; ++i) deep += "/d";
    for (const std::string& n : {std::string("a/x"), deep + "/y", std::string("config.toml")}) {
        make_directories((node() / n).parent_path());
        write_file_atomic(node() / n, "new " + n);
    }
    const BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    const std::string id = create_backup(m, "n1", BackupType::Incremental).id;
    const std::string config_id = create_backup(m, "n1", BackupType::Config).id;
    stdfs::remove_all(node() / "fresh");
    RestoreOptions stop;
    stop.rename = [](int, const char*, const char*) {
        errno = EIO;
        return -1;
    };
    EXPECT_NE(error_of([&] { restore_backup(m, id, stop); }), "no error");
    make_directories(node() / "fresh" / "d");
    write_file_atomic(node() / "fresh" / "mine", "mine");
    {
        const test_support::FewDescriptors few(32);
        restore_backup(m, config_id);
    }
    EXPECT_EQ(test_support::file_text(node() / deep / "y"), "new " + deep + "/y");
    EXPECT_EQ(test_support::file_text(node() / "fresh" / "mine"), "mine");
    EXPECT_TRUE(staging_dirs().empty());
}

// A full restore holds its node's lock and the configuration folder's from before its replay to its
// end: restores of two nodes would mix the one folder they share.
TEST_F(RestoreJournal, AFullRestoreHoldsTheNodesLockAndTheFoldersToItsEnd) {
    make_directories(node());
    make_directories(scratch_.path() / "home" / ".config" / "karvo");
    write_file_atomic(node() / "a", "node file");
    write_file_atomic(scratch_.path() / "home" / ".config" / "karvo" / "ha.toml", "[pair]\n");
    const BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    const std::string id = create_backup(m, "n1", BackupType::Full).id;
    const stdfs::path folder_lock = scratch_.path() / "home" / ".config" / "karvo.restore";
    const stdfs::path node_lock = scratch_.path() / "home" / ".ossinet" / "n1.restore";

    std::vector<std::pair<bool, bool>> held;
    RestoreOptions seam;
    seam.rename = [&](int dir, const char* from, const char* to) {
        held.emplace_back(!FileLock::try_take(node_lock), !FileLock::try_take(folder_lock));
        return ::renameat(dir, from, dir, to);
    };
    restore_backup(m, id, seam);
    ASSERT_EQ(held.size(), 2u);  // the node's file and the folder's
    for (const auto& [node, folder] : held) {
        EXPECT_TRUE(node);
        EXPECT_TRUE(folder);
    }
    EXPECT_TRUE(FileLock::try_take(folder_lock));
    EXPECT_TRUE(FileLock::try_take(node_lock));
}

// A restore killed before its commit mark leaves a plan, which the next restore takes back, the
// folders it made included: that restore then makes them again for its own files.
TEST_F(RestoreJournal, AFolderATakenBackPlanMadeIsMadeAgain) {
    const stdfs::path folder = scratch_.path() / "home" / ".config" / "karvo";
    make_directories(node());
    make_directories(folder);
    write_file_atomic(node() / "config.toml", "node");
    const BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    const std::string id = create_backup(m, "n1", BackupType::Config).id;
    stdfs::remove_all(node());
    RestoreOptions stop;
    stop.rename = [](int, const char*, const char*) {
        errno = EIO;
        return -1;
    };
    EXPECT_NE(error_of([&] { restore_backup(m, id, stop); }), "");
    // Its commit mark taken away, the journal is what a kill just before the mark leaves.
    int plans = 0;
    for (const auto& e : stdfs::directory_iterator(folder)) {
        if (!e.is_directory() || !e.path().filename().string().starts_with(".karvo-restore-")) continue;
        stdfs::rename(e.path() / "commit", e.path() / "plan");
        ++plans;
    }
    ASSERT_EQ(plans, 1);

    restore_backup(m, id);
    EXPECT_EQ(test_support::file_text(node() / "config.toml"), "node");
    EXPECT_TRUE(staging_dirs().empty());
}

}  // namespace
}  // namespace karvo::backup
