// Unpacking into a target: member names, what replaces what, and the refusals that must come before
// the first file is moved; a rename that fails after the commit mark, and journals that the next
// restore finishes or leaves. Whole restores (types, keys, checksums, hostile archives made by other
// tools, kills) are in the end-to-end suites.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>

#include "backup/backup.hpp"
#include "backup/encryption.hpp"
#include "backup/restore.hpp"
#include "backup/restore_finish.hpp"
#include "backup/restore_folders.hpp"
#include "backup/restore_journal.hpp"
#include "backup/restore_plan.hpp"
#include "backup/sources.hpp"
#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/byte_stream.hpp"
#include "base/cleanup.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/gzip_writer.hpp"
#include "base/log.hpp"
#include "base/safe_dir.hpp"
#include "base/tar_writer.hpp"
#include "base/temporary.hpp"
#include "base/tree_walk.hpp"
#include "base/unique_fd.hpp"
#include "child_answer.hpp"
#include "few_descriptors.hpp"
#include "file_text.hpp"
#include "config/restore_lock.hpp"
#include "keys/key_set.hpp"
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

// The node's keys go where it reads them, wherever that is, by the names every karvo gave them;
// a keys restore stages beside that folder, whatever way its path is written.
TEST(Restore, TheKeysGoWhereTheNodeReadsThem) {
    const stdfs::path data = "/data", custom = "/home/op/custom-keys";
    const Layout full = layout_for(BackupType::Full, "n1", data, custom);
    ASSERT_TRUE(full.keys_root);
    EXPECT_EQ(full.roots[*full.keys_root].dir, custom);
    const auto at = [](const Layout& l, const std::string& member) {
        const std::optional<Place> p = l.place(member);
        return p ? std::to_string(p->root) + ":" + p->rel : std::string("none");
    };
    const std::string keys_root = std::to_string(*full.keys_root);
    EXPECT_EQ(at(full, "n1/keys/validator.key"), keys_root + ":validator.key");
    EXPECT_EQ(at(full, "n1/keys/sub/x"), keys_root + ":sub/x");
    EXPECT_EQ(at(full, "n1/keysake"), "0:keysake");
    EXPECT_EQ(at(full, "n1/db/keys/x"), "0:db/keys/x");
    EXPECT_EQ(at(full, "keys/validator.key"), "none");
    for (const char* written : {"/home/op/custom-keys", "/home/op/custom-keys/", "/home/op/./custom-keys//"}) {
        SCOPED_TRACE(written);
        const Layout keys = layout_for(BackupType::Keys, "n1", data, written);
        EXPECT_EQ(keys.roots[0].dir, custom);
        EXPECT_EQ(keys.stage_dir, "/home/op");
        EXPECT_EQ(at(keys, "keys/validator.key"), "0:validator.key");
        EXPECT_EQ(at(keys, "n1/keys/validator.key"), "none");
    }
    EXPECT_FALSE(layout_for(BackupType::Config, "n1", data, {}).keys_root);
}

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

// The i-th of the shortest distinct names: "a" to "9", then two letters, and so on.
std::string short_name(std::size_t i) {
    static constexpr std::string_view kLetters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name;
    do {
        name += kLetters[i % kLetters.size()];
        i /= kLetters.size();
    } while (i > 0);
    return name;
}

// `text` written at `path` without a sync: for fixtures of thousands of files.
void put_plain(const stdfs::path& path, std::string_view text) {
    UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(f) << path;
    write_fd(f.get(), text);
}

// Down `parts` from `top` by descriptors, made where missing; the file `name` there written with
// `text`, or read back when `text` is null.
std::string at_end(const stdfs::path& top, const std::vector<std::string>& parts, const std::string& name,
                   const std::string* text) {
    UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& p : parts) {
        if (text) ::mkdirat(dir.get(), p.c_str(), 0755);
        dir = UniqueFd(::openat(dir.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) return std::string("no folder ") + p;
    }
    if (text) {
        UniqueFd f(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        write_fd(f.get(), *text);
        return *text;
    }
    UniqueFd f(::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return std::string("no file");
    return read_to_limit(f.get(), 1 << 20);
}

// The records' bound, and with it the journals', lowered while it lives.
struct LoweredRecordBound {
    explicit LoweredRecordBound(std::size_t bytes) { set_max_record_bytes_for_tests(bytes); }
    ~LoweredRecordBound() { set_max_record_bytes_for_tests(0); }
};

// The journal as a karvo before the folder table wrote it: words ended by NUL, each file's path and
// hidden name whole, each folder made a whole path; version 1 without the planned states.
std::string words_of(const journal::Journal& j, int version) {
    std::string out;
    auto put = [&out](const auto&... words) { ((out += std::string(words) + '\0'), ...); };
    auto state = [](const journal::PlannedState& s, bool whole) {
        return whole ? fmt::format("{},{},{},{},{},{},{}", s.dev, s.ino, s.size, s.mtime_sec, s.mtime_nsec,
                                   s.ctime_sec, s.ctime_nsec)
                     : fmt::format("{},{},{}", s.size, s.mtime_sec, s.mtime_nsec);
    };
    put(fmt::format("karvo-restore-journal {}", version), "id", j.id, "type", j.type, "node", j.node);
    for (const stdfs::path& r : j.roots) put("root", r.native());
    for (std::size_t r = 0; r < j.roots.size(); ++r) {
        std::vector<stdfs::path> made;
        for (stdfs::path p = j.roots[r]; made.size() < j.made_to_root[r]; p = p.parent_path())
            made.push_back(p);
        for (auto it = made.rbegin(); it != made.rend(); ++it) put("dir", it->native());
    }
    for (std::size_t f = j.roots.size(); f < j.folders.size(); ++f)
        if (j.folders[f].made) put("dir", j.path_of(f).native());
    for (std::size_t i = 0; i < j.files.size(); ++i) {
        const journal::Journal::File& f = j.files[i];
        const std::string folder = j.rel(f.folder);
        put("file", std::to_string(j.root(f.folder)), folder.empty() ? f.name : folder + "/" + f.name,
            j.hidden(i));
        if (version >= 2) put(f.before ? state(*f.before, true) : "-", state(f.placed, false));
    }
    for (const journal::Journal::Move& m : j.moves)
        put("move", std::to_string(j.root(m.folder)), j.rel(m.folder), journal::tree_name(m.tree),
            std::to_string(m.files));
    put("end");
    return out;
}

// An archive with more files than one journal holds (it has no record to bound it) is refused
// before anything in the target changes, and nothing of the restore stays.
TEST_F(Extract, AnArchiveTooLargeForOneJournalIsRefusedBeforeAnythingChanges) {
    const LoweredRecordBound lowered(1);  // a journal of some 64 KiB at most
    std::vector<File> files;
    for (std::size_t i = 0; i < 4000; ++i) {
        files.push_back({fmt::format("many/f{:04}", i), "new\n"});
        if (i == 0) make_directories(target_ / "many");
        put_plain(target_ / files.back().name, "old\n");
    }
    const std::map<std::string, std::string> before = snapshot(target_);
    EXPECT_EQ(error_of([&] { extract(tar_gz(files)); }),
              "Backup error: Restore of x.tar.gz names too many files for one journal");
    EXPECT_EQ(snapshot(target_), before);
}

// A whole restore under a scratch HOME, whose node unit is not running.
class RestoreJournal : public ::testing::Test {
protected:
    RestoreJournal() : home_(scratch_.path() / "home") {
        const stdfs::path bin = scratch_.path() / "bin";
        make_directories(bin);
        write_file_atomic(bin / "systemctl", "#!/bin/sh\nexit 3\n", 0755);
        setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (scratch_.path() / "home" / ".config").c_str(), 1);
        // Run as root, the keys folder's lock lies here, not in the host's /run/karvo-keys.
        keys::set_key_folder_locks_for_tests(scratch_.path() / "key-locks");
        // And the node's restore lock here, not in the host's /run/karvo-restore.
        config::set_node_restore_locks_for_tests(scratch_.path() / "restore-locks");
        test_support::write_node_config(scratch_.path() / "home", scratch_.path() / "home" / ".ossinet",
                                        {"n1"});
    }
    ~RestoreJournal() override {
        keys::set_key_folder_locks_for_tests({});
        config::set_node_restore_locks_for_tests({});
    }
    stdfs::path node() const { return scratch_.path() / "home" / ".ossinet" / "n1"; }
    std::vector<stdfs::path> staging_dirs() const {
        std::vector<stdfs::path> found;
        for (const auto& e : stdfs::directory_iterator(node()))
            if (e.is_directory() && e.path().filename().string().starts_with(".karvo-restore-"))
                found.push_back(e.path());
        return found;
    }

    // The restore of `id` killed at its `n`-th rename, as SIGKILL leaves it: nothing of it runs
    // after, its journal stays. Empty when it was.
    std::string killed_at_rename(const BackupManager& m, const std::string& id, int n) {
        return test_support::child_answer([&] {
            int renames = 0;
            RestoreOptions kill;
            kill.rename = [&](int dir, const char* from, const char* to) {
                if (++renames == n) ::_exit(0);
                return ::renameat(dir, from, dir, to);
            };
            return error_of([&] { restore_backup(m, id, kill); });
        });
    }
    // A restore whose first rename makes `folder` first, with fresh/mine beside: a folder made
    // where a staged tree goes, after the restore's check.
    RestoreOptions making_at_first_rename(const stdfs::path& folder) {
        auto made = std::make_shared<bool>(false);
        return RestoreOptions{[this, made, folder](int dir, const char* from, const char* to) {
            if (!*made) {
                *made = true;
                make_directories(folder);
                write_file_atomic(node() / "fresh" / "mine", "mine");
            }
            return ::renameat(dir, from, dir, to);
        }};
    }
    // What `step` writes on standard error, run in a child: the warnings of a restore.
    std::string stderr_of(const std::function<void()>& step) {
        const stdfs::path out = scratch_.path() / "stderr";
        const std::string answer = test_support::child_answer([&] {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::dup2(fd, 2) < 0) return std::string("no stderr");
            ::setenv("NO_COLOR", "1", 1);
            log::init(log::Level::Warn);
            const std::string error = error_of(step);
            return error == "no error" ? std::string() : error;
        });
        if (!answer.empty()) return "failed: " + answer;
        return test_support::file_text(out);
    }
    std::vector<stdfs::path> hidden_names() const {
        std::vector<stdfs::path> found;
        for (const auto& e : stdfs::recursive_directory_iterator(node()))
            if (e.path().filename().string().starts_with(".karvo-restore-")) found.push_back(e.path());
        return found;
    }

    test_support::ScratchDir scratch_;
    test_support::ScopedHome home_;
    test_support::SavedEnv saved_{"PATH", "XDG_CONFIG_HOME"};
};

TEST_F(RestoreJournal, ARenameThatFailsTakesBackWhatIsNotInPlaceAndAKillLeavesTheJournal) {
    const std::vector<std::string> names{"a", "b", "db/c", "db/d"};
    for (const std::string& n : names) {
        make_directories((node() / n).parent_path());
        write_file_atomic(node() / n, "new " + n);
    }
    const BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    const std::string id = create_backup(m, "n1", BackupType::Incremental).id;
    auto count_new = [&] {
        std::map<std::string, int> now;
        for (const std::string& n : names) ++now[test_support::file_text(node() / n).substr(0, 3)];
        return now;
    };
    for (const std::string& n : names) write_file_atomic(node() / n, "old " + n);

    // The third rename fails: two files are new, two old, the text says how far it came and the
    // file it stopped at, and nothing of it stays for a later restore to put over what is written
    // since.
    int renames = 0;
    std::string third;  // the final name it stopped at, beneath the node's folder
    RestoreOptions stop_at_third;
    stop_at_third.rename = [&](int dir, const char* from, const char* to) {
        if (++renames == 3) {
            const stdfs::path folder = stdfs::read_symlink(fmt::format("/proc/self/fd/{}", dir));
            third = (folder / to).lexically_relative(stdfs::canonical(node())).string();
            errno = EIO;
            return -1;
        }
        return ::renameat(dir, from, dir, to);
    };
    const std::string stopped = error_of([&] { restore_backup(m, id, stop_at_third); });
    EXPECT_EQ(stopped, "Backup error: Restore of " + id + " stopped after 2 of 4 files, at " +
                           (node() / third).string() +
                           ": Input/output error (os error 5); run karvo backup restore " + id +
                           " again to finish it");
    EXPECT_NE(std::find(names.begin(), names.end(), third), names.end()) << third;
    EXPECT_EQ(count_new(), (std::map<std::string, int>{{"new", 2}, {"old", 2}}));
    EXPECT_TRUE(hidden_names().empty());
    renames = 0;
    const RestoreOptions counted{[&](int dir, const char* from, const char* to) {
        ++renames;
        return ::renameat(dir, from, dir, to);
    }};
    restore_backup(m, id, counted);
    EXPECT_EQ(renames, 4);  // its own four, none of a journal
    EXPECT_EQ(count_new(), (std::map<std::string, int>{{"new", 4}}));

    // Killed at the third, the journal stays, and the next restore finishes it over files still as
    // it left them, then does its own job.
    for (const std::string& n : names) write_file_atomic(node() / n, "old " + n);
    ASSERT_EQ(killed_at_rename(m, id, 3), "");
    EXPECT_EQ(count_new(), (std::map<std::string, int>{{"new", 2}, {"old", 2}}));
    renames = 0;
    restore_backup(m, id, counted);
    EXPECT_EQ(renames, 2 + 4);
    EXPECT_EQ(count_new(), (std::map<std::string, int>{{"new", 4}}));
    EXPECT_TRUE(hidden_names().empty());

    for (const std::string& n : names) write_file_atomic(node() / n, "old " + n);
    ASSERT_EQ(killed_at_rename(m, id, 3), "");
    const std::vector<stdfs::path> kept = staging_dirs();
    ASSERT_EQ(kept.size(), 1u);
    const stdfs::path commit = kept[0] / "commit";
    ASSERT_TRUE(stdfs::exists(commit));
    const std::string journal = test_support::file_text(commit);

    // A journal that names another folder than the node's is not followed: it stays, and the
    // folder it names is not touched.
    const stdfs::path elsewhere = scratch_.path() / "elsewhere";
    make_directories(elsewhere / "db");
    std::optional<journal::Journal> read = journal::decode(journal);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->roots, (std::vector<stdfs::path>{node(), node() / "keys"}));
    read->roots[0] = elsewhere;
    const std::string forged = journal::encode(*read);
    write_file_atomic(commit, forged);
    // A file the journal has yet to put in place, its hidden name planted where the forged root
    // would find it.
    stdfs::path pending, hidden;
    for (std::size_t i = 0; i < read->files.size() && pending.empty(); ++i) {
        const stdfs::path folder = read->rel(read->files[i].folder);
        if (!stdfs::exists(node() / folder / read->hidden(i))) continue;
        pending = folder / read->files[i].name;
        hidden = folder / read->hidden(i);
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

    // The journal put back, over files restored since: taken back, its hidden names gone.
    write_file_atomic(commit, journal);
    const std::string warned = stderr_of([&] { restore_backup(m, id); });
    EXPECT_NE(warned.find("Took back the rest of the interrupted restore of " + id + ": "), std::string::npos)
        << warned;
    for (const std::string& n : names) EXPECT_EQ(test_support::file_text(node() / n), "new " + n) << n;
    EXPECT_FALSE(stdfs::exists(node() / hidden));
    EXPECT_TRUE(staging_dirs().empty());
}

// A folder the target lacks is staged whole and moved into place in one rename after the commit
// mark; one made in its place meanwhile gets the folder's files one by one, and keeps its own. A
// journal a kill left is not finished over a folder made since where its tree goes.
TEST_F(RestoreJournal, AFolderTheTargetLacksGoesWholeOrIntoTheOneMadeMeanwhile) {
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

    // Stopped at the rename of a/x, before the folder's move: nothing of it is there, nothing stays.
    RestoreOptions stop;
    std::string first;  // a/x or config.toml, as the archive lists them
    stop.rename = [&](int dir, const char*, const char* to) {
        const stdfs::path folder = stdfs::read_symlink(fmt::format("/proc/self/fd/{}", dir));
        first = (folder / to).lexically_relative(stdfs::canonical(node())).string();
        errno = EIO;
        return -1;
    };
    const std::string stopped = error_of([&] { restore_backup(m, id, stop); });
    EXPECT_TRUE(first == "a/x" || first == "config.toml") << first;
    EXPECT_EQ(stopped, "Backup error: Restore of " + id + " stopped after 0 of 4 files, at " +
                           (node() / first).string() +
                           ": Input/output error (os error 5); run karvo backup restore " + id +
                           " again to finish it");
    EXPECT_FALSE(stdfs::exists(node() / "fresh"));
    EXPECT_TRUE(staging_dirs().empty());
    EXPECT_TRUE(hidden_names().empty());

    // Killed there, then the folder is made with a file of its own: the next restore takes the
    // journal's rest back and says which name changed.
    ASSERT_EQ(killed_at_rename(m, id, 1), "");
    make_directories(node() / "fresh");
    write_file_atomic(node() / "fresh" / "mine", "mine");
    EXPECT_NE(stderr_of([&] { restore_backup(m, config_id); })
                  .find("Took back the rest of the interrupted restore of " + id + ": " +
                        (node() / "fresh").string() +
                        " changed since; 0 of its 4 files had been put in place; run karvo backup restore " +
                        id + " again to restore it whole"),
              std::string::npos);
    EXPECT_EQ(test_support::file_text(node() / "a" / "x"), "old a/x");
    EXPECT_EQ(test_support::file_text(node() / "fresh" / "mine"), "mine");
    EXPECT_FALSE(stdfs::exists(node() / "fresh" / "z"));
    EXPECT_TRUE(staging_dirs().empty());
    EXPECT_TRUE(hidden_names().empty());

    // Made while the restore runs, after its check: the journal's files go into it.
    stdfs::remove_all(node() / "fresh");
    restore_backup(m, id, making_at_first_rename(node() / "fresh"));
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
TEST_F(RestoreJournal, ADeepTreeGoesIntoTheFolderMadeMeanwhileWithAFewDescriptors) {
    std::string deep = "fresh";
    for (int i = 0; i < 600; ++i) deep += "/d";
    for (const std::string& n : {std::string("a/x"), deep + "/y", std::string("config.toml")}) {
        make_directories((node() / n).parent_path());
        write_file_atomic(node() / n, "new " + n);
    }
    const BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    const std::string id = create_backup(m, "n1", BackupType::Incremental).id;
    stdfs::remove_all(node() / "fresh");
    {
        const test_support::FewDescriptors few(32);
        restore_backup(m, id, making_at_first_rename(node() / "fresh" / "d"));
    }
    EXPECT_EQ(test_support::file_text(node() / deep / "y"), "new " + deep + "/y");
    EXPECT_EQ(test_support::file_text(node() / "fresh" / "mine"), "mine");
    EXPECT_TRUE(staging_dirs().empty());
}

// A journal a kill left after the commit mark is finished only over files still as it left them:
// put over what was written since, the old backup would destroy newer data. Otherwise its rest is
// taken back, and the warning names what changed: a later restore of another backup of the node
// (configuration, keys) or another node's restore writing the configuration folder never finishes it
// over what changed.
TEST_F(RestoreJournal, AKeptJournalIsFinishedOnlyOverFilesAsItLeftThem) {
    const std::vector<std::string> names{"a", "b", "db/c"};
    for (const std::string& n : names) {
        make_directories((node() / n).parent_path());
        write_file_atomic(node() / n, "new " + n);
    }
    write_file_atomic(node() / "config.toml", "node");
    make_directories(node() / "new1");
    write_file_atomic(node() / "new1" / "f", "new new1/f");
    const BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    const std::string id = create_backup(m, "n1", BackupType::Incremental).id;
    // Replays the node's journals, and writes none of the files above.
    const std::string config_id = create_backup(m, "n1", BackupType::Config).id;
    // A full backup also restores the configuration folder's ha.toml; a keys backup only keys/, and
    // another node's configuration backup writes the ha.toml the nodes share.
    const stdfs::path ha = scratch_.path() / "home" / ".config" / "karvo" / "ha.toml";
    make_directories(node() / "keys");
    write_file_atomic(node() / "keys" / "validator.key", "key");
    make_directories(ha.parent_path());
    write_file_atomic(ha, "new ha");
    const std::string full_id = create_backup(m, "n1", BackupType::Full).id;
    generate_keypair(prepare_key_directory(std::nullopt));
    const std::string keys_id =
        create_backup(create_backup_manager(std::string("n1"), std::nullopt, true), "n1", BackupType::Keys)
            .id;
    BackupManager keyed = m;
    keyed.key_file = default_key_dir() / "backup.key";
    make_directories(node().parent_path() / "n2");
    write_file_atomic(node().parent_path() / "n2" / "config.toml", "n2");
    write_file_atomic(ha, "n2 ha");
    const std::string n2_config_id = create_backup(m, "n2", BackupType::Config).id;

    enum class Next { Other, Same, Keys };
    struct Case {
        const char* what;
        int kill_at;  // the rename the kill comes at: 1, before any
        // Done after the kill to the first file put in place (empty if none) and the first not.
        std::function<void(const stdfs::path& placed, const stdfs::path& pending)> change;
        // "placed", "pending", "new1", "ha", "" for none; "v1" for a version-1 journal
        const char* changed;
        Next next = Next::Other;
        bool full = false;          // the full backup killed, not the incremental one
        const char* ha_after = "";  // ha.toml after the next restore, for a full backup's rows
        int written_as = 3;         // the journal's version: an older karvo's, read back
    };
    auto rewrite_in_place = [](const stdfs::path& p) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "mine, longer", 12), 12);
        ::close(fd);
    };
    auto nothing = [](const stdfs::path&, const stdfs::path&) {};
    const std::vector<Case> cases{
        {"nothing changed, before the first rename", 1, nothing, ""},
        {"nothing changed, after the first rename", 2, nothing, ""},
        {"a pending file rewritten in place", 2,
         [&](const stdfs::path&, const stdfs::path& pending) { rewrite_in_place(pending); }, "pending"},
        {"a pending file replaced", 2,
         [](const stdfs::path&, const stdfs::path& pending) { write_file_atomic(pending, "mine, longer"); },
         "pending"},
        {"a pending file removed", 2,
         [](const stdfs::path&, const stdfs::path& pending) { stdfs::remove(pending); }, "pending"},
        {"a placed file rewritten", 2,
         [&](const stdfs::path& placed, const stdfs::path&) { rewrite_in_place(placed); }, "placed"},
        {"a folder where a tree goes", 1,
         [&](const stdfs::path&, const stdfs::path&) { make_directories(node() / "new1"); }, "new1"},
        {"a version-1 journal", 2, nothing, "v1", Next::Other, false, "", 1},
        {"a version-2 journal, nothing changed", 2, nothing, "", Next::Other, false, "", 2},
        {"a version-2 journal, a pending file replaced", 2,
         [](const stdfs::path&, const stdfs::path& pending) { write_file_atomic(pending, "mine, longer"); },
         "pending", Next::Other, false, "", 2},
        {"a pending file replaced, the same backup next", 2,
         [](const stdfs::path&, const stdfs::path& pending) { write_file_atomic(pending, "mine, longer"); },
         "pending", Next::Same},
        {"a full backup's journal, nothing changed, a keys backup next", 1, nothing, "", Next::Keys, true,
         "new ha"},
        {"a full backup's ha.toml edited, a keys backup next", 1,
         [&](const stdfs::path&, const stdfs::path&) { write_file_atomic(ha, "mine, longer"); }, "ha",
         Next::Keys, true, "mine, longer"},
        {"a full backup's ha.toml written by another node's restore", 1,
         [&](const stdfs::path&, const stdfs::path&) {
             EXPECT_EQ(stderr_of([&] { restore_backup(m, n2_config_id); }).find("failed"), std::string::npos);
         },
         "ha", Next::Keys, true, "n2 ha"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove_all(node() / "new1");
        for (const std::string& n : names) write_file_atomic(node() / n, "old " + n);
        write_file_atomic(ha, "old ha");
        const std::string& killed = c.full ? full_id : id;
        ASSERT_EQ(killed_at_rename(m, killed, c.kill_at), "");
        stdfs::path placed, pending;
        for (const std::string& n : names) {
            const bool is_new = test_support::file_text(node() / n).starts_with("new");
            if (is_new && placed.empty()) placed = node() / n;
            if (!is_new && pending.empty()) pending = node() / n;
        }
        ASSERT_EQ(placed.empty(), c.kill_at == 1);
        c.change(placed, pending);
        const std::string changed = c.changed;
        if (c.written_as != 3) {
            const std::vector<stdfs::path> kept = staging_dirs();
            ASSERT_EQ(kept.size(), 1u);
            const std::optional<journal::Journal> read =
                journal::decode(test_support::file_text(kept[0] / "commit"));
            ASSERT_TRUE(read);
            // An older karvo drew a name for each file: the pending ones are renamed to such names.
            journal::Journal older = *read;
            for (std::size_t i = 0; i < read->files.size(); ++i) {
                older.hidden_names.push_back(std::string(kRestoreNamePrefix) + journal::new_hidden_stem());
                const stdfs::path folder = read->path_of(read->files[i].folder);
                if (stdfs::exists(folder / read->hidden(i)))
                    stdfs::rename(folder / read->hidden(i), folder / older.hidden_names.back());
            }
            write_file_atomic(kept[0] / "commit", words_of(older, c.written_as));
        }
        const std::string err = stderr_of([&] {
            if (c.next == Next::Keys)
                restore_backup(keyed, keys_id);
            else
                restore_backup(m, c.next == Next::Same ? killed : config_id);
        });
        const std::string took_back = "Took back the rest of the interrupted restore of " + killed + ": ";
        const stdfs::path changed_path = changed == "placed"    ? placed
                                         : changed == "pending" ? pending
                                         : changed == "new1"    ? node() / "new1"
                                         : changed == "ha"      ? ha
                                                                : stdfs::path();
        if (changed.empty()) {
            EXPECT_NE(err.find("Finished the interrupted restore of " + killed), std::string::npos) << err;
        } else if (changed == "v1") {
            EXPECT_NE(err.find(took_back + "its journal predates this version of karvo"), std::string::npos)
                << err;
        } else {
            const std::string said =
                fmt::format("{}{} changed since; {} of its {} files had been put in place", took_back,
                            changed_path.string(), c.kill_at - 1, c.full ? 7 : 5);
            const std::string advice = "; run karvo backup restore " + killed + " again to restore it whole";
            EXPECT_NE(err.find(said + (c.next == Next::Same ? "\n" : advice)), std::string::npos) << err;
        }
        for (const std::string& n : names) {
            const stdfs::path p = node() / n;
            std::string want = "new " + n;  // finished, or restored whole by the same backup
            const bool taken_back = c.next != Next::Same && !changed.empty();
            if (taken_back && p != placed) want = "old " + n;
            if (taken_back && p == changed_path) want = "mine, longer";
            if (taken_back && p == changed_path && changed == "pending" &&
                std::string(c.what).find("removed") != std::string::npos) {
                EXPECT_FALSE(stdfs::exists(p));
                continue;
            }
            EXPECT_EQ(test_support::file_text(p), want) << n;
        }
        const bool tree_there = changed.empty() || c.next == Next::Same;
        EXPECT_EQ(stdfs::exists(node() / "new1" / "f"), tree_there);
        // Made by someone else where the tree was to go: the take-back leaves it.
        if (changed == "new1") {
            EXPECT_TRUE(stdfs::is_directory(node() / "new1"));
        }
        if (c.full) {
            EXPECT_EQ(test_support::file_text(ha), c.ha_after);
        }
        EXPECT_TRUE(staging_dirs().empty());
        EXPECT_TRUE(hidden_names().empty());
        for (const auto& e : stdfs::directory_iterator(ha.parent_path()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".karvo-restore-")) << e.path();
    }
}

// A name of any length that creation stores comes back, into an empty node folder and over the
// tree: no call takes a path past PATH_MAX, on either side.
TEST_F(RestoreJournal, NamesOfAnyLengthComeBack) {
    struct Case {
        const char* what;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases{
        {"2,100 one-letter folders", std::vector<std::string>(2100, "d")},
        {"20 levels of 250-byte names", std::vector<std::string>(20, std::string(250, 'w'))},
    };
    const BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_directories(node());
        const std::string end_text = "new end", top_text = "new top";
        at_end(node(), c.parts, "end", &end_text);
        write_file_atomic(node() / "top", top_text);
        // Each row's backup an hour apart: two made within a second would have one id.
        CreateOptions own_hour;
        own_hour.clock = [hours = &c - cases.data()] { return now_utc() + std::chrono::hours(hours); };
        const std::string id = create_backup(m, "n1", BackupType::Incremental, own_hour).id;

        // Into an empty node folder: the whole tree moved in at once.
        test_support::remove_any_depth(node());
        make_directories(node());
        restore_backup(m, id);
        EXPECT_EQ(at_end(node(), c.parts, "end", nullptr), end_text);
        EXPECT_EQ(test_support::file_text(node() / "top"), top_text);

        // Over the tree: each file through its hidden name beside it.
        const std::string old_end = "old end, longer";
        at_end(node(), c.parts, "end", &old_end);
        write_file_atomic(node() / "top", "old top");
        restore_backup(m, id);
        EXPECT_EQ(at_end(node(), c.parts, "end", nullptr), end_text);
        EXPECT_EQ(test_support::file_text(node() / "top"), top_text);
        EXPECT_TRUE(staging_dirs().empty());
        test_support::remove_any_depth(node());
    }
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
    // Root's is the host's, which every start of the node meets; another user's lies in its data folder.
    const stdfs::path node_lock = ::geteuid() == 0 ? scratch_.path() / "restore-locks" / "n1.restore"
                                                   : scratch_.path() / "home" / ".ossinet" / "n1.restore";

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
    ASSERT_EQ(killed_at_rename(m, id, 1), "");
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

// A staging directory that holds no journal (a restore killed while it staged the files), or only
// a plan cut short, is removed by the next restore only when it proves to be karvo's, as the sweep
// of temporaries knows one: its name's check and its marker. An operator's look-alike stays, with
// all it holds.
TEST_F(RestoreJournal, AStagingDirectoryWithoutAJournalGoesOnlyWhenItProvesKarvos) {
    make_directories(node());
    write_file_atomic(node() / "config.toml", "node");
    const BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    const std::string id = create_backup(m, "n1", BackupType::Config).id;
    auto checked = [](const std::string& drawn) {
        const std::string before = std::string(kRestoreNamePrefix) + drawn;
        return before + temporary_name_check(before);
    };
    auto failing_check = [&](const std::string& drawn) {
        std::string name = checked(drawn);
        name.back() = name.back() == 'a' ? 'b' : 'a';
        return name;
    };
    const std::string failing = failing_check("abcdefghij");
    const struct {
        const char* what;
        std::string name;
        bool marked;
        bool plan;  // a plan cut short in it
    } lookalikes[] = {
        {"a name without a check, marked", std::string(kRestoreNamePrefix) + "notes", true, false},
        {"a check that fails, marked", failing, true, false},
        {"a checked name, unmarked", checked("klmnopqrst"), false, false},
        {"a checked name, unmarked, a plan cut short", checked("uvwxyzABCD"), false, true},
    };
    for (const auto& c : lookalikes) {
        make_directories(node() / c.name);
        write_file_atomic(node() / c.name / "mine", "mine");
        if (c.plan) write_file_atomic(node() / c.name / "plan", "karvo-restore-journal 3");
        if (c.marked) {
            const UniqueFd fd(::open((node() / c.name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            mark_temporary_folder(fd.get());
        }
    }
    // Empty and unmarked, as a kill between the staging directory's mkdirat and its marker leaves it:
    // only the maker's own (the check, the runner's, no bits for others) goes, by rmdir alone.
    const std::string failing_empty = failing_check("EFGHIJKLMN");
    const struct {
        const char* what;
        std::string name;
        mode_t mode;
        bool others;  // another user's
        bool goes;
    } empty[] = {
        {"killed before its marker", checked("OPQRSTUVWX"), 0700, false, true},
        {"killed before its marker, by umask 0277", checked("YZ01234567"), 0500, false, true},
        {"empty, unmarked, 0755", checked("89abcdefgh"), 0755, false, false},
        {"empty, unmarked, a check that fails", failing_empty, 0700, false, false},
        {"empty, unmarked, another user's", checked("ijklmnopqr"), 0700, true, false},
    };
    for (const auto& c : empty) {
        if (c.others && ::geteuid() != 0) continue;
        ASSERT_EQ(::mkdir((node() / c.name).c_str(), 0700), 0);
        ASSERT_EQ(::chmod((node() / c.name).c_str(), c.mode), 0);
        if (c.others) {
            ASSERT_EQ(::chown((node() / c.name).c_str(), 65534, 65534), 0);
        }
    }
    // What a restore killed while it staged the files leaves, by the maker of its staging directory.
    stdfs::path leftover;
    {
        const UniqueFd at(::open(node().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const CreatedFolder made = create_unique_folder_at(at.get(), node(), kRestoreNamePrefix);
        leftover = made.path;
        const UniqueFd staged(
            ::openat(made.fd.get(), "000001", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(staged);
    }

    const std::string err = stderr_of([&] { restore_backup(m, id); });
    EXPECT_FALSE(stdfs::exists(leftover)) << err;
    for (const auto& c : lookalikes) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(err.find("Leaving " + (node() / c.name).string() +
                           ": it holds no journal and is not a staging directory of karvo's"),
                  std::string::npos)
            << err;
        EXPECT_EQ(test_support::file_text(node() / c.name / "mine"), "mine");
        EXPECT_EQ(stdfs::exists(node() / c.name / "plan"), c.plan);
        EXPECT_EQ(stdfs::exists(node() / c.name / TEMPORARY_MARKER), c.marked);
    }
    for (const auto& c : empty) {
        if (c.others && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.what);
        EXPECT_EQ(stdfs::exists(node() / c.name), !c.goes);
        EXPECT_EQ(err.find("Leaving " + (node() / c.name).string()) == std::string::npos, c.goes) << err;
    }
}

// A tree whose place a folder took meanwhile goes into it file by file; one that fails half-way
// there is taken back by the folders its plan lists: those the move made go again, empty, and what
// the folder held and the files put in place before stay.
TEST_F(RestoreJournal, ATreeMoveThatFailsHalfWayIsTakenBackByTheFoldersItsPlanLists) {
    for (const char* n : {"a/x", "fresh/a/b/y", "config.toml"}) {
        make_directories((node() / n).parent_path());
        write_file_atomic(node() / n, std::string("new ") + n);
    }
    const BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    const std::string id = create_backup(m, "n1", BackupType::Incremental).id;
    stdfs::remove_all(node() / "fresh");
    write_file_atomic(node() / "a" / "x", "old a/x");

    // The folder made at the first rename; the merge stopped where it has made fresh/a/b and is
    // about to put y in it: the staged y is gone.
    set_tree_walk_entered_for_tests([](const TreeWalk& walk) {
        if (walk.rel() == "a/b") ::unlinkat(walk.dir(), "y", 0);
    });
    const std::string err =
        error_of([&] { restore_backup(m, id, making_at_first_rename(node() / "fresh")); });
    set_tree_walk_entered_for_tests({});
    EXPECT_EQ(err, "Backup error: Restore of " + id + " stopped after 2 of 3 files, at " +
                       (node() / "fresh").string() +
                       ": No such file or directory (os error 2); run karvo backup restore " + id +
                       " again to finish it");
    EXPECT_EQ(test_support::file_text(node() / "a" / "x"), "new a/x");
    EXPECT_EQ(test_support::file_text(node() / "fresh" / "mine"), "mine");
    EXPECT_FALSE(stdfs::exists(node() / "fresh" / "a"));
    EXPECT_TRUE(staging_dirs().empty());
    EXPECT_TRUE(hidden_names().empty());
}

// A plan a kill left after its folders were made, past PATH_MAX and down from a configuration
// folder that was not there, is taken back whole by the next restore: each folder removed from the
// one above it, with a few descriptors.
TEST_F(RestoreJournal, APlansFoldersPastPathMaxAreTakenBackWithAFewDescriptors) {
    const stdfs::path folder = scratch_.path() / "home" / ".config" / "karvo";
    make_directories(node());
    make_directories(folder);
    write_file_atomic(node() / "config.toml", "node");
    write_file_atomic(folder / "ha.toml", "[pair]\n");
    const BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    const std::string config_id = create_backup(m, "n1", BackupType::Config).id;
    const std::vector<std::string> parts(2100, "d");
    const std::string end = "end";
    ASSERT_EQ(at_end(folder, parts, "deep.toml", &end), end);
    const std::string full_id = create_backup(m, "n1", BackupType::Full).id;
    // A configuration folder that is gone: every folder beneath it is made by the preparation.
    test_support::remove_any_depth(folder);

    ASSERT_EQ(killed_at_rename(m, full_id, 1), "");
    ASSERT_TRUE(stdfs::exists(folder / "d" / "d"));
    std::size_t plans = 0;
    for (const stdfs::path& kept : staging_dirs()) {
        stdfs::rename(kept / "commit", kept / "plan");
        ++plans;
    }
    ASSERT_EQ(plans, 1u);
    std::string err;
    {
        const test_support::FewDescriptors few(32);
        err = stderr_of([&] { restore_backup(m, config_id); });
    }
    EXPECT_NE(err.find("Took back the interrupted restore of " + full_id), std::string::npos) << err;
    EXPECT_FALSE(stdfs::exists(folder / "d"));
    EXPECT_EQ(test_support::file_text(folder / "ha.toml"), "[pair]\n");
    EXPECT_TRUE(staging_dirs().empty());
}

// A keys restore makes its missing key folder before it locks it, and counts it in its journal:
// killed after its commit mark with the plan put back, the next restore takes the folder back too.
// A keys restore that takes it back makes it anew, and holds the lock of that folder, not of the one
// that went, while it writes there: a keys command waits for it.
TEST_F(RestoreJournal, AKeyFolderMadeForItsLockIsTakenBackWithThePlan) {
    make_directories(node() / "keys");
    write_file_atomic(node() / "config.toml", "node");
    write_file_atomic(node() / "keys" / "validator.key", "key");
    generate_keypair(prepare_key_directory(std::nullopt));
    const std::string keys_id =
        create_backup(create_backup_manager(std::string("n1"), std::nullopt, true), "n1", BackupType::Keys)
            .id;
    BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    const std::string config_id = create_backup(m, "n1", BackupType::Config).id;
    m.key_file = default_key_dir() / "backup.key";

    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "the keys restore again" : "a config restore");
        stdfs::remove_all(node() / "keys");
        ASSERT_EQ(killed_at_rename(m, keys_id, 1), "");
        std::size_t plans = 0;
        for (const stdfs::path& kept : staging_dirs()) {
            stdfs::rename(kept / "commit", kept / "plan");
            ++plans;
        }
        ASSERT_EQ(plans, 1u);
        // Held open, the folder the killed restore made keeps its inode once removed: one made anew
        // has another.
        const UniqueFd old_keys(::open((node() / "keys").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(old_keys);
        // The restore runs in a child (stderr_of): what a keys command meets at each of its renames
        // comes back in a file.
        const stdfs::path met = scratch_.path() / "met";
        stdfs::remove(met);
        RestoreOptions seam;
        seam.rename = [&](int dir, const char* from, const char* to) {
            const stdfs::path keys = node() / "keys";
            std::ofstream(met, std::ios::app) << error_of([&] {
                FileLock::take_folder(SafeDir::open(keys), keys, scratch_.path() / "key-locks",
                                      std::chrono::milliseconds(0));
            }) << "\n";
            return ::renameat(dir, from, dir, to);
        };
        const std::string err = stderr_of([&] { restore_backup(m, again ? keys_id : config_id, seam); });
        EXPECT_NE(err.find("Took back the interrupted restore of " + keys_id), std::string::npos) << err;
        EXPECT_TRUE(staging_dirs().empty());
        if (!again) {
            EXPECT_FALSE(stdfs::exists(node() / "keys"));
            continue;
        }
        EXPECT_EQ(test_support::file_text(node() / "keys" / "validator.key"), "key");
        EXPECT_EQ(test_support::file_text(met),
                  (node() / "keys").string() + " is in use by another karvo run (still held after 0 s)\n");
    }
}

// Custom keys folders side by side (/srv/keys/n1, /srv/keys/n2): a keys restore of n1 stages beside
// n1's, where n2's keys restores stage too. n2's restore, killed past its commit mark, is not n1's to
// finish: n1's holds neither n2's restore lock, which a start of n2 holds to its probe, nor the lock
// of n2's keys folder, which the keys commands take. It is left, unsaid, for n2's own start or
// restore.
TEST_F(RestoreJournal, AKeysRestoreLeavesTheJournalOfAnotherNodesKeysBesideItsOwn) {
    const stdfs::path shared = scratch_.path() / "srv-keys";
    test_support::write_node_config(scratch_.path() / "home", scratch_.path() / "home" / ".ossinet", {"n1", "n2"},
                                    shared);
    generate_keypair(prepare_key_directory(std::nullopt));
    std::map<std::string, std::string> ids;
    for (const char* n : {"n1", "n2"}) {
        make_directories(shared / n);
        write_file_atomic(shared / n / "validator.key", std::string("staked ") + n);
        ids[n] = create_backup(create_backup_manager(std::string(n), std::nullopt, true), n, BackupType::Keys).id;
        write_file_atomic(shared / n / "validator.key", "changed");
    }
    BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    m.key_file = default_key_dir() / "backup.key";
    ASSERT_EQ(killed_at_rename(m, ids["n2"], 1), "");
    const auto staged = [&] {
        std::vector<stdfs::path> found;
        for (const auto& e : stdfs::directory_iterator(shared))
            if (e.path().filename().string().starts_with(".karvo-restore-")) found.push_back(e.path());
        return found;
    };
    const std::vector<stdfs::path> left = staged();
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(stdfs::exists(left[0] / "commit"));

    std::string err = stderr_of([&] { restore_backup(m, ids["n1"]); });
    EXPECT_EQ(err.find("interrupted restore"), std::string::npos) << err;
    EXPECT_EQ(test_support::file_text(shared / "n1" / "validator.key"), "staked n1");
    EXPECT_EQ(test_support::file_text(shared / "n2" / "validator.key"), "changed");
    EXPECT_EQ(staged(), left);

    err = stderr_of([&] { restore_backup(m, ids["n2"]); });
    EXPECT_NE(err.find("Finished the interrupted restore of " + ids["n2"]), std::string::npos) << err;
    EXPECT_EQ(test_support::file_text(shared / "n2" / "validator.key"), "staked n2");
    EXPECT_TRUE(staged().empty());
}

// A restore of a backup whose record is as large as a record may be keeps, killed after its commit
// mark, a journal the next restore reads back and finishes: the journal's bound follows the
// record's.
TEST_F(RestoreJournal, TheJournalOfTheLargestRecordReadsBack) {
    make_directories(node());
    write_file_atomic(node() / "config.toml", "node");
    for (std::size_t i = 0; i < 2000; ++i) put_plain(node() / short_name(i), "new");
    const BackupManager m = create_backup_manager(std::string("n1"), std::nullopt, false);
    const std::string config_id = create_backup(m, "n1", BackupType::Config).id;
    CreateOptions later;
    later.clock = [] { return now_utc() + std::chrono::hours(1); };
    const std::string id = create_backup(m, "n1", BackupType::Incremental, later).id;
    const LoweredRecordBound lowered(
        stdfs::file_size(scratch_.path() / "home" / ".ossinet" / "backups" / (id + ".meta.json")));
    for (std::size_t i = 0; i < 2000; ++i) put_plain(node() / short_name(i), "old, longer");

    ASSERT_EQ(killed_at_rename(m, id, 1), "");
    const std::vector<stdfs::path> kept = staging_dirs();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_LE(stdfs::file_size(kept[0] / "commit"), journal::max_journal_bytes());
    const std::string err = stderr_of([&] { restore_backup(m, config_id); });
    EXPECT_NE(err.find("Finished the interrupted restore of " + id), std::string::npos) << err;
    for (std::size_t i = 0; i < 2000; ++i)
        ASSERT_EQ(test_support::file_text(node() / short_name(i)), "new") << i;
    EXPECT_TRUE(staging_dirs().empty());
}

// The journal of the largest record, whatever its files' names and states: within the bound that
// reads it back, and read back as it was written. Each file is planned over a name that was there,
// with every number of its states at its longest.
TEST(RestoreJournalBound, TheLargestRecordGivesAJournalWithinTheBound) {
    const LoweredRecordBound lowered(std::size_t{256} << 10);
    constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();
    const journal::PlannedState before{std::numeric_limits<std::uint64_t>::max(),
                                       std::numeric_limits<std::uint64_t>::max(),
                                       static_cast<std::uint64_t>(kLatest),
                                       kEarliest,
                                       999'999'999,
                                       kEarliest,
                                       999'999'999};
    const journal::PlannedState placed{0, 0, static_cast<std::uint64_t>(kLatest), kEarliest, 999'999'999,
                                       0, 0};
    BackupMetadata record;
    record.id = "n-full-20261217-101500";
    record.node_id = "n";
    record.encrypted = true;
    // The members a record at the bound lists, the node's name "n" (the shortest) first.
    auto filled = [&](const std::function<std::string(std::size_t)>& member) {
        std::vector<std::string> names;
        RecordSize size(record);
        for (std::size_t i = 0;; ++i) {
            RecordSize more = size;
            more.add(member(i));
            if (more.bytes() > max_record_bytes()) return names;
            size = more;
            names.push_back(member(i));
        }
    };
    std::string chain = "n/";
    while (chain.size() < max_record_bytes()) chain += "d/";
    auto deepest = [&] {  // one member, as deep as the record takes
        for (std::size_t cut = 0;; cut += 2) {
            RecordSize size(record);
            const std::string name = chain.substr(0, chain.size() - cut) + "f";
            size.add(name);
            if (size.bytes() <= max_record_bytes()) return std::vector<std::string>{name};
        }
    };
    struct Case {
        const char* what;
        std::vector<std::string> members;
    };
    const std::vector<Case> cases{
        {"the shortest names in the node's folder",
         filled([](std::size_t i) { return "n/" + short_name(i); })},
        {"a file in each one-letter folder",
         filled([](std::size_t i) { return "n/" + short_name(i) + "/f"; })},
        {"a file at each level of one chain", filled([](std::size_t i) {
             std::string m = "n/";
             for (std::size_t k = 0; k < i; ++k) m += "d/";
             return m + "f";
         })},
        {"one member as deep as the record takes", deepest()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        journal::Journal j;
        j.id = record.id;
        j.type = "full";
        j.node = "n";
        j.add_roots({stdfs::path("/") / std::string(4000, 'r'), stdfs::path("/") / std::string(4000, 'c')});
        j.made_to_root = {1, 1};
        j.hidden_stem = std::string(16, 'f');
        j.keep = journal::Journal::Keep{1, kEarliest, {"public.key", "address"}};
        journal::FolderIndex known;
        for (const std::string& m : c.members) {
            const std::string rel = m.substr(2);
            const std::size_t folder =
                known.at(0, journal::parent_of(rel), [&j](std::size_t parent, const std::string& name) {
                    return j.add_folder(parent, name, true);
                });
            j.files.push_back({folder, journal::last_of(rel), before, placed});
        }
        const std::string bytes = journal::encode(j);
        EXPECT_LE(bytes.size(), journal::max_journal_bytes());
        const std::optional<journal::Journal> back = journal::decode(bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(journal::encode(*back), bytes);
        EXPECT_EQ(back->files.size(), c.members.size());
    }
}

// A tree's top folder is karvo's once its move happened, and only then: a take-back removes it (and
// the empty folders the move brought) after the move, and leaves a folder someone else made at its
// name before, whether or not the table marks it made (as a karvo before this one did).
TEST(RestoreJournalTakeBack, ATreesTopFolderGoesOnlyWhereItsMoveHappened) {
    const struct {
        const char* what;
        bool moved;
        bool top_marked_made;
    } cases[] = {
        {"moved, then taken back", true, false},
        {"not moved, an empty folder made at its name", false, false},
        {"not moved, the top folder marked made", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::ScratchDir scratch;
        const stdfs::path root = scratch.path() / "root", staging = scratch.path() / "staging";
        make_directories(staging);
        if (c.moved) {
            make_directories(root / "t" / "d");
        } else {
            make_directories(staging / journal::tree_name(0) / "d");
            make_directories(root / "t");
        }
        journal::Journal j;
        j.add_roots({root});
        const std::size_t top = j.add_folder(0, "t", c.top_marked_made);
        j.add_folder(top, "d", true);
        j.moves.push_back({top, 0, 0});
        const UniqueFd staging_fd(::open(staging.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        journal::RootDirs roots;
        roots.emplace_back(SafeDir::open(root));
        journal::take_back(j, staging_fd.get(), roots);
        EXPECT_EQ(stdfs::exists(root / "t"), !c.moved);
        EXPECT_TRUE(stdfs::is_directory(root));
    }
}

// A restore taken back removes the copies its keep step made of the keys folder's files, and only
// those still links of the file at their name: one whose file a rename replaced since keeps the only
// copy of the old key, and a look-alike of another file at a kept name is someone else's.
TEST(RestoreJournalTakeBack, AKeptCopyGoesOnlyWhileItsFileIsStillAtItsName) {
    test_support::ScratchDir scratch;
    const stdfs::path keys = scratch.path() / "keys", staging = scratch.path() / "staging";
    make_directories(keys);
    make_directories(staging);
    const std::int64_t when = 1797329700;  // 2026-12-15 10:15:00 UTC
    const std::string stamp = ".replaced-20261215T101500Z";
    for (const char* name : {"validator.key", "private.key", "address", "public.key"})
        write_file_atomic(keys / name, std::string("old ") + name);
    for (const char* name : {"validator.key", "private.key", "address"}) {
        stdfs::create_hard_link(keys / name, keys / (name + stamp));
        stdfs::create_hard_link(keys / name, keys / (name + stamp + "-2"));  // a second run of that second
    }
    write_file_atomic(keys / "private.key", "new private.key");  // renamed over since it was kept
    write_file_atomic(keys / ("public.key" + stamp), "the operator's own");
    write_file_atomic(keys / ("validator.key" + stamp + "-x"), "not a kept name");
    journal::Journal j;
    j.add_roots({keys});
    j.hidden_stem = std::string(16, 'f');
    j.files.push_back({0, "validator.key", std::nullopt, {}});
    j.files.push_back({0, "private.key", std::nullopt, {}});
    j.keep = journal::Journal::Keep{0, when, {"address", "public.key"}};
    const UniqueFd staging_fd(::open(staging.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    journal::RootDirs roots;
    roots.emplace_back(SafeDir::open(keys));
    journal::take_back(j, staging_fd.get(), roots);
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(keys)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"address", "private.key", "private.key" + stamp,
                                              "private.key" + stamp + "-2", "public.key", "public.key" + stamp,
                                              "validator.key", "validator.key" + stamp + "-x"}));
}

// The cursor reaches each folder of a table from the one open last, also up and down through the
// operator's links, and says why one cannot be reached.
TEST(FolderCursor, ReachesEachFolderAsTheWalkWould) {
    test_support::ScratchDir scratch;
    const stdfs::path root = scratch.path() / "root";
    make_directories(root / "real" / "inner" / "x" / "y");
    make_directories(scratch.path() / "outside");
    write_file_atomic(root / "file", "");
    ::symlink("real/inner", (root / "alias").c_str());  // the operator's, deeper than its folder
    ::symlink("../outside", (root / "out").c_str());
    ::symlink("file", (root / "to-file").c_str());
    journal::Journal j;
    j.add_roots({root});
    const std::size_t alias = j.add_folder(0, "alias", false), x = j.add_folder(alias, "x", false),
                      y = j.add_folder(x, "y", false), real = j.add_folder(0, "real", false),
                      inner = j.add_folder(real, "inner", false),
                      missing = j.add_folder(inner, "missing", false), out = j.add_folder(0, "out", false),
                      to_file = j.add_folder(0, "to-file", false);
    const UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    journal::FolderCursor cursor(j, [&](std::size_t) { return root_fd.get(); });
    auto id_of = [](const stdfs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return std::pair{st.st_dev, st.st_ino};
    };
    struct Case {
        std::size_t folder;
        stdfs::path is;  // empty: refused with `err`
        int err = 0;
    };
    const std::vector<Case> cases{
        {y, root / "real" / "inner" / "x" / "y"},
        {alias, root / "real" / "inner"},
        {real, root / "real"},
        {x, root / "real" / "inner" / "x"},
        {inner, root / "real" / "inner"},
        {missing, {}, ENOENT},
        {0, root},
        {out, {}, EXDEV},
        {y, root / "real" / "inner" / "x" / "y"},
        {to_file, {}, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(j.rel(c.folder));
        errno = 0;
        const int fd = cursor.open(c.folder);
        if (c.is.empty()) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.err);
            continue;
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(std::pair(st.st_dev, st.st_ino), id_of(c.is));
    }
}

}  // namespace
}  // namespace karvo::backup
