// Mount points: how karvo tells one, and what its writers do where a file is bound over a name (the
// usual container layout of a node.toml). A file the operator keeps is written in place and the
// mount stays; a file karvo replaces whole (a key, a certificate, a program) is refused by name
// before anything changes. Each case runs in a child of its own mount namespace, the legal layouts
// (a plain file, a file in a mounted folder) beside the bound ones.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/copy.hpp"
#include "base/mount_point.hpp"
#include "base/output_file.hpp"
#include "base/safe_dir.hpp"
#include "file_flag.hpp"
#include "file_text.hpp"
#include "private_mounts.hpp"
#include "scratch_dir.hpp"

namespace karvo {
namespace {

namespace stdfs = std::filesystem;

void mount_test_put(const stdfs::path& path, std::string_view text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

std::vector<std::string> mount_test_names(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Which of the two texts a file holds, for comparisons whose failure shows a word, not pages.
std::string mount_test_which(const stdfs::path& path, const std::string& old_text,
                             const std::string& new_text) {
    const std::string text = test_support::file_text(path);
    if (text == old_text) return "the old text";
    if (text == new_text) return "the new text";
    return "neither text: " + text.substr(0, 80);
}

ino_t mount_test_inode(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class MountPoints : public test_support::ScratchFolderTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
        const std::string why = test_support::why_no_private_mounts();
        if (!why.empty()) GTEST_SKIP() << why;
        ScratchFolderTest::SetUp();
    }
};

TEST_F(MountPoints, EachWayOfTellingOneFindsItAndNothingElse) {
    struct Layout {
        const char* name;
        std::function<void(const stdfs::path&)> make;  // in a fresh folder, where "it" is judged
        bool mounted;
        bool devices_tell;  // the last way, devices alone, answers right too
    };
    const Layout layouts[] = {
        {"a plain file", [](const stdfs::path& d) { mount_test_put(d / "it", "x"); }, false, true},
        {"nothing there", [](const stdfs::path&) {}, false, true},
        {"a file bound from the same file system",
         [](const stdfs::path& d) {
             mount_test_put(d / "source", "x");
             mount_test_put(d / "it", "y");
             test_support::bind_mount(d / "source", d / "it");
         },
         true, false},
        {"a second file bound over the first",
         [](const stdfs::path& d) {
             mount_test_put(d / "source", "x");
             mount_test_put(d / "again", "z");
             mount_test_put(d / "it", "y");
             test_support::bind_mount(d / "source", d / "it");
             test_support::bind_mount(d / "again", d / "it");
         },
         true, false},
        {"a file of a tmpfs bound over it",
         [](const stdfs::path& d) {
             stdfs::create_directory(d / "fs");
             test_support::mount_tmpfs(d / "fs");
             mount_test_put(d / "fs" / "f", "x");
             mount_test_put(d / "it", "y");
             test_support::bind_mount(d / "fs" / "f", d / "it");
         },
         true, true},
        {"a folder mounted there",
         [](const stdfs::path& d) {
             stdfs::create_directory(d / "it");
             test_support::mount_tmpfs(d / "it");
         },
         true, true},
        {"a file in a folder that is mounted itself",
         [](const stdfs::path& d) {
             test_support::mount_tmpfs(d);
             mount_test_put(d / "it", "x");
         },
         false, true},
        {"the operator's link to a bound file",
         [](const stdfs::path& d) {
             mount_test_put(d / "source", "x");
             mount_test_put(d / "target", "y");
             test_support::bind_mount(d / "source", d / "target");
             stdfs::create_symlink("target", d / "it");
         },
         false, true},
        {"the file a bind shows elsewhere",
         [](const stdfs::path& d) {
             mount_test_put(d / "it", "x");
             mount_test_put(d / "elsewhere", "y");
             test_support::bind_mount(d / "it", d / "elsewhere");
         },
         false, true},
    };
    const std::pair<MountProbe, const char*> probes[] = {
        {MountProbe::Statx, "statx"}, {MountProbe::FdinfoMountId, "fdinfo"}, {MountProbe::Device, "devices"}};
    for (const auto& way : probes) {
        const MountProbe probe = way.first;  // captured below: no structured binding
        const char* const probe_name = way.second;
        SCOPED_TRACE(probe_name);
        std::string expected;
        for (const Layout& l : layouts)
            if (probe != MountProbe::Device || l.devices_tell)
                expected += std::string(l.name) + (l.mounted ? ": mounted\n" : ": not mounted\n");
        const stdfs::path root = dir_ / probe_name;
        const std::string told = test_support::in_private_mounts([&] {
            set_mount_probe_for_tests(probe);
            std::string out;
            for (const Layout& l : layouts) {
                if (probe == MountProbe::Device && !l.devices_tell) continue;
                const stdfs::path d = root / std::to_string(&l - layouts);
                stdfs::create_directories(d);
                l.make(d);
                const UniqueFd folder(::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                out += std::string(l.name) +
                       (is_mount_point_at(folder.get(), "it") ? ": mounted\n" : ": not mounted\n");
            }
            return out;
        });
        EXPECT_EQ(told, expected);
    }
}

// The writers of what karvo makes as its own and replaces whole: refused at a mount point, naming
// it, the bound file and everything beside it as they were; in a plain folder or a mounted one,
// replaced as ever.
TEST_F(MountPoints, WhatKarvoReplacesWholeIsRefusedAtAMountPoint) {
    const stdfs::path source = dir_ / "source";
    mount_test_put(source, "new\n");
    struct Writer {
        const char* name;
        std::function<void(const stdfs::path& target)> write;
        bool writes_first;  // also replaces "first" beside the target, committed before it
    };
    const Writer writers[] = {
        {"SafeDir::replace",
         [](const stdfs::path& t) {
             SafeDir::open(t.parent_path()).replace(t.filename().native(), "new\n", 0600);
         },
         false},
        {"SafeDir::copy_in",
         [&](const stdfs::path& t) {
             const UniqueFd in = open_regular_file(source);
             SafeDir::open(t.parent_path()).copy_in(t.filename().native(), in.get(), source, 1 << 20, 0600);
         },
         false},
        {"write_file_atomic", [](const stdfs::path& t) { write_file_atomic(t, "new\n", 0600); }, false},
        {"copy_file_atomic", [&](const stdfs::path& t) { copy_file_atomic(source, t, 0755, 1 << 20); },
         false},
        {"copy_secret_file", [&](const stdfs::path& t) { copy_secret_file(source, t, 1 << 20); }, false},
        {"two staged files committed together",
         [](const stdfs::path& t) {
             StagedFile first(t.parent_path() / "first", "new\n", mode_t{0644});
             StagedFile second(t, "new\n", mode_t{0644});
             first.commit();
             second.commit();
         },
         true},
        // Bound over the name between the staging and the commit.
        {"a file bound after it was staged",
         [](const stdfs::path& t) {
             StagedFile staged(t, "new\n", mode_t{0644});
             test_support::bind_mount(t.parent_path().parent_path() / "held", t);
             staged.commit();
         },
         false},
    };
    // The folder that takes no new file (read-only with the file bound in, immutable) refuses
    // these too: nothing of them is written in place. An append-only one would take a temporary
    // but neither its rename nor its removal: refused before one is made.
    enum class Layout { Bound, Plain, InAMountedFolder, BoundInReadOnlyFolder, ImmutableFolder, AppendOnlyFolder };
    const std::pair<Layout, const char*> layouts[] = {
        {Layout::Bound, "bound"},
        {Layout::Plain, "plain"},
        {Layout::InAMountedFolder, "in a mounted folder"},
        {Layout::BoundInReadOnlyFolder, "bound, folder read-only"},
        {Layout::ImmutableFolder, "immutable folder"},
        {Layout::AppendOnlyFolder, "append-only folder"}};
    std::string no_immutable;
    for (const Writer& w : writers) {
        for (const auto& laid : layouts) {
            const Layout layout = laid.first;  // captured below: no structured binding
            const char* const layout_name = laid.second;
            const bool binds_itself = std::string_view(w.name) == "a file bound after it was staged";
            if (binds_itself && layout != Layout::Plain) continue;
            SCOPED_TRACE(::testing::Message() << w.name << ", " << layout_name);
            const stdfs::path room = dir_ / "room";
            stdfs::remove_all(room);
            // "it" and "first" in the folder the writer is given; "held", the file bound over "it";
            // "real", the folder bound over the given one.
            const stdfs::path given = room / "given";
            const stdfs::path real = room / "real";
            const stdfs::path held = room / "held";
            for (const stdfs::path& d : {given, real}) {
                stdfs::create_directories(d);
                mount_test_put(d / "it", "old\n");
                mount_test_put(d / "first", "old\n");
            }
            mount_test_put(held, "old\n");
            const stdfs::path target = given / "it";
            std::optional<test_support::FileFlag> immutable;
            if (layout == Layout::ImmutableFolder || layout == Layout::AppendOnlyFolder) {
                immutable.emplace(given, layout == Layout::ImmutableFolder ? FS_IMMUTABLE_FL : FS_APPEND_FL);
                if (!immutable->refused().empty()) {
                    no_immutable = immutable->refused();
                    continue;
                }
            }
            const std::string answer = test_support::in_private_mounts([&] {
                if (layout == Layout::BoundInReadOnlyFolder) test_support::bind_read_only(given);
                if (layout == Layout::Bound || layout == Layout::BoundInReadOnlyFolder)
                    test_support::bind_mount(held, target);
                if (layout == Layout::InAMountedFolder) test_support::bind_mount(real, given);
                std::string error;
                try {
                    w.write(target);
                } catch (const IoError& e) {
                    error = e.message();
                }
                const bool mounted = test_support::listed_as_mount_point(target);
                return error + (mounted ? " (still mounted)" : "") + "\n" + test_support::file_text(target) +
                       test_support::file_text(given / "first");
            });
            immutable.reset();
            const std::string mount_refusal =
                target.string() + " is a mount point; karvo replaces this file whole";
            const bool refused =
                binds_itself || (layout != Layout::Plain && layout != Layout::InAMountedFolder);
            const std::string first_after = w.writes_first && !refused ? "new\n" : "old\n";
            if (layout == Layout::Bound || binds_itself) {
                EXPECT_EQ(answer, mount_refusal + " (still mounted)\nold\n" + first_after);
                EXPECT_EQ(test_support::file_text(held), "old\n");
            } else if (layout == Layout::BoundInReadOnlyFolder) {
                // Refused by name, or where it stages first, by the folder's refusal of its temporary.
                const std::string rest = " (still mounted)\nold\n" + first_after;
                EXPECT_THAT(answer, ::testing::AnyOf(mount_refusal + rest,
                                                     "Read-only file system (os error 30)" + rest));
                EXPECT_EQ(test_support::file_text(held), "old\n");
            } else if (layout == Layout::ImmutableFolder || layout == Layout::AppendOnlyFolder) {
                EXPECT_EQ(answer, "Operation not permitted (os error 1)\nold\n" + first_after);
            } else {
                EXPECT_EQ(answer, "\nnew\n" + first_after);
            }
            // What the writer wrote, or nothing, and no temporary beside it: in the folder it was
            // given, or the one mounted there.
            const stdfs::path written = layout == Layout::InAMountedFolder ? real : given;
            EXPECT_EQ(mount_test_names(written), (std::vector<std::string>{"first", "it"}));
            EXPECT_EQ(test_support::file_text(written / "it"), refused ? "old\n" : "new\n");
        }
    }
    if (!no_immutable.empty()) GTEST_SKIP() << "the folders of chattr were not tried: " << no_immutable;
}

// The writers of the files an operator keeps and karvo edits (a configuration's save, an output
// file, both through the operator's link): a bound file is written in place, the mount kept and
// the file bound there the one that holds the text, and so is a file in a folder that takes no new
// file (read-only with the file bound in, immutable); a plain one is replaced beside itself. A file
// that itself takes no write (on the read-only mount, immutable) is refused, as it was. An
// append-only folder takes an output in place, as the shell's `>` writes it, but no save.
TEST_F(MountPoints, WhatTheOperatorKeepsIsWrittenInPlaceAtAMountPoint) {
    const std::string old_text = "old = 1\n";
    std::string new_text;
    for (int i = 0; i < 1000; ++i) new_text += "new = " + std::to_string(i) + "\n";  // past the old page
    struct Rewriter {
        const char* name;
        std::function<void(const stdfs::path& folder, const std::string& text)> write;
        bool output = false;  // an operator's -o
    };
    const Rewriter rewriters[] = {
        {"a save",
         [](const stdfs::path& d, const std::string& text) { replace_file_atomic(d / "it", text); }},
        {"a save of the file its load read",
         [](const stdfs::path& d, const std::string& text) {
             FileRead read;
             read_config_file(d / "it", read);
             replace_file_atomic(d / "it", text, std::nullopt, read);
         }},
        {"an output file",
         [](const stdfs::path& d, const std::string& text) { write_output_file(d / "it", text); }, true},
        {"a save through the operator's link",
         [](const stdfs::path& d, const std::string& text) { replace_file_atomic(d / "link", text); }},
        {"an output through the operator's link",
         [](const stdfs::path& d, const std::string& text) { write_output_file(d / "link", text); }, true},
    };
    enum class Flag { None, ImmutableFolder, ImmutableFile, AppendOnlyFolder };
    struct Layout {
        const char* name;
        bool bound;           // "held" bound over "it" (after the folder was made read-only)
        bool read_only;       // the folder bound over itself read-only
        Flag flag;            // chattr +i on the folder or the file, chattr +a on the folder
        const char* outcome;  // "replaced", "same file" (", still mounted"), or the error
        const char* output_outcome = nullptr;  // an output's, where it is another
    };
    const Layout layouts[] = {
        {"plain", false, false, Flag::None, "replaced"},
        {"bound", true, false, Flag::None, "same file, still mounted"},
        {"bound, folder read-only", true, true, Flag::None, "same file, still mounted"},
        {"immutable folder", false, false, Flag::ImmutableFolder, "same file"},
        {"the file on the read-only mount", false, true, Flag::None,
         "threw: Read-only file system (os error 30)"},
        {"an immutable file", false, false, Flag::ImmutableFile,
         "threw: Operation not permitted (os error 1)"},
        // It would take a temporary but neither its rename nor its removal: a save is refused
        // before one is made; an output is written in place, as the shell's `>` writes it.
        {"an append-only folder", false, false, Flag::AppendOnlyFolder,
         "threw: Operation not permitted (os error 1)", "same file"},
    };
    std::string no_flags;
    for (const Rewriter& w : rewriters) {
        for (const Layout& l : layouts) {
            SCOPED_TRACE(::testing::Message() << w.name << ", " << l.name);
            const stdfs::path room = dir_ / "room";
            stdfs::remove_all(room);
            const stdfs::path d = room / "folder";
            const stdfs::path held = room / "held";
            stdfs::create_directories(d);
            mount_test_put(d / "it", old_text, 0640);
            mount_test_put(held, old_text, 0640);
            stdfs::create_symlink("it", d / "link");
            std::optional<test_support::FileFlag> flagged;
            if (l.flag != Flag::None) {
                flagged.emplace(l.flag == Flag::ImmutableFile ? d / "it" : d,
                                l.flag == Flag::AppendOnlyFolder ? FS_APPEND_FL : FS_IMMUTABLE_FL);
                if (!flagged->refused().empty()) {
                    no_flags = flagged->refused();
                    continue;
                }
            }
            const std::string answer = test_support::in_private_mounts([&] {
                if (l.read_only) test_support::bind_read_only(d);
                if (l.bound) test_support::bind_mount(held, d / "it");
                const ino_t before = mount_test_inode(d / "it");
                w.write(d, new_text);
                std::string out = mount_test_inode(d / "it") == before ? "same file" : "replaced";
                if (test_support::listed_as_mount_point(d / "it")) out += ", still mounted";
                return out;
            });
            flagged.reset();
            const std::string_view outcome = w.output && l.output_outcome ? l.output_outcome : l.outcome;
            EXPECT_EQ(answer, outcome);
            const bool written = !outcome.starts_with("threw: ");
            // Bound, the text went to the file bound there, and the name beneath kept its own.
            EXPECT_EQ(mount_test_which(l.bound ? held : d / "it", old_text, new_text),
                      written ? "the new text" : "the old text");
            if (l.bound) {
                EXPECT_EQ(mount_test_which(d / "it", old_text, new_text), "the old text");
            }
            struct stat st {};
            ASSERT_EQ(::stat((l.bound ? held : d / "it").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_TRUE(stdfs::is_symlink(d / "link"));
            EXPECT_EQ(mount_test_names(d), (std::vector<std::string>{"it", "link"}));  // no temporary, no lock
        }
    }
    if (!no_flags.empty()) GTEST_SKIP() << "the cases of chattr were not run: " << no_flags;
}

}  // namespace
}  // namespace karvo
