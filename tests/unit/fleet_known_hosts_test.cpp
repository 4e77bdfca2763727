// The host-key check over known-hosts files: which lines serve which host and port, hashed names,
// negation, markers, and the files that cannot be read; one reading that answers many hosts, from
// many threads, as each would be answered alone. Keys and hashed lines come from ssh-keygen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "fleet/deadline.hpp"
#include "fleet/known_hosts.hpp"
#include "scratch_dir.hpp"

namespace karvo::fleet {
namespace {

namespace stdfs = std::filesystem;
using Clock = StopClock::Clock;

// ssh-keygen -t ed25519 (twice) and -t ecdsa.
const std::string KEY_A = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHf23SUWOwCwlU00gyB6O0aOZeMuRzcZv7mupZonvR3e";
const std::string KEY_B = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAILSb44Q4/w8+xu83mmXNwSASXyk2s+Mfv6VRtvr/U0hq";
const std::string KEY_C =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBDtJmvEJHOHEJH5r7i6Rzk+4M9jZYJENJ/"
    "4cwL61fwsePFJk8sxVnKIykZRPAeSxrmgojtdslMOX5Ykrw0JA2vM=";
// ssh-keygen -H over "node-1.example.org KEY_A" and "[10.0.0.5]:2222 KEY_A".
const std::string HASHED_NODE_1 = "|1|QlcMBWhEguqeMT0iBWhWxH6OBAc=|+PDBu6pLMs3ezIUsoQtvf7nKBDo=";
const std::string HASHED_10_0_0_5_2222 = "|1|cCPFt8UwZJyD/v8P8uG+URfgzhw=|sREVK0yFaeOxAjmvw6+0yMzQttM=";

// HMAC-SHA1 by Python's hmac, of "node-1.example.org" under a salt of 100 bytes (0, 1, ... 99), and
// of "[10.0.0.5]:2222" under one of 64.
const std::string HASHED_LONG_SALT =
    "|1|AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZ"
    "WltcXV5fYGFiYw==|/2x/wk4Js05KkhRBTe9tS1TzDjo=";
const std::string HASHED_BLOCK_SALT =
    "|1|AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==|vYmdceVOJ0SXsbwzyUNPm5Z/eyU=";

// Python's hmac over "[node-1]:2222" and "node-1" with the salt 07 07 ... 07.
const std::string HASHED_NODE_1_2222 = "|1|BwcHBwcHBwcHBwcHBwcHBwcHBwc=|AF6cIrsuOvcCbycKznqODD6B8ak=";
const std::string HASHED_NODE_1_22 = "|1|BwcHBwcHBwcHBwcHBwcHBwcHBwc=|S/5/qsd7QHV+boGgVR+cFYviCQU=";

HostKey host_key(const std::string& line) { return HostKey{*base64_decode(line.substr(line.find(' ') + 1), Base64Padding::Optional)}; }

class KnownHostsFile : public test_support::ScratchFolderTest {
protected:
    void SetUp() override {
        ScratchFolderTest::SetUp();
        file_ = dir_ / "known_hosts";
    }
    void put(const std::string& content) const { std::ofstream(file_, std::ios::binary) << content; }
    std::optional<std::string> check(const std::string& host, std::uint16_t port,
                                     const std::string& key) const {
        return KnownHosts(file_).verify(host, port, host_key(key));
    }
    std::string not_known(const std::string& name) const {
        return name + " is not in the known-hosts file " + file_.string();
    }
    std::string mismatch(const std::string& name) const {
        return "host key for " + name + " does not match the known-hosts file " + file_.string();
    }
    std::string revoked(const std::string& name) const {
        return "host key for " + name + " is revoked in " + file_.string();
    }

    stdfs::path file_;
};

TEST_F(KnownHostsFile, Table) {
    struct Case {
        const char* label;
        std::string file;
        std::string host;
        std::uint16_t port;
        const std::string& key;
        std::optional<std::string> want;  // nullopt: accepted
    };
    const std::vector<Case> cases = {
        {"plain", "node-1 " + KEY_A + "\n", "node-1", 22, KEY_A, std::nullopt},
        {"comment and blank lines, CRLF, comment after the key",
         "# fleet\n\n   \nnode-1 " + KEY_A + " op@desk\r\n", "node-1", 22, KEY_A, std::nullopt},
        {"comma list", "other,node-1,10.0.0.5 " + KEY_A + "\n", "10.0.0.5", 22, KEY_A, std::nullopt},
        {"bracketed port", "[node-1]:2222 " + KEY_A + "\n", "node-1", 2222, KEY_A, std::nullopt},
        {"a port-22 entry does not serve another port", "node-1 " + KEY_A + "\n", "node-1", 2222, KEY_A,
         not_known("[node-1]:2222")},
        {"a bracketed entry does not serve port 22", "[node-1]:2222 " + KEY_A + "\n", "node-1", 22, KEY_A,
         not_known("node-1")},
        {"another port", "[node-1]:2222 " + KEY_A + "\n", "node-1", 2200, KEY_A, not_known("[node-1]:2200")},
        {"hashed", HASHED_NODE_1 + " " + KEY_A + "\n", "node-1.example.org", 22, KEY_A, std::nullopt},
        {"hashed with port", HASHED_10_0_0_5_2222 + " " + KEY_A + "\n", "10.0.0.5", 2222, KEY_A,
         std::nullopt},
        {"hashed with a salt longer than SHA-1's block", HASHED_LONG_SALT + " " + KEY_A + "\n",
         "node-1.example.org", 22, KEY_A, std::nullopt},
        {"hashed with a salt of a whole block", HASHED_BLOCK_SALT + " " + KEY_A + "\n", "10.0.0.5", 2222, KEY_A,
         std::nullopt},
        {"hashed with an empty salt", "|1||F9hTfjjI/7yxSreiYgygkQO+hlg= " + KEY_A + "\n", "node-1.example.org", 22,
         KEY_A, std::nullopt},
        {"a hashed digest that is not SHA-1's matches nothing",
         "|1|QlcMBWhEguqeMT0iBWhWxH6OBAc=|+PDBu6pLMs3ezIUsoQtvf7nKBA== " + KEY_A + "\n", "node-1.example.org", 22,
         KEY_A, not_known("node-1.example.org")},
        {"a hashed name with a list after it matches nothing", HASHED_NODE_1 + ",node-1.example.org " + KEY_A + "\n",
         "node-1.example.org", 22, KEY_A, not_known("node-1.example.org")},
        {"hashed, other host", HASHED_NODE_1 + " " + KEY_A + "\n", "node-2.example.org", 22, KEY_A,
         not_known("node-2.example.org")},
        {"hashed, changed key", HASHED_NODE_1 + " " + KEY_A + "\n", "node-1.example.org", 22, KEY_B,
         mismatch("node-1.example.org")},
        {"wildcards", "*.example.org,10.0.0.? " + KEY_A + "\n", "node-7.example.org", 22, KEY_A,
         std::nullopt},
        {"? is one character", "10.0.0.? " + KEY_A + "\n", "10.0.0.15", 22, KEY_A, not_known("10.0.0.15")},
        {"wildcard over a bracketed name", "[10.0.0.*]:* " + KEY_A + "\n", "10.0.0.9", 2222, KEY_A,
         std::nullopt},
        {"! excludes the host", "*.example.org,!bad.example.org " + KEY_A + "\n", "bad.example.org", 22,
         KEY_A, not_known("bad.example.org")},
        {"! alone matches nothing", "!bad.example.org " + KEY_A + "\n", "good.example.org", 22, KEY_A,
         not_known("good.example.org")},
        {"upper-case host", "node-1 " + KEY_A + "\n", "NODE-1", 22, KEY_A, std::nullopt},
        {"upper-case entry", "Node-1.Example.ORG " + KEY_A + "\n", "node-1.example.org", 22, KEY_A,
         std::nullopt},
        {"hashed names are of the lower-case host", HASHED_NODE_1 + " " + KEY_A + "\n", "Node-1.Example.org",
         22, KEY_A, std::nullopt},
        {"changed key", "node-1 " + KEY_A + "\n", "node-1", 22, KEY_B, mismatch("node-1")},
        {"a key of another type", "node-1 " + KEY_A + "\n", "node-1", 22, KEY_C, mismatch("node-1")},
        {"one of several lines holds the key", "node-1 " + KEY_B + "\nnode-1 " + KEY_C + "\n", "node-1", 22,
         KEY_C, std::nullopt},
        {"the type must go with the blob", "node-1 ssh-rsa " + KEY_A.substr(12) + "\n", "node-1", 22, KEY_A,
         mismatch("node-1")},
        {"revoked, whatever other lines say", "node-1 " + KEY_A + "\n@revoked node-1 " + KEY_A + "\n",
         "node-1", 22, KEY_A, revoked("node-1")},
        {"revoked with a pattern", "@revoked * " + KEY_A + "\nnode-1 " + KEY_A + "\n", "node-1", 2222, KEY_A,
         revoked("[node-1]:2222")},
        {"another key revoked", "node-1 " + KEY_A + "\n@revoked node-1 " + KEY_B + "\n", "node-1", 22, KEY_A,
         std::nullopt},
        {"a CA line is no host entry", "@cert-authority node-1 " + KEY_A + "\n", "node-1", 22, KEY_A,
         not_known("node-1")},
        {"an unknown marker is skipped", "@future node-1 " + KEY_A + "\n", "node-1", 22, KEY_A,
         not_known("node-1")},
        {"broken lines are skipped", "node-1\nnode-1 ssh-ed25519 !!notbase64!!\nnode-1 " + KEY_A + "\n",
         "node-1", 22, KEY_A, std::nullopt},
        {"IPv6 on port 22", "::1 " + KEY_A + "\n", "::1", 22, KEY_A, std::nullopt},
        {"IPv6 bracketed", "[::1]:2222 " + KEY_A + "\n", "::1", 2222, KEY_A, std::nullopt},
        {"empty file", "", "node-1", 22, KEY_A, not_known("node-1")},
    };
    for (const auto& c : cases) {
        put(c.file);
        EXPECT_EQ(check(c.host, c.port, c.key), c.want) << c.label;
    }
}

TEST_F(KnownHostsFile, FilesThatCannotBeRead) {
    // No file, or a path through a file: no entries, so the host is unknown.
    EXPECT_EQ(check("node-1", 22, KEY_A), not_known("node-1"));
    put("x");
    EXPECT_EQ(KnownHosts(file_ / "known_hosts").verify("node-1", 22, host_key(KEY_A)),
              "node-1 is not in the known-hosts file " + (file_ / "known_hosts").string());
    // Anything else refuses every host with its own message.
    stdfs::remove(file_);
    stdfs::create_directory(file_);
    EXPECT_EQ(check("node-1", 22, KEY_A),
              "cannot read the known-hosts file " + file_.string() + ": Is a directory (os error 21)");
}

// A run asks one reading about every node, from a thread per node, several times each: every
// answer is the one a reading of its own would give, whichever host was asked before.
TEST_F(KnownHostsFile, OneReadingAnswersEachHostAsAReadingOfItsOwn) {
    const std::string text = "# fleet\n" + HASHED_NODE_1_22 + " " + KEY_A + "\n" + HASHED_NODE_1_2222 + " " + KEY_B +
                             "\n" + "@revoked " + HASHED_NODE_1_2222 + " " + KEY_C + "\n" + "[node-1]:2222 " + KEY_C +
                             "\nnode-2,NODE-3 " + KEY_B + "\n*.example.org,!bad.example.org " + KEY_A + "\n" +
                             "@cert-authority node-4 " + KEY_A + "\nnode-4 " + KEY_C + "\n";
    struct Question {
        std::string host;
        std::uint16_t port;
        const std::string& key;
    };
    std::vector<Question> questions;
    for (const char* host : {"node-1", "NODE-1", "node-2", "node-3", "node-4", "a.example.org", "bad.example.org",
                             "node-5"})
        for (std::uint16_t port : {22, 2222})
            for (const std::string* key : {&KEY_A, &KEY_B, &KEY_C}) questions.push_back({host, port, *key});
    std::vector<std::optional<std::string>> alone;
    std::vector<std::vector<std::string>> alone_types;
    for (const Question& q : questions) {
        alone.push_back(KnownHosts(text, file_).verify(q.host, q.port, host_key(q.key)));
        alone_types.push_back(KnownHosts(text, file_).recorded_key_types(q.host, q.port));
    }
    // The answers differ from host to host: a reading that mixed hosts up would show it.
    EXPECT_EQ(alone[0], std::nullopt);  // node-1:22, KEY_A
    EXPECT_EQ(alone[3], mismatch("[node-1]:2222"));
    EXPECT_EQ(alone[5], revoked("[node-1]:2222"));
    EXPECT_EQ(alone[4], std::nullopt);  // [node-1]:2222, KEY_B
    EXPECT_EQ(alone_types[3], (std::vector<std::string>{"ssh-ed25519", "ecdsa-sha2-nistp256"}));

    const KnownHosts shared(text, file_);
    constexpr std::size_t THREADS = 8, ROUNDS = 3;
    std::vector<std::vector<std::optional<std::string>>> got(THREADS);
    std::vector<std::vector<std::vector<std::string>>> got_types(THREADS);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            // Each thread its own order, so that every host is the first asked somewhere.
            for (std::size_t round = 0; round < ROUNDS; ++round)
                for (std::size_t i = 0; i < questions.size(); ++i) {
                    const Question& q = questions[(i + t * 5) % questions.size()];
                    got[t].push_back(shared.verify(q.host, q.port, host_key(q.key)));
                    got_types[t].push_back(shared.recorded_key_types(q.host, q.port));
                }
        });
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < THREADS; ++t) {
        SCOPED_TRACE(t);
        for (std::size_t n = 0; n < got[t].size(); ++n) {
            const std::size_t i = (n % questions.size() + t * 5) % questions.size();
            EXPECT_EQ(got[t][n], alone[i]) << questions[i].host << ":" << questions[i].port;
            EXPECT_EQ(got_types[t][n], alone_types[i]) << questions[i].host << ":" << questions[i].port;
        }
    }
}

// A run reads the file when its first session asks, and never again: a run that contacts no node
// reads nothing, and what changes later belongs to the next run.
TEST_F(KnownHostsFile, ReadAtTheFirstQuestionAndNeverAgain) {
    const KnownHosts run(file_);
    put("node-1 " + KEY_A + "\n");
    EXPECT_EQ(run.verify("node-1", 22, host_key(KEY_A)), std::nullopt);
    put("node-1 " + KEY_B + "\nnode-2 " + KEY_A + "\n");
    EXPECT_EQ(run.verify("node-1", 22, host_key(KEY_A)), std::nullopt);
    EXPECT_EQ(run.verify("node-2", 22, host_key(KEY_A)), not_known("node-2"));
    stdfs::remove(file_);
    EXPECT_EQ(run.recorded_key_types("node-1", 22), std::vector<std::string>{"ssh-ed25519"});
    EXPECT_EQ(run.refusal(), std::nullopt);
}

// The index and the look-ups of a run, where memory runs out (an injected std::bad_alloc, a digest
// libcrypto cannot make): every host is refused with one text, from any number of threads at once,
// and never accepted on a part of the file (its @revoked line left out); the same file indexes
// and answers as usual without the fault.
TEST_F(KnownHostsFile, WhereMemoryRunsOutEveryHostIsRefused) {
    // A revoked key that a plain line accepts, among many hashed lines of other hosts.
    std::string text = "node-1 " + KEY_A + "\n@revoked " + HASHED_NODE_1_22 + " " + KEY_A + "\n";
    for (int i = 0; i < 3000; ++i) text += HASHED_NODE_1_2222 + " " + KEY_B + "\n";
    text += "node-2 " + KEY_B + "\n";
    const std::string short_of_memory =
        "cannot read the known-hosts file " + file_.string() + ": not enough memory";
    struct Case {
        const char* label;
        KnownHostsFaults faults;
        // The answer for node-2 once the fault is gone: a failed look-up is its host's alone.
        std::optional<std::string> node_2;
    };
    const Case cases[] = {
        {"the revoked line's salt gets no HMAC state", {1, false, std::nullopt}, short_of_memory},
        {"a hashed line far into the file gets none", {2500, false, std::nullopt}, short_of_memory},
        {"memory runs out halfway through", {std::nullopt, false, 1500}, short_of_memory},
        {"a look-up gets no digest context", {std::nullopt, true, std::nullopt}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const KnownHosts run(text, file_);
        std::vector<std::optional<std::string>> seen(8);
        std::vector<std::vector<std::string>> types(8);
        set_known_hosts_faults_for_tests(c.faults);
        {
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t < seen.size(); ++t)
                threads.emplace_back([&, t] {
                    seen[t] = run.verify("node-1", 22, host_key(KEY_A));
                    types[t] = run.recorded_key_types("node-1", 22);
                });
            for (auto& th : threads) th.join();
        }
        for (std::size_t t = 0; t < seen.size(); ++t) {
            EXPECT_EQ(seen[t], short_of_memory) << t;
            EXPECT_EQ(types[t], std::vector<std::string>{}) << t;
        }
        EXPECT_EQ(run.look_up("node-1", 22, 30), short_of_memory);
        // A run keeps its one reading: the fault gone, what the reading met stands.
        set_known_hosts_faults_for_tests({});
        EXPECT_EQ(run.verify("node-1", 22, host_key(KEY_A)), short_of_memory);
        EXPECT_EQ(run.verify("node-2", 22, host_key(KEY_B)), c.node_2);

        const KnownHosts again(text, file_);
        EXPECT_EQ(again.verify("node-1", 22, host_key(KEY_A)), revoked("node-1"));
        EXPECT_EQ(again.verify("node-2", 22, host_key(KEY_B)), std::nullopt);
        EXPECT_EQ(again.refusal(), std::nullopt);
    }
    // A look-up needs no digest where the file has no hashed line.
    set_known_hosts_faults_for_tests({std::nullopt, true, std::nullopt});
    EXPECT_EQ(KnownHosts("node-1 " + KEY_A + "\n", file_).verify("node-1", 22, host_key(KEY_A)),
              std::nullopt);
    set_known_hosts_faults_for_tests({});
}

// Time as the test sets it, moving on by `tick` at every reading; the process is never continued.
class SetClock final : public StopClock {
public:
    Clock::time_point now() const override {
        const Clock::time_point seen = now_;
        now_ += tick;
        return seen;
    }
    std::uint64_t resumes() const override { return 0; }

    void pass(Clock::duration d) { now_ += d; }
    Clock::duration tick{};

private:
    mutable Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1000);
};

// The index is made within the limit of the session that asks first, and each host's look-up
// within the limit of its own first session: past it the question is refused, never waited for.
// A question that comes late (a second batch of a rolling update) has a limit of its own.
TEST_F(KnownHostsFile, EachReadingIsMadeWithinTheLimitOfItsFirstQuestion) {
    using namespace std::chrono_literals;
    std::string text = "node-1 " + KEY_A + "\nnode-2 " + KEY_B + "\n";
    for (int i = 0; i < 5000; ++i) text += HASHED_NODE_1_2222 + " " + KEY_B + "\n";
    const std::string late = "cannot read the known-hosts file " + file_.string() + ": not read within 30 s";
    struct Case {
        const char* label;
        Clock::duration index_tick;    // at every reading of the clock while node-1 is asked about
        Clock::duration between;       // before node-2 is asked about
        Clock::duration look_up_tick;  // at every reading while it is
        std::uint64_t limit_secs;
        std::optional<std::string> node_1, node_2;
    };
    const Case cases[] = {
        {"the index takes longer than the limit: every host is refused", 10s, 0s, 0s, 30, late, late},
        {"a limit the index stays within", 10s, 0s, 0s, 3600, std::nullopt, std::nullopt},
        {"a look-up that takes longer is its host's alone", 0s, 0s, 10s, 30, std::nullopt, late},
        {"a question long after the others", 0s, 1000h, 0s, 30, std::nullopt, std::nullopt},
        {"no limit", 10s, 0s, 10s, std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetClock clock;
        const KnownHosts run(text, file_, clock);
        clock.pass(1000h);  // from the reading's making to the first question
        clock.tick = c.index_tick;
        EXPECT_EQ(run.look_up("node-1", 22, c.limit_secs), c.node_1);
        clock.tick = 0s;
        clock.pass(c.between);
        clock.tick = c.look_up_tick;
        EXPECT_EQ(run.look_up("node-2", 22, c.limit_secs), c.node_2);
        clock.tick = 0s;
        EXPECT_EQ(run.verify("node-1", 22, host_key(KEY_A)), c.node_1);
        EXPECT_EQ(run.verify("node-2", 22, host_key(KEY_B)), c.node_2);
    }
}

TEST(KnownHostsName, LowerCaseAndBrackets) {
    EXPECT_EQ(known_hosts_name("Node-1", 22), "node-1");
    EXPECT_EQ(known_hosts_name("Node-1", 2222), "[node-1]:2222");
    EXPECT_EQ(known_hosts_name("::1", 0), "[::1]:0");
}

TEST(KnownHostsPattern, Wildcards) {
    EXPECT_TRUE(match_host_pattern("abc", "abc"));
    EXPECT_TRUE(match_host_pattern("abc", "a*"));
    EXPECT_TRUE(match_host_pattern("abc", "*c"));
    EXPECT_TRUE(match_host_pattern("abc", "a?c"));
    EXPECT_TRUE(match_host_pattern("", "*"));
    EXPECT_TRUE(match_host_pattern("aXbXc", "a*b*c"));
    EXPECT_TRUE(match_host_pattern("abcbd", "a*bd"));
    EXPECT_FALSE(match_host_pattern("abc", "ab"));
    EXPECT_FALSE(match_host_pattern("ab", "abc"));
    EXPECT_FALSE(match_host_pattern("abc", "a?"));
    EXPECT_FALSE(match_host_pattern("", "?"));
}

// The key types the lines record for a host: what the client asks the server for first.
TEST(KnownHostsAlgorithms, TheRecordedTypesFirst) {
    const std::string rsa = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7";
    const std::string defaults =
        "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,sk-ssh-ed25519@openssh.com,"
        "sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256";
    const std::string rsa_first =
        "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
        "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com";
    struct Case {
        const char* label;
        std::string file;
        std::uint16_t port;
        std::vector<std::string> types;
        std::string algorithms;
    };
    const Case cases[] = {
        {"no entry", "other " + KEY_A + "\n", 22, {}, defaults},
        {"one RSA line, with tabs and a long comment", "node-1\t" + rsa + "\t" + std::string(9000, 'c') + "\n", 22,
         {"ssh-rsa"}, rsa_first},
        {"after a long line of another host", "other " + KEY_A + " " + std::string(8300, 'c') + "\nnode-1 " + rsa + "\n",
         22, {"ssh-rsa"}, rsa_first},
        {"ECDSA and ed25519, in the default order whatever the file's",
         "[node-1]:2222 " + KEY_C + "\n[node-1]:2222 " + KEY_A + "\n[node-1]:2222 " + KEY_B + "\n", 2222,
         {"ecdsa-sha2-nistp256", "ssh-ed25519"},
         "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,sk-ssh-ed25519@openssh.com,"
         "sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256"},
        {"marked lines record nothing", "@revoked node-1 " + rsa + "\n@cert-authority node-1 " + KEY_C + "\n", 22, {},
         defaults},
        {"a type libssh does not offer", "node-1 ssh-dss AAAAB3NzaC1kc3M=\n", 22, {"ssh-dss"}, defaults},
        {"a pattern, a hashed name and a plain one, in the file's order",
         "[node-*]:2222 " + rsa + "\n" + HASHED_NODE_1_2222 + " " + KEY_C + "\n[node-1]:2222 " + KEY_A + "\n", 2222,
         {"ssh-rsa", "ecdsa-sha2-nistp256", "ssh-ed25519"},
         "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
         "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto types = KnownHosts(c.file, "known_hosts").recorded_key_types("node-1", c.port);
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(host_key_algorithms(types), c.algorithms);
    }
}

TEST(HostKeyType, FromTheBlob) {
    EXPECT_EQ(host_key(KEY_A).type(), "ssh-ed25519");
    EXPECT_EQ(host_key(KEY_C).type(), "ecdsa-sha2-nistp256");
    EXPECT_EQ(HostKey{std::string("\0\0\0\x09short", 9)}.type(), "");
    EXPECT_EQ(HostKey{"ab"}.type(), "");
}

}  // namespace
}  // namespace karvo::fleet
