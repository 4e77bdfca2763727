#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "base/atomic_write.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/safe_dir.hpp"
#include "file_text.hpp"
#include "scratch_dir.hpp"
#include "update/replace.hpp"
#include "update/rollback.hpp"
#include "update/trusted_backup.hpp"

namespace karvo::update {
namespace {

namespace stdfs = std::filesystem;

class Swap : public test_support::ScratchFolderTest {
protected:
    stdfs::path p() const { return dir_ / "lunoros"; }
    stdfs::path b() const { return dir_ / "lunoros.bak"; }
    stdfs::path t() const { return dir_ / "lunoros.rollback"; }

    void SetUp() override {
        ScratchFolderTest::SetUp();
        write_file_atomic(p(), "new", 0755);
        write_file_atomic(b(), "old", 0700);
    }

    // Name -> content of every file in the folder.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : stdfs::directory_iterator(dir_))
            out[e.path().filename()] = test_support::file_text(e.path());
        return out;
    }

    // The real exchange, or `exchange_error` in its place; the real rename, failing call number
    // `fail_at` (from 1) with EACCES, and the undo too when `fail_undo` is set.
    SwapSteps failing(int exchange_error, int fail_at = 0, bool fail_undo = false) {
        SwapSteps steps;
        if (exchange_error != 0)
            steps.exchange = [exchange_error](const stdfs::path&, const stdfs::path&) {
                return exchange_error;
            };
        steps.rename = [this, fail_at, fail_undo](const stdfs::path& from, const stdfs::path& to) {
            ++calls_;
            if (calls_ == fail_at || (fail_undo && calls_ == fail_at + 1)) return EACCES;
            return system_rename(from, to);
        };
        return steps;
    }

    int calls_ = 0;
};

TEST_F(Swap, ExchangesTheExecutableAndItsBackup) {
    // In one exchange, or by three renames where the file system cannot exchange.
    for (const int exchange_error : {0, EINVAL, ENOSYS}) {
        SCOPED_TRACE(exchange_error);
        write_file_atomic(p(), "new", 0755);
        write_file_atomic(b(), "old", 0700);
        calls_ = 0;
        swap_with_backup(p(), b(), t(), failing(exchange_error));
        EXPECT_EQ(files(), (std::map<std::string, std::string>{{"lunoros", "old"}, {"lunoros.bak", "new"}}));
        // The modes travel with the files.
        EXPECT_TRUE(::access(p().c_str(), X_OK) == 0);
        EXPECT_EQ(stdfs::status(p()).permissions(), stdfs::perms(0700));
        swap_with_backup(p(), b(), t(), failing(exchange_error));
        EXPECT_EQ(files(), (std::map<std::string, std::string>{{"lunoros", "new"}, {"lunoros.bak", "old"}}));
        EXPECT_EQ(calls_, exchange_error == 0 ? 0 : 6);
    }
}

TEST_F(Swap, AnExchangeThatMovesNothingLeavesNoSwapFile) {
    // Nothing at the executable's name: the exchange fails as a first rename would, and touches nothing.
    stdfs::remove(p());
    try {
        swap_with_backup(p(), b(), t());
        ADD_FAILURE() << "swapped with nothing";
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.message(), "Update error: Failed to move current binary: " + os_error_text(ENOENT));
    }
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"lunoros.bak", "old"}}));
}

TEST_F(Swap, EachFailingRenameLeavesAKnownState) {
    const std::string denied = os_error_text(EACCES);
    struct Case {
        int exchange_error;  // 0: the real exchange
        int fail_at;
        bool fail_undo;
        std::string error;
        std::map<std::string, std::string> after;
    };
    const Case cases[] = {
        {0, 0, false, "no error", {{"lunoros", "old"}, {"lunoros.bak", "new"}}},
        // Refused: nothing has changed, and no rename is tried after it.
        {EACCES,
         0,
         false,
         "Update error: Failed to move current binary: " + denied,
         {{"lunoros", "new"}, {"lunoros.bak", "old"}}},
        {EBUSY,
         0,
         false,
         "Update error: Failed to move current binary: " + os_error_text(EBUSY),
         {{"lunoros", "new"}, {"lunoros.bak", "old"}}},
        // Where the file system cannot exchange, the three renames, each failing in turn.
        {EINVAL,
         1,
         false,
         "Update error: Failed to move current binary: " + denied,
         {{"lunoros", "new"}, {"lunoros.bak", "old"}}},
        // The undo puts the executable back.
        {EINVAL,
         2,
         false,
         "Update error: Failed to restore backup: " + denied,
         {{"lunoros", "new"}, {"lunoros.bak", "old"}}},
        // Without the undo the executable waits under the swap name.
        {ENOSYS,
         2,
         true,
         "Update error: Failed to restore backup: " + denied,
         {{"lunoros.rollback", "new"}, {"lunoros.bak", "old"}}},
        // The old version is installed; the newer one is left under the swap name, with no backup.
        {EINVAL,
         3,
         false,
         "Update error: Warning: " + denied,
         {{"lunoros", "old"}, {"lunoros.rollback", "new"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.exchange_error << " " << c.fail_at);
        write_file_atomic(p(), "new", 0755);
        write_file_atomic(b(), "old", 0700);
        calls_ = 0;
        std::string error = "no error";
        try {
            swap_with_backup(p(), b(), t(), failing(c.exchange_error, c.fail_at, c.fail_undo));
        } catch (const KarvoError& e) {
            error = e.message();
        }
        EXPECT_EQ(error, c.error);
        if (c.exchange_error != EINVAL && c.exchange_error != ENOSYS) {
            EXPECT_EQ(calls_, 0);
        }
        auto seen = files();
        EXPECT_EQ(seen, c.after);
        for (const auto& [name, _] : seen) stdfs::remove(dir_ / name);
    }
}

TEST_F(Swap, TheLastFailureIsAlsoAWarning) {
    unsetenv("KARVO_LOG");
    setenv("NO_COLOR", "1", 1);
    log::init(log::Level::Info);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(swap_with_backup(p(), b(), t(), failing(EINVAL, 3)), KarvoError);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              " WARN Failed to keep old version as backup: " + os_error_text(EACCES) + "\n");
    unsetenv("NO_COLOR");
    log::init(log::Level::Off);
}

struct stat side_status(uid_t uid, gid_t gid, mode_t mode) {
    struct stat st {};
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_mode = S_IFREG | mode;
    return st;
}

TEST(SideFileRule, JudgesTheBackupsGroupNotTheBitsTheUpdateReset) {
    // The update leaves the program 0755 and the backup with the old mode (0775 under umask 002).
    const SideFileRule rule = SideFileRule::beside(side_status(1000, 1000, 0755));
    struct Case {
        const char* name;
        struct stat backup;
        bool allowed;
    };
    const Case cases[] = {
        {"the owner's 0775 backup of the program's group", side_status(1000, 1000, 0775), true},
        {"root's, of another group, not group-writable", side_status(0, 0, 0755), true},
        {"group-writable by another group", side_status(1000, 50, 0775), false},
        {"root's, group-writable by another group", side_status(0, 0, 0775), false},
        {"writable by others", side_status(1000, 1000, 0757), false},
        {"another user's", side_status(1001, 1000, 0755), false},
    };
    for (const auto& c : cases) EXPECT_EQ(rule.allows(c.backup), c.allowed) << c.name;
    // An others-write bit only beside a program that has one.
    EXPECT_TRUE(SideFileRule::beside(side_status(1000, 1000, 0777)).allows(side_status(1000, 1000, 0777)));
    // With no program, the running user and its group stand for its owner and group.
    const SideFileRule none = SideFileRule::beside(std::nullopt);
    EXPECT_TRUE(none.allows(side_status(::geteuid(), ::getegid(), 0775)));
    EXPECT_FALSE(none.allows(side_status(::geteuid(), ::getegid() + 1, 0775)));
    EXPECT_FALSE(none.allows(side_status(::geteuid(), ::getegid(), 0757)));
}

class SideFiles : public test_support::ScratchFolderTest {
protected:
    stdfs::path real_dir() const { return stdfs::canonical(dir_); }

    void folder(const std::string& name, mode_t mode) {
        stdfs::create_directory(dir_ / name);
        ASSERT_EQ(::chmod((dir_ / name).c_str(), mode), 0);
    }

    // The path `TrustedFile::program` gives the backup at `rel` by `rule`.
    std::string program_of(const stdfs::path& rel, const SideFileRule& rule) {
        const stdfs::path backup = dir_ / rel;
        const Judged judged =
            judge_side_file(SafeDir::open(backup.parent_path()), backup.filename().native(), backup, rule);
        if (judged.verdict != SideFile::Trusted) return "not trusted";
        return judged.file->program(rule);
    }

    const SideFileRule mine{.owner = ::geteuid(), .group = ::getegid(), .others_write = false};
};

TEST_F(SideFiles, ABackupRunsByItsOwnNameWhereOnlyItsOwnersMayRenameOnTheWay) {
    folder("plain", 0755);
    folder("sticky", 01777);
    folder("open", 0777);
    folder("group", 0775);
    stdfs::create_directory_symlink("plain", dir_ / "link");
    for (const char* f : {"plain", "sticky", "open", "group"})
        write_file_atomic(dir_ / f / "lunoros.bak", "#!/bin/sh\n", 0755);
    write_file_atomic(dir_ / "plain" / "release", "#!/bin/sh\n", 0755);
    stdfs::create_symlink("release", dir_ / "plain" / "pravik.bak");
    SideFileRule other_group = mine;
    other_group.group = ::getegid() + 1;

    struct Case {
        const char* name;
        stdfs::path backup;
        const SideFileRule& rule;
        const char* runs_as;  // under the scratch folder's real path; nullptr: by descriptor
    };
    const Case cases[] = {
        {"a folder of the owner's", "plain/lunoros.bak", mine, "plain/lunoros.bak"},
        {"the operator's link on the way, resolved", "link/lunoros.bak", mine, "plain/lunoros.bak"},
        {"a sticky folder all may write", "sticky/lunoros.bak", mine, "sticky/lunoros.bak"},
        {"group-writable, of the program's group", "group/lunoros.bak", mine, "group/lunoros.bak"},
        {"group-writable, of another group", "group/lunoros.bak", other_group, nullptr},
        {"writable by others, not sticky", "open/lunoros.bak", mine, nullptr},
        {"a link at the backup's name", "plain/pravik.bak", mine, nullptr},
    };
    const std::string by_descriptor = fmt::format("/proc/{}/fd/", ::getpid());
    for (const auto& c : cases) {
        const std::string program = program_of(c.backup, c.rule);
        if (c.runs_as != nullptr)
            EXPECT_EQ(program, (real_dir() / c.runs_as).native()) << c.name;
        else
            EXPECT_TRUE(program.starts_with(by_descriptor)) << c.name << ": " << program;
    }
}

TEST_F(SideFiles, ABackupReplacedAfterItWasJudgedRunsByItsDescriptor) {
    folder("plain", 0755);
    const stdfs::path backup = dir_ / "plain" / "lunoros.bak";
    write_file_atomic(backup, "judged", 0755);
    const Judged judged = judge_side_file(SafeDir::open(backup.parent_path()), "lunoros.bak", backup, mine);
    ASSERT_EQ(judged.verdict, SideFile::Trusted);
    write_file_atomic(backup, "planted", 0755);
    EXPECT_TRUE(judged.file->program(mine).starts_with("/proc/"));
}

TEST(Rollback, AnExecutableNamedLikeItsOwnSideFilesIsRefused) {
    for (const char* path : {"/opt/karvo.bak", "/opt/karvo.new", "/opt/karvo.rollback", "karvo.bak"}) {
        try {
            refuse_side_file_name(path);
            ADD_FAILURE() << path << " was taken";
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.message(), std::string("Update error: ") + path +
                                       " is named like its own .bak, .new or .rollback file");
        }
    }
    // Another extension is replaced by the side files' own; a leading dot is no extension.
    for (const char* path : {"/opt/karvo", "/opt/karvo.old", "/opt/karvo.bak.1", "/opt/.bak", "/opt/bak"})
        EXPECT_NO_THROW(refuse_side_file_name(path)) << path;
}

TEST(RollbackAge, RoundsDownWithPluralUnits) {
    const std::pair<long, const char*> cases[] = {
        {0, "0 seconds ago"},   {59, "59 seconds ago"},  {60, "1 minutes ago"}, {3599, "59 minutes ago"},
        {3600, "1 hours ago"},  {86399, "23 hours ago"}, {86400, "1 days ago"}, {3 * 86400 + 5, "3 days ago"},
        {-30, "0 seconds ago"},  // a backup dated in the future
    };
    const timespec now{1'700'000'000, 500};
    for (const auto& [age, text] : cases) EXPECT_EQ(format_age({now.tv_sec - age, 500}, now), text) << age;
    // 59.9 seconds are 59 whole seconds.
    EXPECT_EQ(format_age({now.tv_sec - 60, 600}, now), "59 seconds ago");
}

}  // namespace
}  // namespace karvo::update
