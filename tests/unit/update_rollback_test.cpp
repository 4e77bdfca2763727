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

    // What each step of the swap meets: 0 for the real call.
    struct Faults {
        int exchange = 0;
        int link = 0;
        int fail_at = 0;  // the rename call (from 1) that fails with EACCES
        bool fail_undo = false;  // and the one after it too
    };

    SwapSteps failing(const Faults& f) {
        SwapSteps steps;
        if (f.exchange != 0)
            steps.exchange = [err = f.exchange](const stdfs::path&, const stdfs::path&) { return err; };
        if (f.link != 0) steps.link = [err = f.link](const stdfs::path&, const stdfs::path&) { return err; };
        steps.rename = [this, f](const stdfs::path& from, const stdfs::path& to) {
            ++calls_;
            if (calls_ == f.fail_at || (f.fail_undo && calls_ == f.fail_at + 1)) return EACCES;
            return system_rename(from, to);
        };
        return steps;
    }

    int calls_ = 0;
};

TEST_F(Swap, ExchangesTheExecutableAndItsBackup) {
    // In one exchange; where the file system cannot exchange, through a second name of the
    // executable (a swap file a killed run left goes first), or by three renames where it makes no
    // link either.
    struct Case {
        Faults faults;
        int renames;  // for both swaps
    };
    const Case cases[] = {
        {{}, 0},
        {{.exchange = EINVAL}, 4},
        {{.exchange = ENOSYS}, 4},
        {{.exchange = EINVAL, .link = EPERM}, 6},
        {{.exchange = EINVAL, .link = EMLINK}, 6},
        {{.exchange = ENOSYS, .link = EOPNOTSUPP}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.faults.exchange << " " << c.faults.link);
        write_file_atomic(p(), "new", 0755);
        write_file_atomic(b(), "old", 0700);
        write_file_atomic(t(), "left by a killed run", 0755);
        calls_ = 0;
        swap_with_backup(p(), b(), t(), failing(c.faults));
        const std::map<std::string, std::string> swapped{{"lunoros", "old"}, {"lunoros.bak", "new"}};
        if (c.faults.exchange == 0) {
            EXPECT_EQ(files()["lunoros.rollback"], "left by a killed run");
            stdfs::remove(t());
        }
        EXPECT_EQ(files(), swapped);
        // The modes travel with the files.
        EXPECT_TRUE(::access(p().c_str(), X_OK) == 0);
        EXPECT_EQ(stdfs::status(p()).permissions(), stdfs::perms(0700));
        swap_with_backup(p(), b(), t(), failing(c.faults));
        EXPECT_EQ(files(), (std::map<std::string, std::string>{{"lunoros", "new"}, {"lunoros.bak", "old"}}));
        EXPECT_EQ(calls_, c.renames);
    }
}

TEST_F(Swap, WithoutTheExchangeALinkAtTheExecutableKeepsItsName) {
    // The operator's link at the executable is linked as itself, never through: it trades places
    // with the backup as a name, and what it names is left alone.
    stdfs::remove(p());
    write_file_atomic(dir_ / "release", "new", 0755);
    stdfs::create_symlink("release", p());
    swap_with_backup(p(), b(), t(), failing({.exchange = EINVAL}));
    EXPECT_EQ(stdfs::read_symlink(b()), "release");
    EXPECT_FALSE(stdfs::is_symlink(p()));
    EXPECT_EQ(files(), (std::map<std::string, std::string>{
                           {"lunoros", "old"}, {"lunoros.bak", "new"}, {"release", "new"}}));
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
    const std::map<std::string, std::string> unchanged{{"lunoros", "new"}, {"lunoros.bak", "old"}};
    struct Case {
        Faults faults;
        std::string error;
        std::map<std::string, std::string> after;
    };
    const Case cases[] = {
        {{}, "no error", {{"lunoros", "old"}, {"lunoros.bak", "new"}}},
        // Refused: nothing has changed, and no other step is tried after it.
        {{.exchange = EACCES}, "Update error: Failed to move current binary: " + denied, unchanged},
        {{.exchange = EBUSY}, "Update error: Failed to move current binary: " + os_error_text(EBUSY), unchanged},
        // Where the file system cannot exchange: the link, then the two renames, each failing in turn.
        {{.exchange = EINVAL, .link = EACCES}, "Update error: Failed to move current binary: " + denied, unchanged},
        {{.exchange = EINVAL, .link = ENOSPC},
         "Update error: Failed to move current binary: " + os_error_text(ENOSPC),
         unchanged},
        // The backup cannot take the name: the second name goes again.
        {{.exchange = EINVAL, .fail_at = 1}, "Update error: Failed to restore backup: " + denied, unchanged},
        // The old version is installed; the newer one is left under the swap name, with no backup.
        {{.exchange = ENOSYS, .fail_at = 2},
         "Update error: Warning: " + denied,
         {{"lunoros", "old"}, {"lunoros.rollback", "new"}}},
        // A link refused as such: the three renames, each failing in turn.
        {{.exchange = EINVAL, .link = EPERM, .fail_at = 1},
         "Update error: Failed to move current binary: " + denied,
         unchanged},
        // The undo puts the executable back.
        {{.exchange = EINVAL, .link = EMLINK, .fail_at = 2}, "Update error: Failed to restore backup: " + denied,
         unchanged},
        // Without the undo the executable waits under the swap name.
        {{.exchange = ENOSYS, .link = EOPNOTSUPP, .fail_at = 2, .fail_undo = true},
         "Update error: Failed to restore backup: " + denied,
         {{"lunoros.rollback", "new"}, {"lunoros.bak", "old"}}},
        {{.exchange = EINVAL, .link = EPERM, .fail_at = 3},
         "Update error: Warning: " + denied,
         {{"lunoros", "old"}, {"lunoros.rollback", "new"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.faults.exchange << " " << c.faults.link << " " << c.faults.fail_at);
        write_file_atomic(p(), "new", 0755);
        write_file_atomic(b(), "old", 0700);
        calls_ = 0;
        std::string error = "no error";
        try {
            swap_with_backup(p(), b(), t(), failing(c.faults));
        } catch (const KarvoError& e) {
            error = e.message();
        }
        EXPECT_EQ(error, c.error);
        if (c.faults.exchange != EINVAL && c.faults.exchange != ENOSYS) {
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
    EXPECT_THROW(swap_with_backup(p(), b(), t(), failing({.exchange = EINVAL, .fail_at = 2})), KarvoError);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              " WARN Failed to keep old version as backup: " + os_error_text(EACCES) + "\n");
    unsetenv("NO_COLOR");
    log::init(log::Level::Off);
}

struct stat side_status(uid_t uid, gid_t gid, mode_t mode, mode_t type = S_IFREG) {
    struct stat st {};
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_mode = type | mode;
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

TEST(SideFileRule, GuardsAFolderWhereOnlyTheOwnersMayRenameTheEntryBelow) {
    // Beside the program of user 1000, group 1000; user 1001 is someone else.
    const SideFileRule rule = SideFileRule::beside(side_status(1000, 1000, 0755));
    const auto folder = [](uid_t uid, gid_t gid, mode_t mode) {
        return side_status(uid, gid, mode, S_IFDIR);
    };
    const struct stat owners = side_status(1000, 1000, 0755), roots = side_status(0, 0, 0755),
                      others = side_status(1001, 1001, 0755);
    struct Case {
        const char* name;
        struct stat folder;
        struct stat below;
        bool guards;
    };
    const Case cases[] = {
        {"the owner's 0755", folder(1000, 1000, 0755), owners, true},
        {"root's 0755", folder(0, 0, 0755), owners, true},
        {"a third user's 0755", folder(1001, 1001, 0755), owners, false},
        {"0775 of the program's group", folder(1000, 1000, 0775), owners, true},
        {"0775 of another group", folder(0, 50, 0775), owners, false},
        {"root's 1777 above the owner's entry", folder(0, 0, 01777), owners, true},
        {"root's 1777 above root's entry", folder(0, 0, 01777), roots, true},
        {"root's 1777 above another user's entry", folder(0, 0, 01777), others, false},
        {"a third user's 1777 above the owner's entry", folder(1001, 1001, 01777), owners, false},
        {"root's 0777 of the program's group, not sticky", folder(0, 1000, 0777), owners, false},
    };
    for (const auto& c : cases) EXPECT_EQ(rule.guards(c.folder, c.below), c.guards) << c.name;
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

    const SideFileRule mine = SideFileRule::beside(std::nullopt);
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

TEST_F(SideFiles, WhatAnInterruptedSwapLeftIsMended) {
    // P the program, T what a killed swap left, B the backup; each row a folder as a kill leaves it.
    folder("bin", 0755);
    const stdfs::path bin = dir_ / "bin";
    struct Case {
        const char* name;
        std::map<std::string, std::string> before;     // name -> content, each 0755 but T
        enum { Apart, HardLink, SameText } t = Apart;  // T a file of its own, or another name of P
        mode_t t_mode = 0755;
        std::map<std::string, std::string> after{};  // empty: the folder left as it was
    };
    const Case cases[] = {
        {.name = "T another name of P",
         .before = {{"lunoros", "new"}, {"lunoros.bak", "old"}},
         .t = Case::HardLink},
        {.name = "T a link of the text of the link at P",
         .before = {{"release", "new"}, {"lunoros.bak", "old"}},
         .t = Case::SameText,
         .after = {{"lunoros", "new"}, {"lunoros.bak", "old"}, {"release", "new"}}},
        {.name = "P there, no B",
         .before = {{"lunoros", "old"}, {"lunoros.rollback", "new"}},
         .after = {{"lunoros", "old"}, {"lunoros.bak", "new"}}},
        {.name = "nothing at P",
         .before = {{"lunoros.rollback", "new"}, {"lunoros.bak", "old"}},
         .after = {{"lunoros", "new"}, {"lunoros.bak", "old"}}},
        {.name = "nothing at P, T writable by others",
         .before = {{"lunoros.rollback", "new"}, {"lunoros.bak", "old"}},
         .t_mode = 0777},
        {.name = "P there, no B, T writable by others",
         .before = {{"lunoros", "old"}, {"lunoros.rollback", "new"}},
         .t_mode = 0777},
        {.name = "T beside a pair",
         .before = {{"lunoros", "new"}, {"lunoros.bak", "old"}, {"lunoros.rollback", "other"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : stdfs::directory_iterator(bin)) stdfs::remove(e.path());
        for (const auto& [name, content] : c.before) {
            write_file_atomic(bin / name, content, 0600);
            ASSERT_EQ(::chmod((bin / name).c_str(), name == "lunoros.rollback" ? c.t_mode : 0755), 0);
        }
        if (c.t == Case::HardLink) stdfs::create_hard_link(bin / "lunoros", bin / "lunoros.rollback");
        if (c.t == Case::SameText) {
            stdfs::create_symlink("release", bin / "lunoros");
            stdfs::create_symlink("release", bin / "lunoros.rollback");
        }
        put_back_set_aside(bin / "lunoros", ROLLBACK_LOG_TARGET);
        std::map<std::string, std::string> seen;
        for (const auto& e : stdfs::directory_iterator(bin))
            seen[e.path().filename()] = test_support::file_text(e.path());
        EXPECT_EQ(seen, c.after.empty() ? c.before : c.after);
    }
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
