// Destinations: the --dest texts, the store, listing, lookup, retrieval and deletion in a scratch
// directory, and the manager under a temporary HOME.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "backup/destinations.hpp"
#include "error_of.hpp"
#include "file_text.hpp"
#include "scratch.hpp"
#include "test_helpers.hpp"

namespace karvo::backup {
namespace {

namespace stdfs = std::filesystem;

using test_support::error_of;

TEST(BackupDestination, ParsesDestTexts) {
    const struct {
        const char* text;
        BackupDestination::Variant value;
    } cases[] = {
        {"s3://", S3Destination{""}},
        {"s3://bucket/x", S3Destination{"bucket/x"}},
        {"S3://b", LocalDestination{"S3://b"}},
        {"s3:/b", LocalDestination{"s3:/b"}},
        {"sftp://h:/a:b", SftpDestination{"h", "/a:b"}},
        {"sftp://:x", SftpDestination{"", "x"}},
        {"SFTP://h:p", LocalDestination{"SFTP://h:p"}},
        {"sftp:/h:p", LocalDestination{"sftp:/h:p"}},
        {"", LocalDestination{""}},
        {"rel/dir", LocalDestination{"rel/dir"}},
        {"/srv/backups", LocalDestination{"/srv/backups"}},
    };
    for (const auto& c : cases) {
        const BackupDestination d = BackupDestination::parse(c.text);
        EXPECT_EQ(d.value(), c.value) << c.text;
        EXPECT_EQ(d.to_text(), c.text);
    }
    for (const char* text : {"sftp://host", "sftp://"}) {
        EXPECT_EQ(error_of([&] { BackupDestination::parse(text); }),
                  "Configuration error: Invalid SFTP destination. Format: sftp://host:path")
            << text;
    }
}

TEST(BackupDestination, RemoteDestinationsRefuseEveryOperation) {
    BackupMetadata r;
    r.id = "x";
    for (const char* text : {"s3://b", "sftp://h:p"}) {
        const BackupDestination d = BackupDestination::parse(text);
        const std::string expected = std::string("Backup error: ") + (text[1] == '3' ? "S3" : "SFTP") +
                                     " backup destination not yet implemented";
        EXPECT_EQ(error_of([&] { d.list_backups(); }), expected);
        EXPECT_EQ(error_of([&] { d.delete_backup("x"); }), expected);
        EXPECT_EQ(error_of([&] { d.begin_store("x", "x.tar.gz"); }), expected);
        EXPECT_EQ(error_of([&] { d.store_backup("/nonexistent", "x.tar.gz", r); }), expected);
        EXPECT_EQ(error_of([&] { d.open_archive(r); }), expected);
    }
}

class Store : public ::testing::Test {
protected:
    static BackupMetadata record(std::string id, std::int64_t secs, bool encrypted = false) {
        BackupMetadata r;
        r.id = std::move(id);
        r.node_id = "n";
        r.created_at = SystemTime(std::chrono::seconds(secs));
        r.encrypted = encrypted;
        r.checksum = "c";
        r.files = {"n/a"};
        return r;
    }
    stdfs::path dir() const { return root_ / "dest"; }
    void put(const std::string& name, const std::string& text) const {
        stdfs::create_directories(dir());
        std::ofstream(dir() / name, std::ios::binary) << text;
    }
    void put_record(const BackupMetadata& r) const { put(r.id + ".meta.json", metadata_to_json(r)); }
    stdfs::path archive_file(const std::string& text) const {
        const stdfs::path p = root_ / "archive";
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : stdfs::directory_iterator(dir())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The names in the order the directory yields them.
    std::vector<std::string> directory_order() const {
        std::vector<std::string> out;
        DIR* d = opendir(dir().c_str());
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        }
        closedir(d);
        return out;
    }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& r : dest_.list_backups()) out.push_back(r.id);
        return out;
    }

    karvo::test_support::ScratchDir scratch_{"karvo-backup-dest"};
    stdfs::path root_ = scratch_.path();
    BackupDestination dest_{LocalDestination{root_ / "dest"}};
};

TEST_F(Store, StoresArchiveThenRecordUnderTheirNames) {
    const BackupMetadata r = record("n-full-1", 100);
    dest_.store_backup(archive_file("ARCHIVE"), "n-full-1.tar.gz", r);
    EXPECT_EQ(names(), (std::vector<std::string>{"n-full-1.meta.json", "n-full-1.tar.gz"}));
    EXPECT_EQ(test_support::file_text(dir() / "n-full-1.tar.gz"), "ARCHIVE");
    EXPECT_EQ(test_support::file_text(dir() / "n-full-1.meta.json"), metadata_to_json(r));
    struct stat st {};
    ASSERT_EQ(stat((dir() / "n-full-1.tar.gz").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    BackupMetadata summary = r;
    summary.files.clear();
    EXPECT_EQ(dest_.list_backups(), std::vector<BackupMetadata>{summary});
    EXPECT_EQ(dest_.find_backup(r.id), r);
}

TEST_F(Store, AnIdStoredTwiceIsRefusedAndTheFirstStays) {
    const BackupMetadata first = record("n-full-1", 100);
    dest_.store_backup(archive_file("FIRST"), "n-full-1.tar.gz", first);
    // Plain again, or encrypted (another archive name, the same record name).
    for (bool encrypted : {false, true}) {
        BackupMetadata second = record("n-full-1", 101, encrypted);
        EXPECT_EQ(
            error_of([&] { dest_.store_backup(archive_file("SECOND"), archive_file_name(second), second); }),
            "Backup error: Backup n-full-1 already exists");
    }
    // A record taken between the start of a store and its commit: the archive it placed goes again.
    BackupMetadata raced = record("n-full-2", 102);
    auto staged = dest_.begin_store(raced.id, "n-full-2.tar.gz");
    staged->write("RACED");
    put_record(raced);
    EXPECT_EQ(error_of([&] { staged->commit(raced); }), "Backup error: Backup n-full-2 already exists");
    staged.reset();
    EXPECT_EQ(names(),
              (std::vector<std::string>{"n-full-1.meta.json", "n-full-1.tar.gz", "n-full-2.meta.json"}));
    EXPECT_EQ(test_support::file_text(dir() / "n-full-1.tar.gz"), "FIRST");
    EXPECT_EQ(test_support::file_text(dir() / "n-full-1.meta.json"), metadata_to_json(first));
}

TEST_F(Store, AnArchiveNeverCommittedLeavesNothing) {
    {
        auto staged = dest_.begin_store("n-full-1", "n-full-1.tar.gz");
        staged->write(std::string(100000, 'x'));
        EXPECT_EQ(staged->size(), 100000u);
        EXPECT_EQ(names().size(), 1u);  // the hidden file
        EXPECT_EQ(names()[0].rfind(".n-full-1.tar.gz.", 0), 0u);
        EXPECT_TRUE(ids().empty());
    }
    EXPECT_TRUE(names().empty());
}

TEST_F(Store, ListsNewestFirstAndSkipsWhatIsNoRecord) {
    put_record(record("old", 100));
    put_record(record("new", 300));
    put_record(record("tie-a", 200));
    put_record(record("tie-b", 200));
    put("broken.meta.json", "{");
    std::string typo = metadata_to_json(record("typo", 250));
    typo.replace(typo.find("\"full\""), 6, "\"Full\"");
    put("typo.meta.json", typo);
    put("slash.meta.json", metadata_to_json(record("a/b", 250)));
    put(".hidden.meta.json", metadata_to_json(record("hidden", 999)));
    put("other.json", metadata_to_json(record("other", 999)));
    stdfs::create_directories(dir() / "x.meta.json");
    ASSERT_EQ(mkfifo((dir() / "fifo.meta.json").c_str(), 0600), 0);

    std::vector<std::string> ties;
    for (const std::string& name : directory_order()) {
        if (name.starts_with("tie-")) ties.push_back(name.substr(0, 5));
    }
    const std::vector<std::string> expected = {"new", ties[0], ties[1], "old"};
    EXPECT_EQ(ids(), expected);
    EXPECT_EQ(dest_.find_backup("tie-a")->id, "tie-a");
    EXPECT_FALSE(dest_.find_backup("tie"));  // only whole ids
}

// The listing reads each record's summary; the lookup takes the record of the id's own name first,
// whole, and scans the summaries only when that file does not hold the id. A record damaged past its
// summary is listed, and the lookup says what is wrong with it.
TEST_F(Store, RecordsAreListedByTheirSummaryAndFoundByTheirName) {
    BackupMetadata big = record("big", 300);
    for (int i = 0; i < 2000; ++i) big.files.push_back("n/db/" + std::to_string(i) + ".sst");  // past the head
    put_record(big);
    BackupMetadata moved = record("moved", 200);
    put("elsewhere.meta.json", metadata_to_json(moved));
    std::string damaged = metadata_to_json(record("damaged", 100));
    damaged.resize(damaged.size() - 5);
    put("damaged.meta.json", damaged);
    // A record under another's name, older: its own name's record wins for the lookup.
    put("twin.meta.json", metadata_to_json(record("big", 50)));

    EXPECT_EQ(ids(), (std::vector<std::string>{"big", "moved", "damaged", "big"}));
    for (const BackupMetadata& r : dest_.list_backups()) EXPECT_TRUE(r.files.empty()) << r.id;
    EXPECT_EQ(dest_.find_backup("big"), big);
    EXPECT_EQ(dest_.find_backup("moved"), moved);
    EXPECT_EQ(error_of([&] { dest_.find_backup("damaged"); }),
              "Backup error: Backup damaged has a damaged metadata file " + (dir() / "damaged.meta.json").string() +
                  ": EOF while parsing a list at line 13 column 1");
    // The record of the id's name damaged in its summary: the scan warns of it and finds nothing else.
    put("big.meta.json", "{");
    EXPECT_EQ(dest_.find_backup("big")->created_at, SystemTime(std::chrono::seconds(50)));
}

TEST_F(Store, OnlyAMissingDestinationListsAsEmpty) {
    EXPECT_TRUE(ids().empty());  // not there
    std::ofstream(root_ / "file") << "x";
    EXPECT_TRUE(BackupDestination(LocalDestination{root_ / "file" / "sub"}).list_backups().empty());
    EXPECT_EQ(error_of([&] { BackupDestination(LocalDestination{root_ / "file"}).list_backups(); }),
              "Backup error: Cannot read " + (root_ / "file").string() + ": Not a directory (os error 20)");
}

TEST_F(Store, ArchivesAreFoundByTheirExactName) {
    // A stale plain copy beside the encrypted archive, and a backup whose id begins with this one's.
    const BackupMetadata enc = record("n-full-20261215-101500", 100, true);
    put("n-full-20261215-101500.tar.gz", "STALE PLAIN");
    put("n-full-20261215-101500-x-full-20261215-101500.tar.gz", "OTHER NODE");
    put("n-full-20261215-101500.tar.gz.age", "ENCRYPTED");
    UniqueFd fd = dest_.open_archive(enc);
    char buf[64];
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(::read(fd.get(), buf, sizeof buf))), "ENCRYPTED");
    EXPECT_EQ(dest_.archive_path(enc), dir() / "n-full-20261215-101500.tar.gz.age");

    dest_.retrieve_backup(enc, root_ / "copy");
    EXPECT_EQ(test_support::file_text(root_ / "copy"), "ENCRYPTED");

    const BackupMetadata gone = record("n-full-20261215-101501", 100);
    put("n-full-20261215-101501.tar.gz.age", "only the other form");
    EXPECT_EQ(error_of([&] { dest_.open_archive(gone); }),
              "Backup error: Backup n-full-20261215-101501 not found");
    EXPECT_EQ(error_of([&] { dest_.retrieve_backup(gone, root_ / "copy2"); }),
              "Backup error: Backup n-full-20261215-101501 not found");
    EXPECT_FALSE(stdfs::exists(root_ / "copy2"));
}

TEST_F(Store, DeletesOnlyTheBackupsOwnFiles) {
    put_record(record("default", 1));
    put("default.tar.gz", "a");
    put("default.tar.gz.age", "b");
    put_record(record("default-full-20261215-101500", 2));
    put("default-full-20261215-101500.tar.gz", "c");
    put(".default.tar.gz.x1y2z3", "in progress");
    dest_.delete_backup("default");
    EXPECT_EQ(names(),
              (std::vector<std::string>{".default.tar.gz.x1y2z3", "default-full-20261215-101500.meta.json",
                                        "default-full-20261215-101500.tar.gz"}));
    dest_.delete_backup("nothing-here");  // no error
    EXPECT_EQ(names().size(), 3u);
    EXPECT_EQ(error_of([&] { BackupDestination(LocalDestination{root_ / "absent"}).delete_backup("x"); }),
              "IO error: No such file or directory (os error 2)");
}

class Manager : public ::testing::Test {
protected:
    void config(const std::string& text) const {
        stdfs::create_directories(home_ / ".karvo");
        std::ofstream(home_ / ".karvo" / "config.toml") << text;
    }
    karvo::test_support::ScratchDir scratch_{"karvo-backup-home"};
    stdfs::path home_ = scratch_.path();
    karvo::test_support::ScopedHome scoped_home_{home_};
};

TEST_F(Manager, LoadsTheConfigurationFirst) {
    BackupManager m = create_backup_manager(std::nullopt, std::nullopt, false);
    EXPECT_EQ(m.destination.value(),
              BackupDestination::Variant(LocalDestination{home_ / ".ossinet" / "backups"}));
    EXPECT_FALSE(m.key_file);
    EXPECT_TRUE(m.compression);

    config(
        "[general]\nversion = \"0.1.0\"\ndata_dir = \"/srv/node\"\n\n[components]\n\n[nodes]\ninstances = "
        "[]\n");
    m = create_backup_manager("n1", std::nullopt, true);
    EXPECT_EQ(m.destination.value(), BackupDestination::Variant(LocalDestination{"/srv/node/backups"}));
    EXPECT_EQ(m.key_file, home_ / ".karvo" / "backup-keys" / "backup.pub");
    EXPECT_EQ(m.node, "n1");

    // A broken configuration is reported even with a destination given, before the destination.
    config("[general\n");
    for (const char* dest : {"/elsewhere", "sftp://host"}) {
        try {
            create_backup_manager(std::nullopt, dest, false);
            ADD_FAILURE() << "no error";
        } catch (const KarvoError& e) {
            EXPECT_EQ(e.kind(), KarvoError::Kind::TomlParse) << e.message();
        }
    }
}

}  // namespace
}  // namespace karvo::backup
