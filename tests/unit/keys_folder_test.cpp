// Where a node's keys folder is, whose a folder is, and how a set of key files lands in one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/safe_dir.hpp"
#include "base/staged_set.hpp"
#include "base/unique_fd.hpp"
#include "error_of.hpp"
#include "file_text.hpp"
#include "keys/folder.hpp"
#include "keys/key_set.hpp"
#include "scratch.hpp"
#include "scratch_dir.hpp"

namespace karvo::keys {
namespace {

using test_support::error_of;

namespace stdfs = std::filesystem;

// Checks how a node's keys folder is found, how a folder is matched to the node that owns it, and
// how key files are placed into one. The first fixture builds a small tree of runtime files, node
// folders and links in a scratch directory, and passes its places to the lookup so that the host's
// own folders stay out of it. The second writes source files, places them into a "keys" folder and
// compares everything the folder then holds. Folders are compared by device and inode where links
// or different spellings lead to the same one.
class KeysFolder : public test_support::ScratchFolderTest {
protected:
    void SetUp() override {
        ScratchFolderTest::SetUp();
        // Only the first two folders are made here. The third stays absent, so a test can expect a
        // path below it without the lookup needing it to exist.
        places_ = {dir_ / "nodes", dir_ / "lib", dir_ / "ossinet"};
        stdfs::create_directories(places_.runtime_dir);
        stdfs::create_directories(places_.data_dir);
    }
    void runtime_file(const std::string& id, const std::string& text) const {
        std::ofstream(places_.runtime_dir / (id + ".toml")) << text;
    }
    // Gives a configuration whose nodes carry just an id and a keys path. The path is taken as it
    // is, even empty, so that a test can reach the lookup's own check.
    static config::Config with_nodes(std::initializer_list<std::pair<const char*, std::string>> nodes) {
        config::Config cfg;
        for (const auto& [id, path] : nodes) {
            config::NodeInstance node;
            node.id = id;
            node.keys.path = path;
            cfg.nodes.instances.push_back(node);
        }
        return cfg;
    }
    KeysPlaces places_;
};

// The runtime file wins over the configuration when it names a folder, and is passed over when it
// is absent or names none. A path that is relative or empty is an error, as is a bad runtime file:
// the lookup does not fall back to the next source.
TEST_F(KeysFolder, TheRuntimeFileThenTheConfigurationThenTheDefault) {
    const std::string custom = (dir_ / "custom").string();
    const struct {
        const char* row;
        const char* runtime;  // the runtime file's text; nullptr: none
        std::string configured;
        std::string expect;  // the folder, or the failure
    } rows[] = {
        {"the runtime file names it", "[node]\nkeys_path = \"/srv/n1/keys\"\n", custom, "/srv/n1/keys"},
        {"a runtime file naming none", "[node]\nid = \"n1\"\n", custom, custom},
        {"no runtime file", nullptr, custom, custom},
        {"relative in the runtime file", "[node]\nkeys_path = \"keys\"\n", custom,
         "Key management error: The keys path of node 'n1' (" + (dir_ / "nodes/n1.toml").string() +
             ") is not an absolute path: 'keys'"},
        {"empty in config.toml", nullptr, "",
         "Key management error: The keys path of node 'n1' (keys.path of config.toml) is not an absolute path: ''"},
        {"not TOML", "[node\n", custom, "Failed to read " + (dir_ / "nodes/n1.toml").string() + ":"},
        {"no text", "[node]\nkeys_path = 7\n", custom,
         "Configuration error: Failed to read " + (dir_ / "nodes/n1.toml").string() +
             ": node.keys_path is not a string"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        // The file of the previous row would otherwise answer for a row that wants none.
        stdfs::remove(places_.runtime_dir / "n1.toml");
        if (r.runtime) runtime_file("n1", r.runtime);
        const config::Config cfg = with_nodes({{"n1", r.configured}});
        std::string got;
        const std::string error = error_of([&] { got = node_keys_folder("n1", &cfg, places_).string(); });
        // A row that expects a failure but gets a folder fails here too, since the folder is not
        // the failure's text.
        if (error == "no error") {
            EXPECT_EQ(got, r.expect);
        } else {
            // A search, not an equality, because the TOML parser's own words follow the file name
            // in one of the rows.
            EXPECT_NE(error.find(r.expect), std::string::npos) << error;
        }
    }
}

// A node that nothing names: its keys are in the node folder karvo made for it, else where the
// backups keep a node karvo did not set up.
TEST_F(KeysFolder, ANodeNothingNamesKeepsItsKeysInItsNodeFolderElseInTheDataDirectory) {
    stdfs::create_directories(places_.data_dir / "made");
    stdfs::create_directories(dir_ / "disk" / "linked");
    // The node folder may itself be a link: the expected path keeps the link's name and does not
    // show the disk's folder behind it.
    stdfs::create_symlink(dir_ / "disk" / "linked", places_.data_dir / "linked");
    // The target is never made, so this name exists in the data directory without leading to a
    // folder, and the lookup goes on to the fallback.
    stdfs::create_symlink(dir_ / "gone", places_.data_dir / "dangling");
    const config::Config none;
    config::Config configured;
    configured.general.data_dir = (dir_ / "data").string();
    config::Config relative;
    relative.general.data_dir = "data";
    KeysPlaces by_config = places_;
    // With this set, the fallback is the test's own folder whatever the configuration says;
    // without it, general.data_dir decides, so "data" plus "fresh/keys" gives a relative path and
    // an error.
    by_config.config_data_dir.reset();
    const struct {
        const char* row;
        const char* id;
        // The rows hold references, so the configurations and places above must outlive the table.
        const config::Config& cfg;
        const KeysPlaces& places;
        std::string expect;
    } rows[] = {
        {"its node folder stands", "made", none, places_, (places_.data_dir / "made/keys").string()},
        {"root's link to a disk", "linked", none, places_, (places_.data_dir / "linked/keys").string()},
        {"no node folder", "fresh", none, places_, (dir_ / "ossinet/fresh/keys").string()},
        {"a dangling link is none", "dangling", none, places_, (dir_ / "ossinet/dangling/keys").string()},
        {"general.data_dir", "fresh", configured, by_config, (dir_ / "data/fresh/keys").string()},
        {"a relative general.data_dir", "fresh", relative, by_config,
         "Key management error: The keys path of node 'fresh' (general.data_dir of config.toml) is not an "
         "absolute path: 'data/fresh/keys'"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        std::string got;
        const std::string error = error_of([&] { got = node_keys_folder(r.id, &r.cfg, r.places).string(); });
        EXPECT_EQ(error == "no error" ? got : error, r.expect);
    }
    // The comparison scans the node folders alone, and finds such a node through its id.
    stdfs::create_directories(dir_ / "ossinet/fresh/keys");
    // The folder lies outside the data directory that is scanned, and this file names no
    // keys_path. It only makes the id "fresh" known, and the lookup for that id leads to the
    // folder.
    runtime_file("fresh", "[node]\nname = \"fresh\"\n");
    const KeysFolderMatch m =
        match_keys_folder(dir_ / "ossinet/fresh/keys", "n1", config::Config{}, identify_folders, places_);
    EXPECT_EQ(m.other, "fresh");
}

TEST_F(KeysFolder, ARuntimeFileThatCannotBeReadFailsTheCommand) {
    // A directory at the file's name cannot be read even by root, whom permission bits would not
    // stop. The lookup must report it and not treat it as a missing runtime file.
    stdfs::create_directories(places_.runtime_dir / "n1.toml");
    const std::string error = error_of([&] { node_keys_folder("n1", nullptr, places_); });
    EXPECT_NE(error.find("Failed to read " + (places_.runtime_dir / "n1.toml").string()), std::string::npos)
        << error;
}

// The walk opens folders as far as they exist and returns the last one open with the remaining
// path as text. A plain file on the way stops it like a missing name, and a trailing slash does
// not show in the rest.
TEST_F(KeysFolder, TheWalkEndsAtTheDeepestFolderItOpens) {
    stdfs::create_directories(dir_ / "srv");
    stdfs::create_symlink(dir_ / "srv", dir_ / "srvlink");
    std::ofstream(dir_ / "srv" / "file") << "x";
    const struct {
        const char* row;
        stdfs::path path;
        stdfs::path folder;
        std::string rest;
    } rows[] = {
        {"all of it", dir_ / "srv", dir_ / "srv", ""},
        {"not made yet", dir_ / "srv/n2/keys", dir_ / "srv", "n2/keys"},
        {"through the operator's link", dir_ / "srvlink/n2/keys/", dir_ / "srvlink", "n2/keys"},
        {"a climb on the way", dir_ / "srv/../srv/n2/keys", dir_ / "srv", "n2/keys"},
        {"a file on the way", dir_ / "srv/file/keys", dir_ / "srv", "file/keys"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        const SafeDir::Reached at = SafeDir::reach(r.path);
        struct stat a {}, b {};
        ASSERT_EQ(::fstat(at.folder.fd(), &a), 0);
        ASSERT_EQ(::stat(r.folder.c_str(), &b), 0);
        // Device and inode are compared because one folder can be reached by several paths, as
        // "srv" and "srvlink" are here.
        EXPECT_EQ(std::pair(a.st_dev, a.st_ino), std::pair(b.st_dev, b.st_ino));
        EXPECT_EQ(at.rest, r.rest);
        // reach_folder: the identity of that walk, with the folder it ended at still open.
        const ReachedFolder reached = reach_folder(r.path);
        EXPECT_EQ(reached.identity, identify_folder(r.path));
        // The identity is the deepest folder's device and inode plus the rest. For srv/n2/keys
        // that is the numbers of srv with "n2/keys", so two spellings of a folder not made yet
        // still compare equal.
        EXPECT_EQ(reached.identity, (FolderIdentity{b.st_dev, b.st_ino, r.rest}));
        ASSERT_TRUE(reached.folder);
        ASSERT_EQ(::fstat(reached.folder->fd(), &a), 0);
        EXPECT_EQ(std::pair(a.st_dev, a.st_ino), std::pair(b.st_dev, b.st_ino));
    }
}

TEST_F(KeysFolder, EveryWayToAnotherNodesFolderIsThatNodes) {
    // n1 keeps its keys in a custom folder, n2 where the node makes them, n3 where its runtime file
    // says (not made yet, on a disk behind the operator's link), n4 has only its folder.
    const stdfs::path custom = dir_ / "custom" / "n1";
    const stdfs::path n2 = places_.data_dir / "n2" / "keys";
    stdfs::create_directories(custom);
    stdfs::create_directories(n2);
    stdfs::create_directories(places_.data_dir / "n4" / "keys");
    stdfs::create_directories(dir_ / "disk");
    stdfs::create_symlink(dir_ / "disk", dir_ / "disklink");
    stdfs::create_symlink(n2, dir_ / "n2link");
    // The runtime file goes by "disk" while the row below asks by "disklink". Neither n3 nor its
    // keys folder exists, so only the identity of the disk's folder plus the same rest can match
    // them.
    runtime_file("n3", "[node]\nkeys_path = \"" + (dir_ / "disk/n3/keys").string() + "\"\n");
    // Only n1 and n2 are configured; n3 must be found by its runtime file and n4 by its folder in
    // the data directory.
    const config::Config cfg = with_nodes({{"n1", custom.string()}, {"n2", n2.string()}});
    const struct {
        const char* row;
        stdfs::path folder;
        bool own;
        std::optional<std::string> other;
    } rows[] = {
        {"its own folder", custom, true, std::nullopt},
        {"its own by another text", custom / ".." / "n1" / "", true, std::nullopt},
        {"another node's", n2, false, "n2"},
        {"through a link", dir_ / "n2link", false, "n2"},
        {"one its runtime file names, not made yet", dir_ / "disklink/n3/keys", false, "n3"},
        {"a node folder alone", places_.data_dir / "n4/keys", false, "n4"},
        {"none", dir_ / "elsewhere", false, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        // The question is asked for n1 each time: its own folder sets own and leaves other empty,
        // and a folder of no known node sets neither.
        const KeysFolderMatch m = match_keys_folder(r.folder, "n1", cfg, identify_folders, places_);
        EXPECT_EQ(m.own, r.own);
        EXPECT_EQ(m.other, r.other);
    }
}

// Works on two folders of the scratch directory: "from" holds the files to bring in, "keys" is the
// folder they are placed into. Each test makes "keys" itself before opening it.
class KeySet : public test_support::ScratchFolderTest {
protected:
    void put(const stdfs::path& p, const std::string& text) const {
        stdfs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // The sources: `names` of the folder "from", each holding "new <name>".
    std::vector<KeySource> sources(std::initializer_list<const char*> names) const {
        std::vector<KeySource> out;
        for (const char* name : names) {
            put(dir_ / "from" / name, std::string("new ") + name);
            // The folder handle closes at the end of each round, while the sources go on to be
            // placed after this function has returned.
            const SafeDir from = SafeDir::open(dir_ / "from");
            out.push_back(judged_key_source(name, from.open_regular(name), dir_ / "from" / name));
        }
        return out;
    }
    // Reads the whole folder, not just the expected names, so a leftover temporary file or an
    // extra copy makes the comparison fail.
    std::map<std::string, std::string> held() const {
        std::map<std::string, std::string> out;
        for (const auto& e : stdfs::directory_iterator(dir_ / "keys"))
            out[e.path().filename().string()] = test_support::file_text(e.path());
        return out;
    }
};

// A private key begins its account: what the set does not bring of the folder's account goes with
// the old key, unless the key in place is that very key.
TEST_F(KeySet, PublicFilesFollowTheirPrivateKey) {
    // These seconds are 2026-03-01T12:34:56Z, which gives the stamp below. The time is passed in
    // so that the names of the copies are known beforehand.
    const SystemTime when{std::chrono::seconds(1772368496)};
    const std::string stamp = ".replaced-20260301T123456Z";
    using Held = std::map<std::string, std::string>;
    const struct {
        const char* row;
        Held before;
        // Lists only the files that leave without a successor, in this order. The old private key
        // is replaced by the set, so its copy shows in the folder but not here.
        std::vector<std::string> aside;
        Held after;
    } rows[] = {
        {"another private key", {{"private.key", "old"}, {"address", "old a"}, {"public.key", "old p"}},
         {"public.key", "address"},
         {{"private.key", "new private.key"},
          {"private.key" + stamp, "old"},
          {"public.key" + stamp, "old p"},
          {"address" + stamp, "old a"}}},
        {"no private key in place", {{"address", "old a"}}, {"address"},
         {{"private.key", "new private.key"}, {"address" + stamp, "old a"}}},
        {"the same private key", {{"private.key", "new private.key"}, {"address", "a"}}, {},
         {{"private.key", "new private.key"}, {"address", "a"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        // Copies from the previous row carry the same stamp and would change both the names and
        // the contents of this one.
        stdfs::remove_all(dir_ / "keys");
        stdfs::create_directories(dir_ / "keys");
        for (const auto& [name, text] : r.before) put(dir_ / "keys" / name, text);
        const SafeDir keys = SafeDir::open(dir_ / "keys");
        // The set brings the private key alone, so any address or public key in the folder belongs
        // to the key that was there. With the same key text in place they stay, and no copy is
        // made.
        const PlacedKeys placed = place_node_keys(keys, sources({"private.key"}), when);
        EXPECT_EQ(placed.set_aside, r.aside);
        EXPECT_EQ(held(), r.after);
    }
}

// Three imports within one second each keep what they replaced.
TEST_F(KeySet, RunsOfOneSecondKeepEachOthersKeys) {
    const SystemTime when{std::chrono::seconds(1772368496)};
    const std::string kept = "validator.key.replaced-20260301T123456Z";
    stdfs::create_directories(dir_ / "keys");
    put(dir_ / "keys/validator.key", "first");
    const SafeDir keys = SafeDir::open(dir_ / "keys");
    // The time stays the same in each round, so the plain stamped name is free only once. "second"
    // moves "first" there, "third" moves "second" to "-2", and "fourth" moves "third" to "-3"; no
    // earlier copy is overwritten.
    for (const char* text : {"second", "third", "fourth"}) {
        put(dir_ / "from/validator.key", text);
        const SafeDir from = SafeDir::open(dir_ / "from");
        std::vector<KeySource> set;
        set.push_back(judged_key_source("validator.key", from.open_regular("validator.key"), dir_ / "from"));
        place_node_keys(keys, set, when);
    }
    EXPECT_EQ(held(), (std::map<std::string, std::string>{{"validator.key", "fourth"},
                                                          {kept, "first"},
                                                          {kept + "-2", "second"},
                                                          {kept + "-3", "third"}}));
}

// What a placement replaces is kept at the names of keys alone, readable by its owner only; any
// other file of the folder (the node's state.json) is replaced as it is.
TEST_F(KeySet, OnlyKeysAreKeptAndTheirCopiesAreTheOwnersAlone) {
    for (const char* key : {"private.key", "public.key", "address", "validator.key", "account.key",
                            "network.key", "prover.key"})
        EXPECT_TRUE(is_node_key_file(key)) << key;
    // A copy already set aside is not a key file by name, so it does not count as one of the
    // folder's keys. The match is on whole names: "node.key" ends like a key and is still refused.
    for (const char* other :
         {"state.json", "notes.txt", "validator.key.replaced-20260301T123456Z", "node.key", ""})
        EXPECT_FALSE(is_node_key_file(other)) << other;

    const SystemTime when{std::chrono::seconds(1772368496)};
    const std::string stamp = ".replaced-20260301T123456Z";
    stdfs::create_directories(dir_ / "keys");
    for (const char* name : {"validator.key", "account.key", "state.json"}) {
        put(dir_ / "keys" / name, std::string("old ") + name);
        // The old files start readable by everyone, so the 0600 found below shows that the copies
        // were narrowed and did not merely keep their mode.
        stdfs::permissions(dir_ / "keys" / name, static_cast<stdfs::perms>(0644));
    }
    const SafeDir keys = SafeDir::open(dir_ / "keys");
    const PlacedKeys placed =
        place_node_keys(keys, sources({"validator.key", "account.key", "state.json"}), when);
    // The copies are reported as full paths in the order of the sources. state.json was replaced
    // as well but has no entry.
    EXPECT_EQ(placed.kept, (std::vector<stdfs::path>{dir_ / "keys" / ("validator.key" + stamp),
                                                     dir_ / "keys" / ("account.key" + stamp)}));
    EXPECT_EQ(held(), (std::map<std::string, std::string>{{"validator.key", "new validator.key"},
                                                          {"validator.key" + stamp, "old validator.key"},
                                                          {"account.key", "new account.key"},
                                                          {"account.key" + stamp, "old account.key"},
                                                          {"state.json", "new state.json"}}));
    for (const stdfs::path& kept : placed.kept) {
        struct stat st {};
        ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of
        // those may be set either.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << kept;
    }
}

// A link of the folder that is no key is put in place as a link, the folder's owner's (run as
// root: never root's own, which root's walks would follow), over what stands at its name.
TEST_F(KeySet, ALinkIsPlacedAsTheFoldersOwnersLink) {
    stdfs::create_directories(dir_ / "keys" / "sub");
    put(dir_ / "keys" / "notes.txt", "a file");
    const bool root = ::geteuid() == 0;
    // Only root can give the folder away, and only then do the folder's owner and the running user
    // differ. For other users the check below compares with their own id.
    if (root) {
        ASSERT_EQ(::chown((dir_ / "keys").c_str(), 65534, 65534), 0);
    }
    const SafeDir keys = SafeDir::open(dir_ / "keys");
    place_folder_link(keys, "notes.txt", "/root/secret");
    // The target is stored and read back as plain text; it need not exist. A folder and a missing
    // name both give nullopt, as the next lines show.
    EXPECT_EQ(keys.link_text("notes.txt"), "/root/secret");
    EXPECT_EQ(keys.link_text("sub"), std::nullopt);
    EXPECT_EQ(keys.link_text("none"), std::nullopt);
    struct stat st {};
    // lstat reports the link itself; stat would follow it and report the target's owner, or fail.
    ASSERT_EQ(::lstat((dir_ / "keys" / "notes.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, root ? 65534u : ::geteuid());
    // A link can take the place of a file but not of a folder. The failed attempt must leave "sub"
    // standing and clean up after itself, which the count of entries below confirms.
    EXPECT_EQ(
        error_of([&] { place_folder_link(keys, "sub", "/x"); }),
        "Failed to write " + (dir_ / "keys" / "sub").string() + ": IO error: Is a directory (os error 21)");
    // Nothing of its making is left beside the names.
    EXPECT_EQ(keys.entries().size(), 2u);
}

// Run as root, the lock of a keys folder lies where the process was told, the host's /run left
// alone; as any other user, beside the folder. Either way a second run meets it.
TEST_F(KeySet, TheLockOfAKeysFolderLiesWhereTestsSay) {
    stdfs::create_directories(dir_ / "keys");
    stdfs::create_directories(dir_ / "locks");
    set_key_folder_locks_for_tests(dir_ / "locks");
    // The lock folder is a setting of the whole process. The destructor clears it even when an
    // assertion or exception ends the test early, so later tests do not use a deleted directory.
    struct Reset {
        ~Reset() { set_key_folder_locks_for_tests({}); }
    } reset;
    const SafeDir keys = SafeDir::open(dir_ / "keys");
    {
        // The inner scope bounds the lock's life: the file must exist while it is held.
        const FileLock held = lock_keys_folder(keys, dir_ / "keys");
        const stdfs::path lock = held.path();
        EXPECT_EQ(lock.parent_path(), ::geteuid() == 0 ? dir_ / "locks" : dir_) << lock;
        EXPECT_TRUE(stdfs::exists(lock)) << lock;
    }
    // For root this shows that releasing the lock removes its file; for other users, that the
    // folder named above was not used.
    EXPECT_TRUE(stdfs::is_empty(dir_ / "locks"));
}

}  // namespace
}  // namespace karvo::keys
