/*
 * Checks how a backup's metadata record is written as JSON and read back, by a strict whole reader
 * and by a summary reader that can stop before the file list. Records from sample() go through the
 * writer, and its text feeds the round trip and the summary tests. The strict reader's cases come
 * mostly from doc(), which lays out one field per line so that each error's line and column can be
 * foretold. The writer's field order matters to the summary reader: the list comes last, so the
 * first bytes are enough.
 */
#include <gtest/gtest.h>

#include <map>

#include "backup/metadata.hpp"

namespace karvo::backup {
namespace {

// A full, encrypted, compressed backup with no parent. Tests change single fields of their own
// copy.
BackupMetadata sample() {
    BackupMetadata r;
    r.id = "n1-full-20261215-201426";
    r.backup_type = BackupType::Full;
    r.node_id = "n1";
    // 1797365666 seconds after the epoch is 2026-12-15T20:14:26Z, the same moment as in the id.
    // The extra half second makes the writer show its fraction, ".500".
    r.created_at = SystemTime(std::chrono::seconds(1797365666) + std::chrono::nanoseconds(500'000'000));
    r.size_bytes = 1234;
    r.encrypted = true;
    r.compressed = true;
    r.checksum = std::string(64, 'a');
    r.files = {"n1/db/a.sst", "karvo/ha.toml"};
    return r;
}

// The comparison is byte for byte: two-space indent, fixed key order, an absent parent written as
// null, and no line feed after the closing brace.
TEST(BackupMetadata, WrittenInTheFileLayout) {
    BackupMetadata r = sample();
    EXPECT_EQ(metadata_to_json(r),
              "{\n"
              "  \"id\": \"n1-full-20261215-201426\",\n"
              "  \"backup_type\": \"full\",\n"
              "  \"node_id\": \"n1\",\n"
              "  \"created_at\": \"2026-12-15T20:14:26.500Z\",\n"
              "  \"size_bytes\": 1234,\n"
              "  \"encrypted\": true,\n"
              "  \"compressed\": true,\n"
              "  \"checksum\": \"" +
                  std::string(64, 'a') +
                  "\",\n"
                  "  \"parent_id\": null,\n"
                  "  \"files\": [\n"
                  "    \"n1/db/a.sst\",\n"
                  "    \"karvo/ha.toml\"\n"
                  "  ]\n"
                  "}");
    // An empty list stays on one line as [], and a parent that is set becomes a string.
    r.files.clear();
    r.parent_id = "p";
    const std::string text = metadata_to_json(r);
    EXPECT_TRUE(text.ends_with("  \"parent_id\": \"p\",\n  \"files\": []\n}")) << text;
}

TEST(BackupMetadata, ReadsBackWhatItWrites) {
    BackupMetadata r = sample();
    // Needs every kind of care in a string: a short escape, a quote, a backslash, a control
    // character without a short escape, and multi-byte characters. The blank after \x01 also ends
    // the C++ hex escape.
    r.files.push_back("tab\tquote\"back\\slash\x01 ünï €");
    for (auto type : {BackupType::Full, BackupType::Incremental, BackupType::Config, BackupType::Keys}) {
        r.backup_type = type;
        EXPECT_EQ(metadata_from_json(metadata_to_json(r)), r);
    }
    // A byte that is not UTF-8 cannot come back as it was: it is written as U+FFFD, the bytes EF
    // BF BD. That is why only this name is compared and not the whole record.
    r.files.push_back("bad \xff byte");
    EXPECT_EQ(metadata_from_json(metadata_to_json(r)).files.back(), "bad \xEF\xBF\xBD byte");
}

TEST(BackupMetadata, TypeForms) {
    EXPECT_EQ(backup_type_text(BackupType::Incremental), "incremental");
    EXPECT_EQ(backup_type_name(BackupType::Incremental), "Incremental");
    EXPECT_EQ(parse_backup_type("keys"), BackupType::Keys);
    // Only the lower-case text form is parsed; the capitalised form is for display by
    // backup_type_name.
    EXPECT_FALSE(parse_backup_type("Keys"));
    BackupMetadata r = sample();
    EXPECT_EQ(archive_file_name(r), "n1-full-20261215-201426.tar.gz.age");
    r.encrypted = false;
    EXPECT_EQ(archive_file_name(r), "n1-full-20261215-201426.tar.gz");
}

// The fields of a good record, one per line, each replaceable.
std::string doc(const std::map<std::string, std::string>& replace = {}, const std::string& tail = "") {
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"id", R"("n1-keys-20261215-201426")"},
        {"backup_type", R"("keys")"},
        {"node_id", R"("n1")"},
        {"created_at", R"("2026-12-15T20:14:26Z")"},
        {"size_bytes", "7"},
        {"encrypted", "false"},
        {"compressed", "true"},
        {"checksum", R"("c")"},
        {"parent_id", "null"},
        {"files", R"(["keys/a"])"}};
    std::string out = "{\n";
    bool first = true;
    for (const auto& [key, value] : fields) {
        auto it = replace.find(key);
        if (it != replace.end() && it->second.empty()) continue;  // left out
        // The comma goes before each field but the first one written, so leaving out any field
        // still gives valid JSON.
        out += first ? "" : ",\n";
        first = false;
        out += "  \"" + key + "\": " + (it != replace.end() ? it->second : value);
    }
    // The tail follows the last field directly, so extra keys passed in it must start with a
    // comma.
    return out + tail + "\n}";
}

TEST(BackupMetadata, StrictReader) {
    const SystemTime at = SystemTime(std::chrono::seconds(1797365666));
    const struct {
        const char* name;
        std::string text;
        std::string error;  // empty: reads
    } cases[] = {
        {"good", doc(), ""},
        {"keys in another order, other blanks",
         R"({"files":[],"parent_id":"p","checksum":"c","compressed":true,)"
         R"( "encrypted":false,"size_bytes":0,"created_at":"2026-12-15T20:14:26Z",)"
         "\t\r\n\"node_id\":\"n\",\"backup_type\":\"full\",\"id\":\"i\"}",
         ""},
        {"parent_id absent", doc({{"parent_id", ""}}), ""},
        {"an extra key", doc({}, ",\n  \"extra\": {\"deep\": [1, 2.5e3, null, true]}"), ""},
        {"an offset", doc({{"created_at", R"("2026-12-15T22:14:26+02:00")"}}), ""},
        {"a leap second", doc({{"created_at", R"("2026-12-15T20:14:60.5Z")"}}), ""},
        {"the largest size", doc({{"size_bytes", "18446744073709551615"}}), ""},
        {"a key twice", doc({}, ",\n  \"id\": \"again\""), "duplicate field `id` at line 12 column 3"},
        {"an unknown key twice", doc({}, ",\n  \"x\": 1,\n  \"x\": 2"),
         "duplicate field `x` at line 13 column 3"},
        {"Full", doc({{"backup_type", R"("Full")"}}),
         "unknown variant `Full`, expected one of `full`, `incremental`, `config`, `keys` at line 3 column "
         "18"},
        {"trailing x", doc() + "x", "trailing characters at line 12 column 2"},
        {"a second object", doc() + "{}", "trailing characters at line 12 column 2"},
        {"size as text", doc({{"size_bytes", R"("7")"}}),
         "invalid type: string, expected an unsigned 64-bit integer at line 6 column 17"},
        {"negative size", doc({{"size_bytes", "-1"}}),
         "invalid value: integer `-1`, expected an unsigned 64-bit integer at line 6 column 17"},
        {"fractional size", doc({{"size_bytes", "1.5"}}),
         "invalid type: floating point `1.5`, expected an unsigned 64-bit integer at line 6 column 17"},
        {"size 2^64", doc({{"size_bytes", "18446744073709551616"}}),
         "invalid value: integer `18446744073709551616`, expected an unsigned 64-bit integer at line 6 "
         "column 17"},
        {"encrypted as a number", doc({{"encrypted", "1"}}),
         "invalid type: number, expected a boolean at line 7 column 16"},
        {"files as text", doc({{"files", R"("a")"}}),
         "invalid type: string, expected a list of strings at line 11 column 12"},
        {"a number among files", doc({{"files", R"(["a", 1])"}}),
         "invalid type: number, expected a string at line 11 column 18"},
        {"id as a number", doc({{"id", "5"}}), "invalid type: number, expected a string at line 2 column 9"},
        {"parent_id as a number", doc({{"parent_id", "5"}}),
         "invalid type: number, expected a string or null at line 10 column 16"},
        {"missing checksum", doc({{"checksum", ""}}), "missing field `checksum` at line 11 column 1"},
        {"an id with a slash", doc({{"id", R"("../x")"}}),
         R"(invalid backup id "../x": it begins with `.` at line 2 column 9)"},
        {"an id with a slash inside", doc({{"id", R"("a/b")"}}),
         R"(invalid backup id "a/b": it holds `/` at line 2 column 9)"},
        {"an empty id", doc({{"id", R"("")"}}), R"(invalid backup id "": it is empty at line 2 column 9)"},
        {"an id with NUL", doc({{"id", R"("a\u0000")"}}),
         R"(invalid backup id "a\0": it holds NUL at line 2 column 9)"},
        {"a date that is none", doc({{"created_at", R"("2026-02-30T00:00:00Z")"}}),
         R"(invalid value: string "2026-02-30T00:00:00Z", expected an RFC 3339 date-time at line 5 column 17)"},
        {"a raw control character", doc({{"node_id", "\"a\tb\""}}),
         "control character in a string at line 4 column 16"},
        {"a lone surrogate", doc({{"node_id", R"("\ud800")"}}),
         "lone surrogate in a string at line 4 column 15"},
        {"invalid UTF-8", doc({{"node_id", "\"\xff\""}}), "invalid UTF-8 in a string at line 4 column 15"},
        {"not an object", "[]", "expected an object at line 1 column 1"},
        {"cut short", doc().substr(0, 40), "EOF while parsing a string at line 3 column 4"},
        {"empty", "", "EOF while parsing a value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        try {
            const BackupMetadata r = metadata_from_json(c.text);
            // Reached only when the text was read, so a case that expects an error fails here.
            EXPECT_EQ(c.error, "") << c.name;
            // Makes the comparisons below compare text; with the bare const char* they would
            // compare pointers.
            const std::string_view name = c.name;
            // 22:14:26 at +02:00 is 20:14:26 UTC, so both cases must give the same instant.
            if (name == "an offset" || name == "good") {
                EXPECT_EQ(r.created_at, at) << c.name;
            }
            if (name == "a leap second") {
                // Second 60 is read as 59 with its fraction kept: 20:14:60.5 becomes 20:14:59.5,
                // which is 33.5 seconds after 20:14:26.
                EXPECT_EQ(r.created_at, at + std::chrono::seconds(33) + std::chrono::milliseconds(500)) << c.name;
            }
            // A missing parent_id and an explicit null mean the same; no other field is left out
            // in a case that reads.
            if (name == "parent_id absent" || name == "good") {
                EXPECT_FALSE(r.parent_id) << c.name;
            }
        } catch (const MetadataError& e) {
            EXPECT_EQ(e.what(), c.error) << c.name;
        }
    }
    // The raw string hands the escapes to the reader undecoded. The surrogate pair must join into
    // one four-byte character, and "\/" must become a plain slash.
    const BackupMetadata r = metadata_from_json(doc({{"files", R"(["\u00fc\ud83d\ude00", "a\/b"])"}}));
    EXPECT_EQ(r.files, (std::vector<std::string>{"\xC3\xBC\xF0\x9F\x98\x80", "a/b"}));
}

// The summary is what stands before "files": read from any first bytes that hold it, asked for more
// by any that do not (each cut of the text, one inside a multi-byte character and an escape among
// them), and never the files, whatever they hold.
TEST(BackupMetadata, ASummaryIsReadFromTheFirstBytesAlone) {
    BackupMetadata r = sample();
    // Puts a two-byte and a three-byte character and escaped quotes before the list, so some of
    // the cuts below fall inside them.
    r.node_id = "n\u00fc \"q\" \xE2\x82\xAC";
    r.parent_id = "p";
    BackupMetadata summary = r;
    summary.files.clear();
    const std::string text = metadata_to_json(r);
    const std::size_t files = text.find("\"files\"");
    // Seven characters are the key with both its quotes. The summary is complete once the key is,
    // before the colon or the list has been seen.
    const std::size_t key_end = files + 7;
    for (std::size_t n = 0; n <= text.size(); ++n) {
        // The false says that more text may follow, so a cut must give an empty result and not an
        // error; an exception would fail the test.
        const std::optional<BackupMetadata> got = metadata_summary_from_json(std::string_view(text).substr(0, n), false);
        if (n < key_end) {
            EXPECT_FALSE(got) << n;
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the result.
            ASSERT_TRUE(got) << n;
            EXPECT_EQ(*got, summary) << n;
        }
    }
    // Damaged past the summary: still one; damaged in it: refused as the whole reader refuses it.
    const std::string damaged = text.substr(0, files) + "\"files\": [\"cut";
    // The text breaks off inside a file name, and the true says nothing more will come; the
    // summary is still given because reading stops at the key.
    EXPECT_EQ(metadata_summary_from_json(damaged, true), summary);
    EXPECT_THROW(metadata_from_json(damaged), MetadataError);
    std::string typo = text;
    // The quotes belong to the search: the id also holds "full", but without quotes around it.
    typo.replace(typo.find("\"full\""), 6, "\"Full\"");
    EXPECT_THROW(metadata_summary_from_json(typo, true), MetadataError);
    // A wrong value is refused at once, even though the list has not arrived and more text is said
    // to follow; waiting could not mend it.
    EXPECT_THROW(metadata_summary_from_json(typo.substr(0, files), false), MetadataError);

    // Another writer's order: the list first is checked and dropped, the rest read on to the end.
    const std::string list_first = "{\"files\": [\"a\", \"b\"], " + text.substr(2, files - 2) + "\"x\": 1}";
    summary.parent_id = "p";
    // Only the closing brace is missing. With the list first, other fields come after it, so there
    // is no answer until the object ends.
    EXPECT_FALSE(metadata_summary_from_json(list_first.substr(0, list_first.size() - 1), false));
    EXPECT_EQ(metadata_summary_from_json(list_first, true), summary);
    EXPECT_THROW(metadata_summary_from_json("{\"files\": [1], " + text.substr(2), true), MetadataError);
    // The list passed over unbuilt is checked as the whole reader checks it: long plain names (passed
    // a word at a time), escapes, other characters, and each fault at any place in a long name.
    const std::string plain(37, 'x');
    // The 37 plain characters are no multiple of 4 or 8, so a pass by words has odd bytes left
    // over. The second name mixes escapes with raw characters, and the third begins with a
    // surrogate pair.
    const std::string names = "[\"" + plain + "\", \"" + plain + "\\u00fc\\\"\\\\\\n\u00fc\xE2\x82\xAC" + plain +
                              "\", \"\\ud83d\\ude00" + plain + "\"]";
    // Skips the writer's "{" and line feed and stops just before its own "files" key, so the list
    // is not given twice. The "x" entry follows the comma left at the end and closes the object.
    const std::string rest = ", " + text.substr(2, files - 2) + "\"x\": 1}";
    EXPECT_EQ(metadata_summary_from_json("{\"files\": " + names + rest, true), summary);
    // In turn: a raw control character, a lead byte with no continuation byte after it, an unknown
    // escape, a low surrogate alone, and a high surrogate followed by a plain character.
    for (const std::string& fault : {std::string("\x01"), std::string("\xC3"), std::string("\\q"),
                                    std::string("\\udc00"), std::string("\\ud83dx")}) {
        // Places the fault at the very start, inside the first eight bytes, right after them, and
        // further in.
        for (std::size_t at : {std::size_t(0), std::size_t(5), std::size_t(8), std::size_t(20)}) {
            const std::string bad = "[\"" + plain.substr(0, at) + fault + plain + "\"]";
            // The same rest was read without error after the good list, so the exception can only
            // come from the fault in the name. Both readers must refuse it.
            EXPECT_THROW(metadata_summary_from_json("{\"files\": " + bad + rest, true), MetadataError) << at;
            EXPECT_THROW(metadata_from_json("{\"files\": " + bad + rest), MetadataError) << at;
        }
    }
    // A field the summary needs that is missing: refused at the end of the object.
    EXPECT_THROW(metadata_summary_from_json("{\"id\": \"x\"}", true), MetadataError);
}

}  // namespace
}  // namespace karvo::backup
