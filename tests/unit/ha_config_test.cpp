// ha.toml: the defaults and default paths, tilde expansion, and the canonical writer byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/bounded_read.hpp"
#include "base/env.hpp"
#include "ha/config.hpp"
#include "ha_support.hpp"

namespace karvo::ha {
namespace {

using HaConfigTest = testing::Scratch;

// Fixes the order in which the default locations are chosen: an absolute XDG_CONFIG_HOME wins, and
// without one the path falls back to .config under HOME. The ssh key follows HOME in either case.
TEST_F(HaConfigTest, DefaultPathsFollowTheEnvironment) {
    setenv("HOME", "/home/op", 1);
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(default_ha_config_path(), "/home/op/.config/karvo/ha.toml");
    EXPECT_EQ(default_ssh_key(), "/home/op/.ssh/id_ed25519");
    setenv("XDG_CONFIG_HOME", "/srv/conf", 1);
    EXPECT_EQ(default_ha_config_path(), "/srv/conf/karvo/ha.toml");
    // A relative XDG_CONFIG_HOME is ignored as if unset, so the result does not depend on the
    // working directory.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(default_ha_config_path(), "/home/op/.config/karvo/ha.toml");

    // The tilde is replaced just when it is the whole text or is followed by a slash. Forms such
    // as ~op, ~~ or a tilde in the middle of a path pass through unchanged.
    const std::vector<std::pair<std::string, std::string>> tilde = {
        {"", ""},
        {"~", "/home/op"},
        {"~/", "/home/op/"},
        {"~/.ssh/id", "/home/op/.ssh/id"},
        {"~op/.ssh/id", "~op/.ssh/id"},
        {"~~", "~~"},
        {"/a/~/b", "/a/~/b"},
        {"key", "key"},
    };
    for (const auto& [in, out] : tilde) EXPECT_EQ(expand_tilde(in), out) << in;
    setenv("HOME", "/home/op/", 1);
    EXPECT_EQ(expand_tilde("~/x"), "/home/op//x");  // nothing removed at the seam
    setenv("HOME", "/home/\xFF", 1);
    EXPECT_EQ(expand_tilde("~/x"), "~/x");  // a home that is not UTF-8 is not used
}

// A user without a password entry and without HOME has no home directory at all.
TEST_F(HaConfigTest, NoHomeDirectoryAnywhere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a uid without a password entry";
    // The uid change and the cleared environment happen in a child, because a process that gives
    // up all three root uids cannot take them back and later tests would run without root.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Cleared first, since an absolute XDG_CONFIG_HOME would decide the config path before the
        // missing home came into play.
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("HOME");
        // Exit code 10 stands apart from the check results, which can add up to 4 at most.
        if (::setresuid(54321, 54321, 54321) != 0) ::_exit(10);
        // Each comparison adds 0 or 1, as != binds tighter than +=. The sum becomes the exit
        // status, because a gtest failure recorded in the child would not reach the parent.
        int failures = 0;
        failures += expand_tilde("~/.ssh/id") != "~/.ssh/id";
        // Without a home the tilde stays as written, while the two default paths fall back to
        // fixed places under /root and /etc.
        failures += default_ssh_key() != "/root/.ssh/id_ed25519";
        failures += default_ha_config_path() != "/etc/karvo/ha.toml";
        setenv("HOME", "", 1);  // empty counts as unset
        failures += expand_tilde("~") != "~";
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning just for a normal exit, so a child killed by a signal has to be
    // ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The smallest config the writer tests start from; what is not set here keeps its default. HOME is
// set before the config is made, because the default ssh_key values in DEFAULT_DOC derive from it.
HaConfig init_like() {
    setenv("HOME", "/home/op", 1);
    HaConfig c;
    c.pair = {"v1-ha-pair", HaRole::Slave, "v1"};
    c.master.host = "10.0.0.1";
    c.slave.host = "10.0.0.2";
    return c;
}

// The exact bytes expected for init_like(). Unset optional values (the two failover scripts and
// auth_pass) have no line at all, and the sync paths keep {node_id} and ~ unexpanded, whereas
// ssh_key is written with the home already filled in.
const std::string DEFAULT_DOC =
    "[pair]\n"
    "name = \"v1-ha-pair\"\n"
    "role = \"slave\"\n"
    "node_id = \"v1\"\n"
    "\n"
    "[master]\n"
    "host = \"10.0.0.1\"\n"
    "ssh_port = 22\n"
    "ssh_user = \"karvo\"\n"
    "ssh_key = \"/home/op/.ssh/id_ed25519\"\n"
    "\n"
    "[slave]\n"
    "host = \"10.0.0.2\"\n"
    "ssh_port = 22\n"
    "ssh_user = \"karvo\"\n"
    "ssh_key = \"/home/op/.ssh/id_ed25519\"\n"
    "\n"
    "[heartbeat]\n"
    "interval_ms = 1000\n"
    "timeout_ms = 5000\n"
    "port = 9200\n"
    "\n"
    "[sync]\n"
    "enabled = true\n"
    "interval_secs = 60\n"
    "paths = [\n"
    "    \"/var/lib/karvo/{node_id}/ledger\",\n"
    "    \"/var/lib/karvo/{node_id}/keys\",\n"
    "    \"~/.karvo/config.toml\",\n"
    "]\n"
    "method = \"rsync\"\n"
    "\n"
    "[failover]\n"
    "mode = \"automatic\"\n"
    "confirmation_checks = 3\n"
    "\n"
    "[vip]\n"
    "enabled = false\n"
    "method = \"keepalived\"\n"
    "address = \"0.0.0.0\"\n"
    "interface = \"eth0\"\n"
    "netmask = \"24\"\n";

TEST_F(HaConfigTest, WriterDefaults) { EXPECT_EQ(init_like().to_toml(), DEFAULT_DOC); }

// The sync, failover and vip tables of documents that differ from the defaults.
TEST_F(HaConfigTest, WriterForms) {
    // Cuts the document at the sync table, so the expected text below need not repeat the tables
    // already covered by DEFAULT_DOC.
    const auto tail = [](const std::string& doc) { return doc.substr(doc.find("[sync]")); };

    HaConfig c = init_like();
    c.sync.paths = {};
    // Holds both kinds of quote, which makes the writer choose a triple-quoted string. The value
    // ends in a quote itself, so four stand in a row at the end: one of the value and three that
    // close it.
    c.sync.method = SyncMethod::custom_command("rsync -a 'x' \"y\"");
    c.failover.mode = FailoverMode::Manual;
    c.failover.pre_failover_script = "/opt/pre.sh";
    c.failover.post_failover_script = "echo done";
    c.vip = {true, VipMethod::CloudApi, *IpAddress::parse("2001:db8::0:10"), "bond0", "64", "pw"};
    // A custom method becomes a section of its own, placed after the other sync keys, since a key
    // written below that header would belong to it. The address given as 2001:db8::0:10 comes out
    // shortened to 2001:db8::10.
    EXPECT_EQ(tail(c.to_toml()),
              "[sync]\n"
              "enabled = true\n"
              "interval_secs = 60\n"
              "paths = []\n"
              "\n"
              "[sync.method]\n"
              "custom = \"\"\"rsync -a 'x' \"y\"\"\"\"\n"
              "\n"
              "[failover]\n"
              "mode = \"manual\"\n"
              "confirmation_checks = 3\n"
              "pre_failover_script = \"/opt/pre.sh\"\n"
              "post_failover_script = \"echo done\"\n"
              "\n"
              "[vip]\n"
              "enabled = true\n"
              "method = \"cloudapi\"\n"
              "address = \"2001:db8::10\"\n"
              "interface = \"bond0\"\n"
              "netmask = \"64\"\n"
              "auth_pass = \"pw\"\n");

    // A single path stays on one line, where the three defaults are spread one to a line. Back on
    // rsync, the method is a plain key again and [failover] follows it directly.
    c.sync.paths = {"/only"};
    c.sync.method = SyncMethod::rsync();
    c.vip.method = VipMethod::Manual;
    const std::string doc = c.to_toml();
    EXPECT_NE(doc.find("paths = [\"/only\"]\nmethod = \"rsync\"\n\n[failover]"), std::string::npos) << doc;
    EXPECT_NE(doc.find("method = \"manual\"\naddress"), std::string::npos) << doc;
}

TEST_F(HaConfigTest, KeyThatIsNotUtf8CannotBeWritten) {
    HaConfig c = init_like();
    c.slave.ssh_key = "/home/\xFF/key";
    try {
        (void)c.to_toml();
        FAIL() << "written";
    } catch (const HaError& e) {
        EXPECT_EQ(e.message(),
                  "Configuration error: Failed to serialize config: path contains invalid UTF-8 characters");
    }
    // The bad key is replaced first, so the second throw can come from the name alone. \xC3 opens
    // a two-byte UTF-8 sequence whose second byte is absent.
    c.slave.ssh_key = "/k";
    c.pair.name = "\xC3";
    EXPECT_THROW((void)c.to_toml(), HaError);
}

TEST_F(HaConfigTest, SaveIsPrivateAndNeedsItsFolder) {
    const auto path = dir() / "ha.toml";
    // The file exists beforehand with mode 0644, so the 0600 found later shows that save also
    // tightens a file that was already there.
    write(path, "old");
    ::chmod(path.c_str(), 0644);
    init_like().save(path);
    EXPECT_EQ(read(path), DEFAULT_DOC);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, which
    // st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    try {
        // The parent folder is not created on demand: the save fails with an Io error, unlike a
        // failed load, which is reported as a configuration error.
        init_like().save(dir() / "missing" / "ha.toml");
        FAIL() << "saved";
    } catch (const HaError& e) {
        EXPECT_EQ(e.kind(), HaError::Kind::Io);
        EXPECT_EQ(e.message(), "IO error: No such file or directory (os error 2)");
    }
}

// A document past what load reads back is not written, by init's save nor by heartbeat's rewrite.
TEST_F(HaConfigTest, NothingIsSavedThatCannotBeLoaded) {
    const auto path = dir() / "ha.toml";
    HaConfig c = init_like();
    // The path alone is as long as the limit, so the keys and quotes around it are enough to push
    // the document over.
    c.sync.paths = {std::string(MAX_CONFIG_FILE_BYTES, 'a')};
    for (const bool rewrite : {false, true}) {
        SCOPED_TRACE(rewrite ? "rewrite" : "save");
        // Written anew in each pass, so the second does not rely on what the first left behind.
        write(path, "old");
        try {
            rewrite ? c.rewrite(path) : c.save(path);
            FAIL() << "saved";
        } catch (const HaError& e) {
            EXPECT_EQ(e.message(),
                      "IO error: file would be larger than 4194304 bytes, the limit for a configuration file");
        }
        // The refusal must leave the earlier file whole, so the size has to be checked before the
        // old content is touched.
        EXPECT_EQ(read(path), "old");
    }
}

TEST_F(HaConfigTest, LoadFailuresAreConfigErrors) {
    try {
        HaConfig::load(dir() / "absent.toml");
        FAIL() << "loaded";
    } catch (const HaError& e) {
        EXPECT_EQ(e.message(),
                  "Configuration error: Failed to read config file: No such file or directory (os error 2)");
    }
    // The document also lacks most tables, yet the encoding is what gets reported: the bytes are
    // checked before any parsing.
    write(dir() / "bytes.toml", "[pair]\nname = \"\xFF\"\n");
    try {
        HaConfig::load(dir() / "bytes.toml");
        FAIL() << "loaded";
    } catch (const HaError& e) {
        EXPECT_EQ(e.message(),
                  "Configuration error: Failed to read config file: stream did not contain valid UTF-8");
    }
}

// The argument is this host's own role and the result is the other node: a master gets the slave's
// entry, 10.0.0.2. The role stored in the config is slave throughout and does not affect the
// choice.
TEST_F(HaConfigTest, PeerIsChosenByRole) {
    const HaConfig c = init_like();
    EXPECT_EQ(c.peer_of(HaRole::Master).host, "10.0.0.2");
    EXPECT_EQ(c.peer_of(HaRole::Slave).host, "10.0.0.1");
}

}  // namespace
}  // namespace karvo::ha
