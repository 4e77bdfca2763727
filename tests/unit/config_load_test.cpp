// Paths, loading and saving config.toml under a temporary HOME, and adding nodes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "base/bounded_read.hpp"
#include "base/toml_doc.hpp"
#include "config/config.hpp"
#include "file_text.hpp"
#include "scratch.hpp"

namespace karvo::config {
namespace {

namespace stdfs = std::filesystem;

// Gives each test a fresh temporary directory as HOME, so that loading and saving the
// configuration work on throwaway files. A test prepares config.toml with put or with links and
// directories of its own, then calls Config::load or save and compares values, error kinds and
// file contents. HOME belongs to the whole process, and some tests change it again midway, so
// these tests must not share a process with others running at the same time. The ConfigNodes tests
// at the end need no files: they check the rules for node ids and for adding nodes in memory.
class ConfigHome : public ::testing::Test {
protected:
    void SetUp() override {
        // emplace returns the new directory object, whose path is kept in home_ as a value of its
        // own.
        home_ = scratch_.emplace("karvo-config-home").path();
        home_guard_.emplace(home_);
    }
    void TearDown() override {
        // The guard goes before the directory: it was built from that path, so teardown runs in
        // the reverse order of SetUp.
        home_guard_.reset();
        scratch_.reset();
    }
    stdfs::path config_file() const { return home_ / ".karvo" / "config.toml"; }
    // Writes config.toml byte for byte, replacing former content. Binary mode keeps deliberate odd
    // bytes intact, such as a byte order mark or invalid UTF-8. The stream is a temporary, so the
    // text is flushed and the file closed before put returns.
    void put(const std::string& content) const {
        stdfs::create_directories(config_file().parent_path());
        std::ofstream(config_file(), std::ios::binary) << content;
    }
    static std::string slurp(const stdfs::path& p) { return test_support::file_text(p); }

    // Held as optionals so that SetUp can create them and TearDown can end them in a chosen order.
    std::optional<test_support::ScratchDir> scratch_;
    stdfs::path home_;
    std::optional<test_support::ScopedHome> home_guard_;
};

// A small document that loads. Tests also append comments or tables to it to reach a wanted size
// or shape.
const std::string MIN_DOC = "[general]\nversion = \"0.1.0\"\n[components]\n";

// Runs a load that must fail and returns the error for inspection. Other exception types pass
// through and fail the test; a load that succeeds is recorded as a failure and yields a
// placeholder error.
KarvoError load_error() {
    try {
        Config::load();
    } catch (const KarvoError& e) {
        return e;
    }
    ADD_FAILURE() << "load succeeded";
    return KarvoError::other("none");
}

TEST_F(ConfigHome, PathsFollowHomeAtEveryCall) {
    Paths p = Paths::make();
    EXPECT_EQ(p.config_dir, home_ / ".karvo");
    EXPECT_EQ(p.data_dir, home_ / ".ossinet");
    EXPECT_EQ(p.bin_dir, "/usr/local/bin");
    EXPECT_EQ(p.systemd_dir, "/etc/systemd/system");
    EXPECT_FALSE(stdfs::exists(p.config_dir));  // building Paths creates nothing

    setenv("HOME", "/home/op/", 1);
    // Strings are compared because path equality works element by element and would not notice a
    // doubled slash. "/home/op/" must give "/home/op/.karvo" with a single one.
    EXPECT_EQ(Paths::make().config_dir.string(), "/home/op/.karvo");
    EXPECT_EQ(Paths::make().data_dir.string(), "/home/op/.ossinet");
    setenv("HOME", "/", 1);
    EXPECT_EQ(Paths::make().config_dir.string(), "/.karvo");
    setenv("HOME", "rel", 1);
    // A relative HOME is used as it stands and is not made absolute.
    EXPECT_EQ(Paths::make().config_dir.string(), "rel/.karvo");
    // The service's own files lie outside every home, whatever HOME says.
    EXPECT_EQ(runtime_config_path("n1").string(), "/etc/karvo/nodes/n1.toml");
    EXPECT_EQ(default_keys_path("n1").string(), "/var/lib/karvo/n1/keys");

    // An empty HOME counts as unset: the password entry decides.
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // The text is copied now, since getpwuid returns storage that a later call may overwrite.
    const std::string from_passwd = (stdfs::path(pw->pw_dir) / ".karvo").string();
    setenv("HOME", "", 1);
    EXPECT_EQ(Paths::make().config_dir.string(), from_passwd);
    unsetenv("HOME");
    EXPECT_EQ(Paths::make().config_dir.string(), from_passwd);
}

TEST_F(ConfigHome, MissingFileGivesDefaultsAndCreatesNothing) {
    // A missing file is no error: the result equals a default-constructed Config.
    EXPECT_EQ(Config::load(), Config{});
    EXPECT_FALSE(stdfs::exists(home_ / ".karvo"));

    // A dangling link, and a HOME that is a file (ENOTDIR), mean "not set up" as well.
    stdfs::create_directories(home_ / ".karvo");
    // The link itself exists but its target does not, so opening it fails just as for a missing
    // file.
    stdfs::create_symlink(home_ / "nowhere", config_file());
    EXPECT_EQ(Config::load(), Config{});
    std::ofstream(home_ / "file") << "x";
    setenv("HOME", (home_ / "file").c_str(), 1);
    EXPECT_EQ(Config::load(), Config{});
}

TEST_F(ConfigHome, FilesThatCannotBeReadAreIoErrors) {
    // This creates config.toml itself as a directory, so reading it has to end in EISDIR.
    stdfs::create_directories(config_file());
    KarvoError dir = load_error();
    EXPECT_EQ(dir.kind(), KarvoError::Kind::Io);
    EXPECT_EQ(dir.raw_os_error(), EISDIR);

    stdfs::remove(config_file());
    // The link names itself, so resolving it can never end and the system reports ELOOP.
    stdfs::create_symlink(config_file(), config_file());  // a loop
    KarvoError loop = load_error();
    EXPECT_EQ(loop.kind(), KarvoError::Kind::Io);
    EXPECT_EQ(loop.raw_os_error(), ELOOP);

    stdfs::remove(config_file());
    // The byte 0xFF cannot occur in UTF-8. The file is refused as unreadable text, with kind Io,
    // and not as a TOML syntax error.
    put("[general]\nversion = \"0.1.\xFF\"\n[components]\n");
    KarvoError utf8 = load_error();
    EXPECT_EQ(utf8.kind(), KarvoError::Kind::Io);
    EXPECT_EQ(utf8.message(), "IO error: stream did not contain valid UTF-8");
}

// A hostile or mistaken config.toml ends as an error: never a crash, a hang or an exhausted memory.
TEST_F(ConfigHome, HostileFilesAreErrorsNotCrashesOrHangs) {
    std::string deep_key;
    // With the final "y" this makes 150001 key parts in about 300000 bytes. That is far below the
    // file size limit, so the refusal must come from the limit on key parts.
    for (int i = 0; i < 150000; ++i) deep_key += "x.";
    const std::string deep_header = "[general]\nversion = \"1\"\n[components]\n[" + deep_key + "y]\n";
    // A way to build the bad file and the error it must give. The make step runs inside the loop,
    // after the former file has been removed. An empty last_line leaves the end of the message
    // unchecked.
    struct Case {
        std::string name;
        std::function<void()> make;
        KarvoError::Kind kind;
        std::string first_line;  // of the error's message
        std::string last_line;
    };
    const std::vector<Case> cases = {
        {"deep dotted key", [&] { put(deep_key + "y = 1\n"); }, KarvoError::Kind::TomlParse,
         "TOML parse error: TOML parse error at line 1, column 1", "key has more than 256 dotted parts"},
        {"deep table header", [&] { put(deep_header); }, KarvoError::Kind::TomlParse,
         "TOML parse error: TOML parse error at line 4, column 2", "key has more than 256 dotted parts"},
        {"a FIFO",
         [&] {
             stdfs::create_directories(config_file().parent_path());
             // Opening a FIFO for reading normally waits for a writer, and there is none here, so
             // load has to refuse it without blocking.
             ASSERT_EQ(mkfifo(config_file().c_str(), 0600), 0);
         },
         KarvoError::Kind::Io, "IO error: not a regular file (a named pipe)", ""},
        {"a link to /dev/zero",
         [&] {
             stdfs::create_directories(config_file().parent_path());
             // /dev/zero never reaches an end of file, so a reader that simply went on to the end
             // would not return.
             stdfs::create_symlink("/dev/zero", config_file());
         },
         KarvoError::Kind::Io, "IO error: not a regular file (a character device)", ""},
        {"a file over the bound", [&] { put(MIN_DOC + std::string(MAX_CONFIG_FILE_BYTES, '#')); },
         KarvoError::Kind::Io,
         "IO error: file is larger than 4194304 bytes, the limit for a configuration file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a link removes the link and not its target. On the first round there is no
        // file, which remove reports without throwing.
        stdfs::remove(config_file());
        c.make();
        const KarvoError e = load_error();
        EXPECT_EQ(e.kind(), c.kind);
        const std::string m = e.message();
        EXPECT_EQ(m.substr(0, m.find('\n')), c.first_line);
        if (!c.last_line.empty()) {
            // The message ends in a newline, so the search starts one character before it and
            // finds the previous one. For "a\nb\n" it starts at index 2, finds index 1 and yields
            // "b\n".
            EXPECT_EQ(m.substr(m.rfind('\n', m.size() - 2) + 1), c.last_line + "\n");
        }
    }
    // At the bound, and with keys as deep as allowed, the file reads.
    stdfs::remove(config_file());
    std::string parts;
    // Counting from 1 gives one "x." fewer than the limit, and the "y" completes it: 255 + 1 = 256
    // parts. The two parts of the table header are not added to the key's own count.
    for (std::size_t i = 1; i < toml_doc::MAX_KEY_PARTS; ++i) parts += "x.";
    const std::string fitting = MIN_DOC + "[nodes.extra]\n" + parts + "y = 1\n";
    // The padding is a single comment line. The document, the '#' characters and the final newline
    // add up to exactly MAX_CONFIG_FILE_BYTES.
    put(fitting + std::string(MAX_CONFIG_FILE_BYTES - fitting.size() - 1, '#') + "\n");
    // The table under nodes is unknown to the model and leaves no trace in the loaded value.
    EXPECT_EQ(Config::load(), Config::parse(MIN_DOC));
}

TEST_F(ConfigHome, LoadReadsTheDocumentAndSkipsAByteOrderMark) {
    const std::string doc =
        "[general]\nversion = \"9\"\n[components]\n[[nodes.instances]]\nid = \"a\"\nrole = \"rpc\"\n"
        "network = \"dev\"\nenabled = false\nports = {}\nkeys.path = \"/k\"\n"
        "[[nodes.instances]]\nid = \"a\"\nrole = \"dev\"\nnetwork = \"dev\"\nenabled = true\nports = {}\n"
        "keys.path = \"/k\"\n";
    put(doc);
    const Config plain = Config::load();
    EXPECT_EQ(plain.general.version, "9");
    ASSERT_EQ(plain.nodes.instances.size(), 2u);  // duplicate ids both load
    // The three bytes are the UTF-8 byte order mark; the result must equal the one loaded without
    // it.
    put("\xEF\xBB\xBF" + doc);
    EXPECT_EQ(Config::load(), plain);

    // An id that could never name a unit still loads; acting on that node is what refuses it.
    put("[general]\nversion = \"1\"\n[components]\n[[nodes.instances]]\nid = \"../x\"\nrole = \"rpc\"\n"
        "network = \"dev\"\nenabled = true\nports = {}\nkeys.path = \"/k\"\n");
    EXPECT_EQ(Config::load().nodes.instances.at(0).id, "../x");

    put("[general]\nversion = 1\n[components]\n");
    KarvoError bad = load_error();
    EXPECT_EQ(bad.kind(), KarvoError::Kind::TomlParse);
    EXPECT_EQ(bad.message().rfind("TOML parse error: TOML parse error at line 2, column 11\n", 0), 0u);
}

TEST_F(ConfigHome, SaveCreatesTheDirectoriesAndWritesTheCanonicalDocument) {
    Config c;
    c.general.data_dir = "/srv/node";
    c.save();
    // The data folders are created under HOME although data_dir names another place.
    for (const char* dir : {".karvo", ".ossinet", ".ossinet/keys", ".ossinet/logs"}) {
        EXPECT_TRUE(stdfs::is_directory(home_ / dir)) << dir;
    }
    EXPECT_EQ(slurp(config_file()), c.to_toml());
    EXPECT_EQ(c.data_dir(), "/srv/node");

    // Whatever the former layout, a load and a save rewrite it in the canonical form.
    put("# mine\n[components]\n[general]\nversion='0.1.0'\nunknown = 1\n");
    // The comment, the table order and the unknown key are all lost, because save writes from the
    // loaded value and not from the old text.
    Config::load().save();
    EXPECT_EQ(slurp(config_file()), Config{}.to_toml());
    // A save replaces the file but keeps its mode.
    ASSERT_EQ(chmod(config_file().c_str(), 0640), 0);
    Config{}.save();
    struct stat st {};
    ASSERT_EQ(stat(config_file().c_str(), &st), 0);
    // The mask keeps the permission bits, with setuid, setgid and sticky, and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ConfigHome, SaveStopsAtTheFirstDirectoryItCannotCreate) {
    // A plain file stands where the data directory belongs, so creating that directory fails.
    std::ofstream(home_ / ".ossinet") << "a file";
    try {
        Config{}.save();
        FAIL() << "saved";
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.kind(), KarvoError::Kind::Io);
    }
    EXPECT_TRUE(stdfs::is_directory(home_ / ".karvo"));
    // The directories come before the file: .karvo was already made, but no config.toml was
    // written when save gave up.
    EXPECT_FALSE(stdfs::exists(config_file()));
}

TEST_F(ConfigHome, DataDirDefaultsToPaths) {
    Config c;
    EXPECT_EQ(c.data_dir(), home_ / ".ossinet");
    c.general.data_dir = "~/x";
    // A configured value is returned as written, without expanding the tilde. An empty string
    // counts as set too, so only an absent value falls back to the default path.
    EXPECT_EQ(c.data_dir(), "~/x");
    c.general.data_dir = "";
    EXPECT_EQ(c.data_dir(), "");
}

// Builds a node with just an id and a key path; the other fields keep their defaults.
NodeInstance node(std::string id) {
    NodeInstance n;
    n.id = std::move(id);
    n.keys.path = "/k";
    return n;
}

TEST(ConfigNodes, AddNodeRefusesDuplicatesAndBadIds) {
    Config c;
    c.add_node(node("node-1"));
    // Ids are case-sensitive, so this is a second node and not a duplicate.
    c.add_node(node("Node-1"));
    try {
        c.add_node(node("node-1"));
        FAIL() << "added";
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.message(), "Configuration error: Node with ID 'node-1' already exists");
    }
    ASSERT_EQ(c.nodes.instances.size(), 2u);
    // The pointer leads into the instances vector, so a later insertion may invalidate it; it is
    // compared at once.
    EXPECT_EQ(c.find_node("Node-1"), &c.nodes.instances[1]);

    // Duplicates read from a file stay; a third of the same id is refused.
    c.nodes.instances.push_back(node("dup"));
    c.nodes.instances.push_back(node("dup"));
    EXPECT_THROW(c.add_node(node("dup")), KarvoError);
    EXPECT_THROW(c.add_node(node("../etc")), KarvoError);
    // Neither refused call changed the list: two nodes were added and two pushed.
    EXPECT_EQ(c.nodes.instances.size(), 4u);

    // karvo's own file, unit and folder names, compared exactly, and the names logrotate skips.
    const std::string reserved = "' is reserved (config, backup, ha, lunor, varek, keys, key-backups, backups, logs)";
    const std::string skipped = "): the node's log would never be rotated";
    const std::pair<std::string, std::string> refused[] = {
        {"config", reserved},
        {"backup", reserved},
        {"ha", reserved},
        {"lunor", reserved},
        {"varek", reserved},
        {"keys", reserved},
        {"key-backups", reserved},
        {"backups", reserved},
        {"logs", reserved},
        {"main.bak", "' makes a file name logrotate skips (*.bak" + skipped},
        {"n.swp", "' makes a file name logrotate skips (*.swp" + skipped},
        {"x.dpkg-old", "' makes a file name logrotate skips (*.dpkg-old" + skipped},
        {"a.dpkg-dist", "' makes a file name logrotate skips (*.dpkg-dist" + skipped},
        {"a.rpmsave", "' makes a file name logrotate skips (*.rpmsave" + skipped},
        {"a.ucf-new", "' makes a file name logrotate skips (*.ucf-new" + skipped},
        {"a.cfsaved", "' makes a file name logrotate skips (*.cfsaved" + skipped},
        {"a.disabled", "' makes a file name logrotate skips (*.disabled" + skipped},
        {"a.rhn-cfg-tmp-b", "' makes a file name logrotate skips (*.rhn-cfg-tmp-*" + skipped},
        {"a.rhn-cfg-tmp-", "' makes a file name logrotate skips (*.rhn-cfg-tmp-*" + skipped},
    };
    for (const auto& [id, rest] : refused) {
        try {
            c.add_node(node(id));
            ADD_FAILURE() << id;
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.message(), "Configuration error: Node ID '" + id + rest);
        }
    }
    // Compared exactly and case-sensitively, as logrotate does.
    for (const char* id : {"Config", "backup1", "ha1", "main.BAK", "main.backup", "bak", "a.bak.1", "a.swpx", "logs2"})
        EXPECT_NO_THROW(c.add_node(node(id))) << id;
    // The four nodes from before plus the nine accepted here; the refused ids added nothing.
    EXPECT_EQ(c.nodes.instances.size(), 13u);
}

TEST(ConfigNodes, NodeIdRule) {
    // The accepted edges: a single character, a leading digit, and 64 characters as the longest
    // id.
    for (const std::string& id :
         std::vector<std::string>{"a", "node-1", "N_2.b", "0", std::string(64, 'x'), "a.b-c_d"}) {
        EXPECT_TRUE(is_valid_node_id(id)) << id;
        EXPECT_NO_THROW(validate_node_id(id));
    }
    // The refused edges include 65 characters, a leading punctuation mark and two dots in a row.
    // The id with a NUL is built with an explicit length; without it the string would end at "a",
    // which is a valid id.
    for (const std::string& id :
         std::vector<std::string>{"", std::string(65, 'x'), "-a", ".a", "_a", "a..b", "a/b", "a b", "a\nb",
                                  "ä", "a:b", "a$b", std::string("a\0b", 3)}) {
        EXPECT_FALSE(is_valid_node_id(id)) << id;
    }
    try {
        validate_node_id("../x");
        FAIL();
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.kind(), KarvoError::Kind::Config);
        // The refused id is quoted in the message, so the user can tell which node is meant.
        EXPECT_NE(e.message().find("\"../x\""), std::string::npos) << e.message();
    }
    EXPECT_EQ(service_name("n1"), "karvo-n1");
}

}  // namespace
}  // namespace karvo::config
