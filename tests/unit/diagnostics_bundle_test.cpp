#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/archive.hpp"
#include "base/bounded_read.hpp"
#include "base/cleanup.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/toml_doc.hpp"
#include "base/unique_fd.hpp"
#include "child_answer.hpp"
#include "diagnostics/bundle.hpp"
#include "diagnostics/redaction.hpp"
#include "scratch.hpp"
#include "thread_starts.hpp"

namespace karvo::diagnostics {
namespace {

namespace fs = std::filesystem;

struct RedactCase {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(BundleRedaction, LineRuleAndParsedSecrets) {
    const RedactCase cases[] = {
        {"a password in any case keeps what stands before the first =", "  DB_Password =\"a=b\" # x",
         "  DB_Password = [REDACTED]"},
        {"a table header naming keys", "[keys]", "[REDACTED LINE]"},
        {"an ordinary setting", "enabled = true", "enabled = true"},
        {"a comment naming a token", "# the token goes here", "[REDACTED LINE]"},
        {"the Kelvin sign lowers to k",
         "\"\xE2\x84\xAA"
         "ey_file\" = \"/k\"",
         "\"\xE2\x84\xAA"
         "ey_file\" = [REDACTED]"},
        {"CRLF line ends and a final newline", "a = 1\r\nsecret = 2\r\n", "a = 1\nsecret = [REDACTED]"},
        {"a lone CR does not end a line", "# a\rb\nc = 1 = 2", "# a\rb\nc = [REDACTED]"},
        {"an empty file", "", ""},
        {"a multi-line basic string",
         "api_token = \"\"\"first\nsecond \\\"\"\" still\nthird\"\"\"\nafter = 1",
         "api_token = [REDACTED]\n[REDACTED LINE]\n[REDACTED LINE]\nafter = 1"},
        {"a multi-line literal string", "secret = '''\nline ''\n'''\nafter = 1",
         "secret = [REDACTED]\n[REDACTED LINE]\n[REDACTED LINE]\nafter = 1"},
        {"an array over lines, brackets in its strings", "tokens = [\n  \"a]\",\n  'b[',\n]\nafter = 1",
         "tokens = [REDACTED]\n[REDACTED LINE]\n[REDACTED LINE]\n[REDACTED LINE]\nafter = 1"},
        {"a redacted inline table closing inside an ordinary array",
         "peers = [\n  { host = \"h\", token = \"t\" },\n  { host = \"g\" },\n]\nafter = 1",
         "peers = [\n  { host = [REDACTED]\n  { host = \"g\" },\n]\nafter = 1"},
        {"every key of a nested keys table", "[node.keys]\nvalidator = \"v\"\nprover = \"p\"\n[other]\nx = 1",
         "[REDACTED LINE]\nvalidator = [REDACTED]\nprover = [REDACTED]\n[other]\nx = 1"},
        {"an inline table with an escaped quoted key", "db = { user = \"u\", \"pass\\u0077ord\" = \"x\" }",
         "db = [REDACTED]"},
        {"a quoted key", "\"Pass\\u0057ord\" = \"x\"\nb = 2", "\"Pass\\u0057ord\" = [REDACTED]\nb = 2"},
        {"a passphrase and a mnemonic", "backup_passphrase = \"p\"\n[wallet]\nmnemonic = \"m\"",
         "backup_passphrase = [REDACTED]\n[wallet]\nmnemonic = [REDACTED]"},
        {"an array of tables under a secret name",
         "[[credentials]]\nuser = \"u\"\n[[credentials]]\nuser = \"v\"",
         "[REDACTED LINE]\nuser = [REDACTED]\n[REDACTED LINE]\nuser = [REDACTED]"},
        {"a file that does not parse, with an open string", "x = = 1\npassword = \"\"\"\nhunter2\nstill",
         "x = [REDACTED]\npassword = [REDACTED]\n[REDACTED LINE]\n[REDACTED LINE]"},
        {"a file that does not parse, with an array", "x = = 1\nkeys = [\n \"k1\",\n]\ny = 2",
         "x = [REDACTED]\nkeys = [REDACTED]\n[REDACTED LINE]\n[REDACTED LINE]\ny = [REDACTED]"},
        {"a header the parser refuses, in a file that does not parse", "[\"\\q\"]\n# port = 1",
         "[REDACTED LINE]\n# port = [REDACTED]"},
        {"a file that does not parse keeps its shape only",
         "# a note\n\t\n[node.api]  # where it listens\n[[ peers ]]\n\"a=b\" . c = 1\nport= 1\nx = 1\nx = 2\n"
         "# the Passphrase\n[wallet.mnemonic]\n[x] y = 1",
         "# a note\n\t\n[node.api]  # where it listens\n[[ peers ]]\n\"a=b\" . c = [REDACTED]\n[REDACTED LINE]\n"
         "x = [REDACTED]\nx = [REDACTED]\n[REDACTED LINE]\n[REDACTED LINE]\n[REDACTED LINE]"},
        {"an ordinary multi-line string stays", "notes = \"\"\"\nplain\n\"\"\"",
         "notes = \"\"\"\nplain\n\"\"\""},
    };
    for (const RedactCase& c : cases) EXPECT_EQ(redact_config_text(c.text), c.expected) << c.name;
}

// A file that does not parse is the bundle's usual case: each valid fixture is broken by one
// duplicate key (its first line, "port = 3030", twice), the others never parse. Whatever its
// secrets are called, none of the seeded values comes out; only blank, comment and header lines
// pass as they are; and every line that the valid twin redacts is redacted in the broken one.
TEST(BundleRedaction, AFileThatDoesNotParseKeepsNoValue) {
    struct Unparsable {
        const char* name;
        std::string text;
        bool valid_twin;
    };
    const Unparsable cases[] = {
        {"passphrase, passwd and credentials keys",
         "port = 3030\nbackup_passphrase = \"SEED-1\"\ndb_passwd = 'SEED-2'\naws_credentials = \"SEED-3\"\n", true},
        {"mnemonic keys, one over lines",
         "port = 3030\nmnemonic = \"SEED-1\"\nwallet_mnemonic = \"\"\"\nabandon SEED-2 able\nabout above\n\"\"\"\n"
         "after = 1\n",
         true},
        {"a keys table", "port = 3030\n\n[keys]\nvalidator = \"SEED-1\"\nprover = \"SEED-2\"\n[api]\nhost = \"h\"\n",
         true},
        {"an inline table holding passwd", "port = 3030\ndb = { user = \"u\", passwd = \"SEED-1\" }\n", true},
        {"a PEM block inside a multi-line string",
         "port = 3030\n[tls]\nprivate_key = \"\"\"\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANSEED1kqhkiG9w0B\n"
         "yAnzSEED2q0Bmk=\n-----END PRIVATE KEY-----\n\"\"\"\n",
         true},
        {"a bare PEM block",
         "port = 3030\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANSEED1kqhkiG9w0B\n-----END PRIVATE KEY-----\n", false},
        {"base64 lines ending in =", "port = 3030\nTLS=MIIBSEED1ab+/cd=\nyAnzSEED2q0Bmk=\nx.y=SEED3\n", false},
        {"an env file", "# node settings\nexport MNEMONIC=\"SEED-1 word word\"\nBACKUP_PASSPHRASE=SEED-2\n", false},
        {"an unterminated multi-line string on a harmless key, then keys",
         "port = 3030\nnotes = \"\"\"\nplain\n[keys]\nvalidator = \"SEED-1\"\n# SEED-2\n", false},
    };
    for (const Unparsable& c : cases) {
        const std::string broken = c.valid_twin ? "port = 3030\n" + c.text : c.text;
        const std::string out = redact_config_text(broken);
        EXPECT_EQ(out.find("SEED"), std::string::npos) << c.name << "\n" << out;

        const std::vector<std::string_view> in_lines = split_lines(broken);
        const std::vector<std::string_view> out_lines = split_lines(out);
        ASSERT_EQ(out_lines.size(), in_lines.size()) << c.name;
        for (std::size_t i = 0; i < in_lines.size(); ++i) {
            const std::string_view o = out_lines[i];
            const std::size_t first = in_lines[i].find_first_not_of(" \t");
            const bool shape =
                first == std::string_view::npos || in_lines[i][first] == '#' || in_lines[i][first] == '[';
            const bool ok =
                (o == in_lines[i] && shape) || o == "[REDACTED LINE]" || o.ends_with("= [REDACTED]");
            EXPECT_TRUE(ok) << c.name << ": line " << i << ": " << o;
        }
        if (!c.valid_twin) continue;

        const std::string twin = redact_config_text(c.text);
        const std::vector<std::string_view> twin_in = split_lines(c.text);
        const std::vector<std::string_view> twin_out = split_lines(twin);
        ASSERT_EQ(twin_out.size(), twin_in.size()) << c.name;
        EXPECT_EQ(twin_out[0], "port = 3030") << c.name << ": the twin parses";
        EXPECT_EQ(out_lines[0], "port = [REDACTED]") << c.name;
        for (std::size_t i = 0; i < twin_in.size(); ++i) {
            if (twin_out[i] != twin_in[i]) {
                EXPECT_NE(out_lines[i + 1], in_lines[i + 1]) << c.name << ": line " << i;
            }
        }
    }
}

// A comment is redacted as the line it would be, and by one rule: each fixture parses as written
// and is run again broken by one duplicate key in front of it. No seeded value comes out of
// either; each comment line and table header comes out the same from both, redacted unless the row
// keeps it.
TEST(BundleRedaction, CommentedOutSecretsWhetherTheFileParsesOrNot) {
    struct Commented {
        const char* name;
        std::string text;
        std::vector<std::string> kept;  // comment lines that stay as they are
    };
    const Commented cases[] = {
        {"secret words in comments",
         "port = 3030\n# backup_passphrase = \"SEED-1\"\n#db_passwd='SEED-2'\n## aws_credentials = SEED-3\n"
         "# wallet_Mnemonic = \"SEED-4\"\n",
         {}},
        {"a commented-out keys table",
         "port = 3030\n#[keys]\n#validator = \"SEED-1\"\n# [[node.keys]]\n#prover = 'SEED-2'\n", {}},
        {"a commented key under a live keys table", "[keys]\nvalidator = \"v\"\n# validator = \"SEED-1\"\n", {}},
        {"a commented keys header before another", "port = 3030\n#[keys]\n#[general]\n#prover = \"SEED-1\"\n", {}},
        {"a commented multi-line mnemonic, a blank line inside",
         "port = 3030\n# wallet_mnemonic = \"\"\"\n# abandon SEED-1 able\n\n#   about above SEED-2\n# \"\"\"\n"
         "# listens on 3030\n",
         {"# listens on 3030"}},
        {"a commented PEM block in a literal string",
         "[tls]\n# private_key = '''\n# -----BEGIN PRIVATE KEY-----\n# MIIEvQIBADANSEED1kqhkiG9w0B\n"
         "# yAnzSEED2q0Bmk=\n# -----END PRIVATE KEY-----\n# '''\n",
         {"[tls]"}},
        {"a commented array of secrets",
         "port = 3030\n# api_tokens = [\n#   \"SEED-1\",\n#   \"SEED-2\" ]\n# done\n", {"# done"}},
        {"a trailing comment on a live line", "port = 3030  # old backup_passphrase = SEED-1\n", {}},
        {"prose with its first = after the secret", "port = 3030\n# passphrase: SEED-1, vault=yes\n", {}},
        {"comments naming nothing secret", "# listens on 3030\nport = 3030\n[api]\n# port = 3030\nhost = \"h\"\n",
         {"# listens on 3030", "[api]", "# port = 3030"}},
        {"a live line ends a commented block",
         "port = 3030\n# mnemonic = \"\"\"\n# abandon SEED-1\nport_b = 1\n# still here\n", {"# still here"}},
        // A key is judged as the parser reads it: each of these headers is the table `keys`.
        {"a keys table spelled with an escape", "[\"\\u006beys\"]\nvalidator = \"v\"\n# prover = \"SEED-1\"\n", {}},
        {"an escape inside the word", "[\"k\\u0065ys\"]\n# prover = \"SEED-1\"\n", {}},
        {"an escaped part of a dotted header", "[node.\"\\u006Beys\"]\n# prover = \"SEED-1\"\n", {}},
        {"the Kelvin sign by its escape", "[\"\\u212Aeys\"]\n# prover = \"SEED-1\"\n", {}},
        {"a commented-out header spelled with an escape",
         "port = 3030\n#[\"\\u006beys\"]\n#validator = \"SEED-1\"\n", {}},
        {"a commented-out key spelled with an escape", "port = 3030\n# \"p\\u0061ssphrase\" = \"SEED-1\"\n", {}},
        {"a commented-out header the parser would refuse", "port = 3030\n#[\"\\q\"]\n# port = 3030\n", {}},
        {"escapes that name nothing secret, and a literal part read as written",
         "['\\u006beys']\n# port = 3030\n[\"\\u0061pi\"]\n# port = 3030\n",
         {"['\\u006beys']", "[\"\\u0061pi\"]", "# port = 3030"}},
    };
    for (const Commented& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW(toml_doc::parse(c.text));
        const std::string broken = "dup = 1\ndup = 2\n" + c.text;
        EXPECT_THROW(toml_doc::parse(broken), toml_doc::Fault);
        const std::string parsed_out = redact_config_text(c.text);
        const std::string broken_out = redact_config_text(broken);
        EXPECT_EQ(parsed_out.find("SEED"), std::string::npos) << parsed_out;
        EXPECT_EQ(broken_out.find("SEED"), std::string::npos) << broken_out;

        const std::vector<std::string_view> in = split_lines(c.text);
        const std::vector<std::string_view> parsed = split_lines(parsed_out);
        const std::vector<std::string_view> unparsed = split_lines(broken_out);
        ASSERT_EQ(parsed.size(), in.size());
        ASSERT_EQ(unparsed.size(), in.size() + 2);
        // Comments and table headers: the same from both, redacted unless the row keeps them.
        for (std::size_t i = 0; i < in.size(); ++i) {
            const std::size_t first = in[i].find_first_not_of(" \t");
            if (first == std::string_view::npos || (in[i][first] != '#' && in[i][first] != '[')) continue;
            EXPECT_EQ(parsed[i], unparsed[i + 2]) << "line " << i;
            if (std::find(c.kept.begin(), c.kept.end(), in[i]) != c.kept.end()) {
                EXPECT_EQ(parsed[i], in[i]);
            } else {
                EXPECT_TRUE(parsed[i] == "[REDACTED LINE]" || parsed[i].ends_with("= [REDACTED]")) << parsed[i];
            }
        }
    }
    // The form: an assignment keeps its key, anything else is the whole line.
    EXPECT_EQ(redact_config_text("# backup_passphrase = \"x\"\n## aws_credentials = y\n#db_passwd='z'"),
              "# backup_passphrase = [REDACTED]\n## aws_credentials = [REDACTED]\n[REDACTED LINE]");
    // Blank lines pass a commented block, and stay blank.
    EXPECT_EQ(redact_config_text("# mnemonic = \"\"\"\n\n# w1 w2\n# \"\"\"\n# after"),
              "# mnemonic = [REDACTED]\n\n[REDACTED LINE]\n[REDACTED LINE]\n# after");
}

TEST(BundleRedaction, OneLine) {
    EXPECT_EQ(redact_config_line("Password=abc"), "Password= [REDACTED]");
    EXPECT_EQ(redact_config_line("MyKEY"), "[REDACTED LINE]");
    EXPECT_EQ(redact_config_line("name = \"node\""), "name = \"node\"");
}

// The peak resident size a step adds, in bytes: the step runs in a child whose peak is first set
// back to what it holds (clear_refs), and it returns what is wrong with its result ("" when
// nothing). An address-space limit far above any bound only keeps a regression from taking the
// machine's memory; the verdict is the peak. A child that crashed says so in `wrong`.
struct RedactionPeak {
    std::string wrong;
    std::size_t added_bytes = 0;
};

RedactionPeak redaction_peak(const std::function<std::string()>& step) {
    const std::string answer = test_support::child_answer([&]() -> std::string {
        // Two GiB above the address space held now (the parent's malloc arenas may hold much).
        std::size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        if (pages == 0) return "no statm";
        const rlim_t room =
            pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (std::size_t{2} << 30);
        const struct rlimit guard { room, room };
        if (::setrlimit(RLIMIT_AS, &guard) != 0) return "setrlimit failed";
        {
            std::ofstream clear("/proc/self/clear_refs");
            clear << "5";
            if (!clear.flush()) return "no clear_refs";
        }
        const auto peak_kib = [] {
            struct rusage usage {};
            ::getrusage(RUSAGE_SELF, &usage);
            return static_cast<std::size_t>(usage.ru_maxrss);
        };
        const std::size_t before = peak_kib();
        std::string wrong;
        try {
            wrong = step();
        } catch (const std::bad_alloc&) {
            wrong = "ran out of memory";
        } catch (const std::exception& e) {
            wrong = e.what();
        }
        return std::to_string((peak_kib() - before) * 1024) + " " + wrong;
    });
    const std::size_t blank = answer.find(' ');
    if (blank == std::string::npos) return {answer, 0};
    return {answer.substr(blank + 1), std::stoull(answer.substr(0, blank))};
}

// Time and memory follow the file's bytes, whatever its depth and lines: each row is near the
// 4 MiB a configuration file may have, and its redaction may add to its parse's peak only a few
// times what goes in and comes out. One copy of the open brackets per line cost lines times depth
// (the first row would be terabytes). The sanitizer's shadow memory follows no such bound.
TEST(BundleRedaction, MemoryFollowsTheBytesNotLinesTimesDepth) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "shadow memory";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "shadow memory";
#endif
#endif
    constexpr std::size_t half = MAX_CONFIG_FILE_BYTES / 2 - 64;
    constexpr std::size_t filled = MAX_CONFIG_FILE_BYTES - 1024;
    auto redacted_after = [](std::string first, std::size_t lines) {
        std::string out = std::move(first);
        out.reserve(out.size() + lines * 16);
        for (std::size_t i = 0; i < lines; ++i) out += "\n[REDACTED LINE]";
        return out;
    };
    struct Sized {
        std::string text;
        std::string expected;
    };
    const std::pair<const char*, std::function<Sized()>> rows[] = {
        {"an unclosed [ on one line, then empty lines",
         [&] {
             return Sized{"a = " + std::string(half, '[') + std::string(half, '\n'),
                          redacted_after("a = [REDACTED]", half - 1)};
         }},
        {"the same with {",
         [&] {
             return Sized{"a = " + std::string(half, '{') + std::string(half, '\n'),
                          redacted_after("a = [REDACTED]", half - 1)};
         }},
        {"one [ per line",
         [&] {
             return Sized{"a = [\n" + repeat("[\n", half), redacted_after("a = [REDACTED]", half)};
         }},
        {"a commented-out passphrase opening arrays, then comments",
         [&] {
             return Sized{"# passphrase = " + std::string(half, '[') + "\n" + repeat("#\n", half / 2),
                          redacted_after("# passphrase = [REDACTED]", half / 2)};
         }},
        {"a file that parses: arrays as deep as the parser takes, over many lines, then [keys]",
         [] {
             const std::size_t depth = 250;
             Sized s{"a = " + std::string(depth, '[') + "\n", "a = " + std::string(depth, '[')};
             while (s.text.size() < filled) {
                 s.text += "1," + std::string(60, '\n');
                 s.expected += "\n1," + std::string(59, '\n');
             }
             s.text += "1" + std::string(depth, ']') + "\n[keys]\nv = \"SEED\"\n";
             s.expected += "\n1" + std::string(depth, ']') + "\n[REDACTED LINE]\nv = [REDACTED]";
             return s;
         }},
        {"inner arrays closing, line by line, inside a redacted one",
         [&] {
             Sized s{"token = [\n", {}};
             std::size_t blocks = 0;
             for (; s.text.size() < filled; ++blocks) s.text += "  [1]," + std::string(60, '\n');
             s.text += "]\nafter = 1\n";
             s.expected = redacted_after("token = [REDACTED]", blocks * 60 + 1) + "\nafter = 1";
             return s;
         }},
    };
    for (const auto& [name, make] : rows) {
        SCOPED_TRACE(name);
        const Sized row = make();
        ASSERT_LE(row.text.size(), MAX_CONFIG_FILE_BYTES);
        ASSERT_GE(row.text.size(), filled);
        const RedactionPeak parse = redaction_peak([&] {
            try {
                toml_doc::parse(row.text);
            } catch (const toml_doc::Fault&) {
            }
            return std::string();
        });
        ASSERT_EQ(parse.wrong, "");
        const RedactionPeak redaction = redaction_peak([&]() -> std::string {
            const std::string out = redact_config_text(row.text);
            if (out == row.expected) return "";
            std::size_t at = 0;
            while (at < out.size() && at < row.expected.size() && out[at] == row.expected[at]) ++at;
            return "differs at byte " + std::to_string(at) + " of " + std::to_string(out.size()) + ": " +
                   out.substr(at > 40 ? at - 40 : 0, 80);
        });
        EXPECT_EQ(redaction.wrong, "");
        EXPECT_LE(redaction.added_bytes, parse.added_bytes + 4 * (row.text.size() + row.expected.size()))
            << "the parse added " << parse.added_bytes;
    }
}

// Reads an archive back as every tar reader sees it: name, mode and content of each member.
struct ReadMember {
    std::string name;
    mode_t mode;
    std::string data;
};
std::vector<ReadMember> read_archive(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw IoError::last_os_error();
    archive::TarReader tar(archive::gunzip(archive::file_source(fd.get())));
    std::vector<ReadMember> out;
    while (auto entry = tar.next()) {
        ReadMember m{entry->path, entry->mode, {}};
        tar.read_data([&](std::string_view piece) { m.data.append(piece); });
        out.push_back(std::move(m));
    }
    tar.finish();
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& p, const std::string& text, mode_t mode = 0755) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
}

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = scratch_.path() / "tmp";
        fs::create_directories(base_);
        fs::create_directories(scratch_.path() / "bin");
        setenv("TMPDIR", base_.c_str(), 1);
        // No tool is found unless a test puts one in bin/.
        setenv("PATH", (scratch_.path() / "bin").c_str(), 1);
        setup_.clock = [] { return SystemTime(std::chrono::seconds(1'765'856'000)); };  // 2025-12-16 03:33:20
        setup_.diagnose = [](const std::optional<std::string>&) {
            DiagnosticsReport r;
            r.version = "0.1.0";
            return r;
        };
        setup_.config_file = scratch_.path() / "config.toml";
        old_umask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(old_umask_);
    }

    fs::path archive() const { return base_ / "karvo-debug-20251216-033320.tar.gz"; }
    // The staging folder, "<stem>.<random part>", as the run made it (or what stands at its name
    // now); a path where nothing is when there is none.
    fs::path staging() const {
        for (const fs::directory_entry& e : fs::directory_iterator(base_)) {
            const std::string n = e.path().filename().native();
            if (n.rfind("karvo-debug-20251216-033320.", 0) == 0 && !n.ends_with(".tar.gz")) return e.path();
        }
        return base_ / "karvo-debug-20251216-033320.none";
    }
    // The names earlier versions gave the staging folder: the stem, then "-2", "-3" …
    fs::path numbered_staging(int n) const {
        return base_ / ("karvo-debug-20251216-033320" + (n == 1 ? std::string() : "-" + std::to_string(n)));
    }
    std::string failure(const std::optional<std::string>& node = std::nullopt) {
        try {
            create_debug_bundle(node, setup_);
        } catch (const KarvoError& e) {
            return e.message();
        }
        return "no failure";
    }

    test_support::ScratchDir scratch_;
    fs::path base_;
    BundleSetup setup_;
    mode_t old_umask_ = 0;
    const test_support::SavedEnv saved_{"TMPDIR", "PATH"};
};

TEST_F(BundleTest, MembersInOrderPrivateWhateverTheUmask) {
    for (mode_t mask : {022, 000}) {
        SCOPED_TRACE(mask);
        ::umask(mask);
        fs::remove_all(base_);
        fs::create_directories(base_);
        const DebugBundle b = create_debug_bundle(std::nullopt, setup_);
        EXPECT_EQ(b.archive_path, archive());
        EXPECT_EQ(b.member_names, (std::vector<std::string>{"diagnostics.json", "system-info.txt",
                                                            "config.txt", "services.txt", "network.txt"}));
        struct stat st {};
        ASSERT_EQ(::stat(archive().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(b.size_bytes, static_cast<std::uint64_t>(st.st_size));
        EXPECT_FALSE(fs::exists(staging()));
        const std::vector<ReadMember> members = read_archive(archive());
        ASSERT_EQ(members.size(), 5u);
        for (const ReadMember& m : members) EXPECT_EQ(m.mode, 0600u) << m.name;
        EXPECT_EQ(members[2].data, "Configuration file not found.");
        // No tool could be started: each section is its title alone.
        EXPECT_EQ(members[1].data, "=== System Information ===\n\n");
        EXPECT_EQ(members[3].data, "=== Service Status ===\n\n");
    }
}

// What stands at a bundle's names is never reused, followed or replaced: the bundle takes the
// next free name, "-2" after the stem.
TEST_F(BundleTest, NothingPlantedIsReusedOrWrittenThrough) {
    const fs::path victim = scratch_.path() / "victim";
    put(victim, "untouched", 0644);
    struct Plant {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const Plant plants[] = {
        {"file", [](const fs::path& p) { put(p, "planted", 0644); }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"symbolic link", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(scratch_.path() / "nowhere", p); }},
    };
    const fs::path second = base_ / "karvo-debug-20251216-033320-2.tar.gz";
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        fs::remove_all(base_);
        fs::create_directories(base_);
        plant.make(archive());
        const fs::file_type planted = fs::symlink_status(archive()).type();
        EXPECT_EQ(create_debug_bundle(std::nullopt, setup_).archive_path, second);
        EXPECT_EQ(read_archive(second).size(), 5u);
        EXPECT_EQ(fs::symlink_status(archive()).type(), planted);
        if (planted == fs::file_type::regular) {
            EXPECT_EQ(slurp(archive()), "planted");
        }
        EXPECT_FALSE(fs::exists(staging()));

        // At the name earlier versions gave the staging folder: left as it is.
        fs::remove_all(base_);
        fs::create_directories(base_);
        plant.make(numbered_staging(1));
        EXPECT_EQ(create_debug_bundle(std::nullopt, setup_).archive_path, archive());
        EXPECT_EQ(read_archive(archive()).size(), 5u);
        EXPECT_FALSE(fs::exists(numbered_staging(2)));
        EXPECT_FALSE(fs::exists(staging()));
        EXPECT_EQ(fs::symlink_status(numbered_staging(1)).type(), planted);
    }
    EXPECT_EQ(slurp(victim), "untouched");
    EXPECT_FALSE(fs::exists(scratch_.path() / "nowhere"));
}

// The staging folder's name carries a random part: every name another user could make ahead (the
// numbered names of the second, all ten thousand) is passed by, and left as it is.
TEST_F(BundleTest, TheStagingFolderTakesANameNobodyMadeAhead) {
    constexpr int kPlanted = 10'000;
    for (int n = 1; n <= kPlanted; ++n) fs::create_directory(numbered_staging(n));
    const DebugBundle b = create_debug_bundle(std::nullopt, setup_);
    EXPECT_EQ(b.archive_path, archive());
    EXPECT_EQ(read_archive(archive()).size(), 5u);
    EXPECT_FALSE(fs::exists(staging()));
    std::size_t left = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(base_)) left += e.is_directory() ? 1 : 0;
    EXPECT_EQ(left, static_cast<std::size_t>(kPlanted));
}

// Bundles of one second are all kept, in the base directory and in one output folder, each under
// the name it printed, whatever order they are placed in.
TEST_F(BundleTest, BundlesOfOneSecondAreAllKept) {
    const fs::path out = scratch_.path() / "out";
    fs::create_directories(out);
    std::vector<DebugBundle> made;
    for (int i = 0; i < 3; ++i) made.push_back(create_debug_bundle(std::nullopt, setup_));
    const std::vector<fs::path> names = {"karvo-debug-20251216-033320.tar.gz",
                                         "karvo-debug-20251216-033320-2.tar.gz",
                                         "karvo-debug-20251216-033320-3.tar.gz"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(made[i].archive_path, base_ / names[i]);
        EXPECT_EQ(read_archive(made[i].archive_path).size(), 5u);
    }
    // An operator's file of the name in the output folder stays as it is.
    put(out / names[0], "old", 0644);
    EXPECT_EQ(place_bundle(made[2], out), out / names[1]);
    EXPECT_EQ(place_bundle(made[0], out), out / names[2]);
    EXPECT_EQ(place_bundle(made[1], out), out / "karvo-debug-20251216-033320-4.tar.gz");
    EXPECT_EQ(slurp(out / names[0]), "old");
    for (const char* n : {"karvo-debug-20251216-033320-2.tar.gz", "karvo-debug-20251216-033320-3.tar.gz",
                          "karvo-debug-20251216-033320-4.tar.gz"})
        EXPECT_EQ(read_archive(out / n).size(), 5u) << n;
    EXPECT_TRUE(fs::is_empty(base_));
}

TEST_F(BundleTest, AFailedStepLeavesAValidArchiveAndTheStaging) {
    setup_.diagnose = [](const std::optional<std::string>&) -> DiagnosticsReport {
        throw KarvoError::other("Failed to read log file: boom");
    };
    EXPECT_EQ(failure("validator"), "Failed to read log file: boom");
    EXPECT_TRUE(fs::is_directory(staging()));
    EXPECT_TRUE(read_archive(archive()).empty());

    // An invalid node id fails before anything is created.
    fs::remove_all(base_);
    fs::create_directories(base_);
    EXPECT_EQ(failure("../etc").rfind("Configuration error: ", 0), 0u);
    EXPECT_TRUE(fs::is_empty(base_));

    // No thread for the compression: the run fails as a refused start does, and leaves nothing.
    watch_end_signals();  // the signal watch has its thread before the starts are refused
    {
        const test_support::ThreadStartsLimited none(0);
        try {
            create_debug_bundle(std::nullopt, setup_);
            ADD_FAILURE() << "made";
        } catch (const IoError& e) {
            EXPECT_EQ(e.message(), "cannot start a thread: " + test_support::kThreadRefused);
        }
    }
    EXPECT_TRUE(fs::is_empty(base_));
}

TEST_F(BundleTest, ToolsOutputLabelledAndStoppedAtTheLimit) {
    const fs::path bin = scratch_.path() / "bin";
    put(bin / "uname", "#!/bin/sh\necho \"Linux $*\"\nexit 3\n");
    put(bin / "df", "#!/bin/sh\nprintf 'partial'\nexec /bin/sleep 60\n");
    put(bin / "systemctl", "#!/bin/sh\necho \"out $2\"\necho \"err $2\" >&2\nexit 4\n");
    put(bin / "journalctl", "#!/bin/sh\nprintf '%s|' \"$@\"\n");
    // Seconds, so that a loaded host still starts the shell and prints before the limit.
    setup_.tool_limit = std::chrono::seconds(3);
    EXPECT_EQ(collect_system_info_text(setup_.tool_limit),
              "=== System Information ===\n\nuname -a:\nLinux -a\n\n\ndf -h:\npartial\n(timed out after 3 s)\n\n");
    EXPECT_EQ(collect_service_status_text(),
              "=== Service Status ===\n\n"
              "--- karvo-validator ---\nout karvo-validator\nerr karvo-validator\n\n\n"
              "--- karvo-prover ---\nout karvo-prover\nerr karvo-prover\n\n\n"
              "--- karvo-client ---\nout karvo-client\nerr karvo-client\n\n\n"
              "--- radicle-node ---\nout radicle-node\nerr radicle-node\n\n\n");
    EXPECT_EQ(collect_bundle_logs("n1"), "-u|karvo-n1|--since|24 hours ago|--no-pager|-n|1000|");

    const DebugBundle b = create_debug_bundle("n1", setup_);
    ASSERT_EQ(b.member_names.size(), 6u);
    EXPECT_EQ(b.member_names[2], "logs.txt");
    EXPECT_EQ(read_archive(archive())[2].data, "-u|karvo-n1|--since|24 hours ago|--no-pager|-n|1000|");
}

TEST_F(BundleTest, ConfigurationMissingOrUnreadable) {
    EXPECT_EQ(collect_redacted_config(scratch_.path() / "none" / "config.toml"),
              "Configuration file not found.");
    put(*setup_.config_file, "token = \"\xff\"\n", 0600);
    EXPECT_THROW(collect_redacted_config(*setup_.config_file), KarvoError);
    const DebugBundle b = create_debug_bundle(std::nullopt, setup_);
    EXPECT_EQ(b.member_names, (std::vector<std::string>{"diagnostics.json", "system-info.txt", "services.txt",
                                                        "network.txt"}));
}

TEST_F(BundleTest, BaseDirectory) {
    unsetenv("TMPDIR");
    EXPECT_EQ(bundle_base_dir(), "/tmp");
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(bundle_base_dir(), "");
    setenv("TMPDIR", "/t\xff", 1);
    EXPECT_EQ(bundle_base_dir(), "/tmp");
    EXPECT_EQ(bundle_stem(SystemTime(std::chrono::seconds(0))), "karvo-debug-19700101-000000");
}

TEST_F(BundleTest, PlacedIntoTheOutputDirectory) {
    const fs::path out = scratch_.path() / "out";
    fs::create_directories(out);
    const fs::path dest = out / archive().filename();

    // The directory that holds it, however it is named: it stays, under the path asked for.
    const DebugBundle here = create_debug_bundle(std::nullopt, setup_);
    EXPECT_EQ(place_bundle(here, base_ / "."), base_ / "." / archive().filename());
    const fs::path link = scratch_.path() / "tmp-link";
    fs::create_symlink(base_, link);
    EXPECT_EQ(place_bundle(here, link), link / archive().filename());
    EXPECT_TRUE(fs::exists(archive()));

    // A missing directory: the operating system's message, and where the bundle stays.
    try {
        place_bundle(here, scratch_.path() / "missing");
        ADD_FAILURE() << "no failure";
    } catch (const IoError& e) {
        EXPECT_EQ(e.message(), "No such file or directory (os error 2); the bundle stays at " + archive().string());
    }
    EXPECT_TRUE(fs::exists(archive()));

    // A link at the destination's name is a name taken: neither followed nor replaced.
    const fs::path victim = scratch_.path() / "victim";
    put(victim, "untouched", 0644);
    fs::create_symlink(victim, dest);
    const fs::path second = out / "karvo-debug-20251216-033320-2.tar.gz";
    EXPECT_EQ(place_bundle(here, out), second);
    EXPECT_FALSE(fs::exists(archive()));
    EXPECT_TRUE(fs::is_symlink(dest));
    EXPECT_EQ(slurp(victim), "untouched");
    struct stat st {};
    ASSERT_EQ(::stat(second.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_archive(second).size(), 5u);
    EXPECT_EQ(fs::directory_iterator(out)->path().filename().native().front(), 'k');  // no hidden copy left
}

// Another user who may write the base directory renames what the bundle made and plants links in
// its place while it runs (here when the report is made, with the staging folder and the hidden
// archive in place): the members still go into the bundle's own folder, the archive's name never
// names their file, and the copy into an output folder is the archive written.
TEST_F(BundleTest, SwapsInTheBaseDirectoryLeadNowhere) {
    const fs::path victims = scratch_.path() / "logrotate.d";
    const fs::path secret = scratch_.path() / "shadow";
    const fs::path moved = scratch_.path() / "moved";
    const fs::path out = scratch_.path() / "out";
    for (const fs::path& d : {victims, moved, out}) fs::create_directories(d);
    put(secret, "root:secret", 0600);
    const auto named = [&](const std::string& start) {
        for (const fs::directory_entry& e : fs::directory_iterator(base_))
            if (e.path().filename().native().rfind(start, 0) == 0) return e.path();
        return fs::path();
    };
    const auto swap_for_link = [&](const fs::path& what, const fs::path& target) {
        ASSERT_FALSE(what.empty());
        fs::rename(what, moved / what.filename());
        fs::create_symlink(target, what);
    };
    const auto report = setup_.diagnose;
    const auto clear = [&] {
        for (const fs::path& d : {base_, victims, moved, out}) {
            fs::remove_all(d);
            fs::create_directories(d);
        }
    };

    // The staging folder for a link to another folder: nothing is made there, and the folder
    // moved away is emptied through its descriptor; the link stays.
    setup_.diagnose = [&](const std::optional<std::string>& node) {
        swap_for_link(staging(), victims);
        return report(node);
    };
    const DebugBundle b = create_debug_bundle(std::nullopt, setup_);
    EXPECT_EQ(b.archive_path, archive());
    const std::vector<ReadMember> members = read_archive(archive());
    ASSERT_EQ(members.size(), 5u);
    EXPECT_EQ(members[2].data, "Configuration file not found.");
    EXPECT_TRUE(fs::is_empty(victims));
    EXPECT_TRUE(fs::is_empty(moved / staging().filename()));
    EXPECT_TRUE(fs::is_symlink(staging()));

    // The hidden archive for a link to a root-only file: the rename moves the link, which is not the
    // file written; it goes again and the run fails, nothing handed over as the bundle.
    clear();
    setup_.diagnose = [&](const std::optional<std::string>& node) {
        swap_for_link(named(".karvo-debug-"), secret);
        return report(node);
    };
    EXPECT_EQ(failure(), "Failed to create bundle file: " + archive().string() + " was replaced while it was made");
    EXPECT_FALSE(fs::exists(fs::symlink_status(archive())));
    EXPECT_EQ(slurp(secret), "root:secret");

    // The archive's own name for such a link once it is made: the copy reads the file written, and
    // only that file would be removed from the base directory.
    clear();
    setup_.diagnose = report;
    const DebugBundle made = create_debug_bundle(std::nullopt, setup_);
    swap_for_link(archive(), secret);
    EXPECT_EQ(place_bundle(made, out), out / archive().filename());
    EXPECT_EQ(read_archive(out / archive().filename()).size(), 5u);
    EXPECT_TRUE(fs::is_symlink(archive()));
    EXPECT_EQ(read_archive(moved / archive().filename()).size(), 5u);
    EXPECT_EQ(slurp(secret), "root:secret");

    // The staging folder for a folder of theirs, with a file in it: it is never entered.
    clear();
    setup_.diagnose = [&](const std::optional<std::string>& node) {
        const fs::path at = staging();
        fs::rename(at, moved / "staging");
        fs::create_directory(at);
        put(at / "theirs", "kept", 0644);
        return report(node);
    };
    create_debug_bundle(std::nullopt, setup_);
    EXPECT_EQ(slurp(staging() / "theirs"), "kept");
    EXPECT_TRUE(fs::is_empty(moved / "staging"));
    EXPECT_EQ(read_archive(archive()).size(), 5u);
}

}  // namespace
}  // namespace karvo::diagnostics
