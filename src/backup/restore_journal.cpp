#include "backup/restore_journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <utility>
#include <variant>

#include "backup/destinations.hpp"
#include "backup/metadata.hpp"
#include "backup/restore.hpp"
#include "backup/restore_failure.hpp"
#include "backup/sources.hpp"
#include "base/bounded_read.hpp"
#include "base/cleanup.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/safe_dir.hpp"
#include "base/sha256.hpp"
#include "base/temporary.hpp"
#include "base/tree_walk.hpp"
#include "base/utf8.hpp"

namespace karvo::backup::journal {

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kHiddenRandomBytes = 8;

bool is_hidden_stem(std::string_view stem) {
    return stem.size() == 2 * kHiddenRandomBytes &&
           stem.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The prefix and a stem alone: how a journal before version 3 named each of its files.
bool is_hidden_name(std::string_view name) {
    return name.starts_with(kRestoreNamePrefix) && is_hidden_stem(name.substr(kRestoreNamePrefix.size()));
}

// A name of one folder or file beneath a root, as a journal may plan it.
bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
           !name.starts_with(kRestoreNamePrefix);
}

// The names of a path, "/" left out.
std::size_t components(const stdfs::path& p) {
    std::size_t n = 0;
    for (const stdfs::path& part : p.relative_path())
        if (!part.empty()) ++n;
    return n;
}

// Whether `name` is a staged tree's name, "t" and its index; the index.
std::optional<std::size_t> tree_index(std::string_view name) {
    if (name.size() < 2 || name.size() > 12 || name.front() != 't' ||
        name.find_first_not_of("0123456789", 1) != std::string_view::npos)
        return std::nullopt;
    return static_cast<std::size_t>(std::stoull(std::string(name.substr(1))));
}

// Version 3, the one written: the magic word ended by NUL, then fields in binary, each number a
// variable-length whole number (seven bits a byte, low first; a signed one zigzag-mapped), each text
// its length and its bytes: id, type, node; the roots, each with how many folders of its path the
// restore makes; the stem of the hidden names; the folder table beyond the roots' own entries
// (parent, name, made); the files (folder, name, whether the name was there, then its dev, ino,
// size, mtime and ctime, then the size and mtime the file gets); the moves (folder, tree, files);
// and "end" and NUL, without which the journal was cut short. Its size follows the record's: a file
// costs its name and tens of bytes, a folder its name and a few, however deep.
//
// Versions 1 and 2, read back: words ended by NUL, the one byte no path and no id holds: a magic
// word, then "id", "type" and "node" with their values, "root" PATH for each root, "dir" PATH for
// each directory made, "file" ROOT REL HIDDEN BEFORE PLACED for each file (BEFORE "-" for a name
// planned absent, else seven numbers joined by ","; PLACED three: size and mtime), "move" ROOT REL
// STAGED COUNT for each staged tree, and "end". Version 1 had no BEFORE and PLACED.
constexpr std::string_view kJournalMagic = "karvo-restore-journal 3";
constexpr std::string_view kJournalMagicV2 = "karvo-restore-journal 2";
constexpr std::string_view kJournalMagicV1 = "karvo-restore-journal 1";
constexpr std::string_view kJournalEnd = std::string_view("end\0", 4);

// The bytes a file and a folder of the table cost at most, beyond their names: the numbers at
// their longest (an index 5 bytes, a name's length 3, a size 9, a time 10 and its nanoseconds 5).
// The bound of max_journal_bytes rests on them; a test holds the encoding to it.
constexpr std::size_t kMostFileBytes = 5 + 3 + 1 + (10 + 10 + 9 + 10 + 5 + 10 + 5) + (9 + 10 + 5);
constexpr std::size_t kMostFolderBytes = 5 + 3 + 1;
static_assert(kMostFileBytes + 1 <= 9 * (1 + 2 + 8), "a file in a root costs the record 11 bytes at least");
static_assert(kMostFolderBytes + 1 <= 9 * 2, "a folder costs the record its name and a slash");

// Beyond the record's share: the magic word, the id, type and node, the stem, the counts and the
// roots' paths, a few kilobytes at most where the roots' paths stay within PATH_MAX.
constexpr std::size_t kJournalRoom = std::size_t{64} << 10;

class Writer {
public:
    void raw(std::string_view bytes) { out_.append(bytes); }
    void flag(bool set) { out_.push_back(set ? '\1' : '\0'); }
    void number(std::uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<char>(v));
    }
    void signed_number(std::int64_t v) {
        number((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
    }
    void text(std::string_view t) {
        number(t.size());
        out_.append(t);
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// The fewest bytes an entry is written in (Writer: a number takes a byte at least, a text its
// length and its bytes): a root its path, of a byte at least, and its count of folders made; a
// folder its parent, name and flag; a file its folder, name and flag and the size and mtime it
// gets; a move its three numbers.
constexpr std::size_t kLeastRootBytes = 1 + 1 + 1;
constexpr std::size_t kLeastFolderBytes = 1 + 1 + 1;
constexpr std::size_t kLeastFileBytes = 1 + 1 + 1 + 3;
constexpr std::size_t kLeastMoveBytes = 3;

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    std::optional<std::uint64_t> number() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (in_.empty()) return std::nullopt;
            const auto b = static_cast<unsigned char>(in_.front());
            in_.remove_prefix(1);
            if (shift == 63 && b > 1) return std::nullopt;  // past 64 bits
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        return std::nullopt;
    }
    std::optional<std::int64_t> signed_number() {
        const std::optional<std::uint64_t> u = number();
        if (!u) return std::nullopt;
        return static_cast<std::int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
    }
    // A count of entries, each at least `least` bytes long: never more than the bytes left hold, so
    // that room reserved for them is no more than reading them would take.
    std::optional<std::size_t> count(std::size_t least) {
        const std::optional<std::uint64_t> n = number();
        if (!n || *n > in_.size() / least) return std::nullopt;
        return static_cast<std::size_t>(*n);
    }
    std::optional<std::string> text() {
        const std::optional<std::uint64_t> n = number();
        if (!n || *n > in_.size()) return std::nullopt;
        std::string t(in_.substr(0, static_cast<std::size_t>(*n)));
        in_.remove_prefix(static_cast<std::size_t>(*n));
        return t;
    }
    std::optional<unsigned char> byte() {
        if (in_.empty()) return std::nullopt;
        const auto b = static_cast<unsigned char>(in_.front());
        in_.remove_prefix(1);
        return b;
    }
    bool rest_is(std::string_view tail) const { return in_ == tail; }

private:
    std::string_view in_;
};

void put_state(Writer& w, const PlannedState& s, bool whole) {
    if (whole) {
        w.number(s.dev);
        w.number(s.ino);
    }
    w.number(s.size);
    w.signed_number(s.mtime_sec);
    w.signed_number(s.mtime_nsec);
    if (whole) {
        w.signed_number(s.ctime_sec);
        w.signed_number(s.ctime_nsec);
    }
}

std::optional<PlannedState> get_state(Reader& r, bool whole) {
    std::optional<std::uint64_t> dev = 0, ino = 0;
    if (whole) {
        dev = r.number();
        ino = r.number();
    }
    const std::optional<std::uint64_t> size = r.number();
    const std::optional<std::int64_t> mtime = r.signed_number(), mtime_nsec = r.signed_number();
    std::optional<std::int64_t> ctime = 0, ctime_nsec = 0;
    if (whole) {
        ctime = r.signed_number();
        ctime_nsec = r.signed_number();
    }
    if (!dev || !ino || !size || !mtime || !mtime_nsec || !ctime || !ctime_nsec) return std::nullopt;
    return PlannedState{*dev, *ino, *size, *mtime, *mtime_nsec, *ctime, *ctime_nsec};
}

std::optional<Journal> decode_binary(std::string_view bytes) {
    Reader r(bytes);
    Journal j;
    std::optional<std::string> id = r.text(), type = r.text(), node = r.text();
    const std::optional<std::size_t> roots = r.count(kLeastRootBytes);
    if (!id || !type || !node || !roots) return std::nullopt;
    j.id = std::move(*id);
    j.type = std::move(*type);
    j.node = std::move(*node);
    std::vector<stdfs::path> root_paths;
    std::vector<std::size_t> made_to_root;
    for (std::size_t i = 0; i < *roots; ++i) {
        std::optional<std::string> p = r.text();
        const std::optional<std::uint64_t> made = r.number();
        if (!p || p->empty() || !made || *made > p->size()) return std::nullopt;
        root_paths.emplace_back(std::move(*p));
        made_to_root.push_back(static_cast<std::size_t>(*made));
    }
    j.add_roots(std::move(root_paths));
    j.made_to_root = std::move(made_to_root);
    std::optional<std::string> stem = r.text();
    const std::optional<std::size_t> folders = r.count(kLeastFolderBytes);
    if (!stem || !folders) return std::nullopt;
    j.hidden_stem = std::move(*stem);
    j.folders.reserve(j.folders.size() + *folders);
    for (std::size_t i = 0; i < *folders; ++i) {
        const std::optional<std::uint64_t> parent = r.number();
        std::optional<std::string> name = r.text();
        const std::optional<unsigned char> made = r.byte();
        if (!parent || *parent >= j.folders.size() || !name || !made || *made > 1) return std::nullopt;
        j.add_folder(static_cast<std::size_t>(*parent), std::move(*name), *made == 1);
    }
    const std::optional<std::size_t> files = r.count(kLeastFileBytes);
    if (!files) return std::nullopt;
    j.files.reserve(*files);
    for (std::size_t i = 0; i < *files; ++i) {
        const std::optional<std::uint64_t> folder = r.number();
        std::optional<std::string> name = r.text();
        const std::optional<unsigned char> there = r.byte();
        if (!folder || *folder >= j.folders.size() || !name || !there || *there > 1) return std::nullopt;
        Journal::File f{static_cast<std::size_t>(*folder), std::move(*name), {}, {}};
        if (*there == 1) {
            f.before = get_state(r, true);
            if (!f.before) return std::nullopt;
        }
        const std::optional<PlannedState> placed = get_state(r, false);
        if (!placed) return std::nullopt;
        f.placed = *placed;
        j.files.push_back(std::move(f));
    }
    const std::optional<std::size_t> moves = r.count(kLeastMoveBytes);
    if (!moves) return std::nullopt;
    for (std::size_t i = 0; i < *moves; ++i) {
        const std::optional<std::uint64_t> folder = r.number(), tree = r.number(), count = r.number();
        if (!folder || *folder >= j.folders.size() || !tree || !count) return std::nullopt;
        j.moves.push_back({static_cast<std::size_t>(*folder), static_cast<std::size_t>(*tree),
                           static_cast<std::size_t>(*count)});
    }
    if (!r.rest_is(kJournalEnd)) return std::nullopt;
    return j;
}

std::optional<PlannedState> decode_text_state(std::string_view w, bool whole) {
    std::vector<std::int64_t> n;
    while (true) {
        const std::size_t comma = w.find(',');
        const std::string_view part = w.substr(0, comma);
        if (part.empty() || part.size() > 20) return std::nullopt;
        std::int64_t v = 0;
        std::uint64_t u = 0;
        // Device and inode numbers and sizes are unsigned; times may lie before 1970.
        const bool is_unsigned = whole ? n.size() < 3 : n.empty();
        if (is_unsigned) {
            const auto r = std::from_chars(part.data(), part.data() + part.size(), u);
            if (r.ec != std::errc() || r.ptr != part.data() + part.size()) return std::nullopt;
            v = static_cast<std::int64_t>(u);
        } else {
            const auto r = std::from_chars(part.data(), part.data() + part.size(), v);
            if (r.ec != std::errc() || r.ptr != part.data() + part.size()) return std::nullopt;
        }
        n.push_back(v);
        if (comma == std::string_view::npos) break;
        w.remove_prefix(comma + 1);
    }
    PlannedState s;
    auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    if (whole) {
        if (n.size() != 7) return std::nullopt;
        s = {u(n[0]), u(n[1]), u(n[2]), n[3], n[4], n[5], n[6]};
    } else {
        if (n.size() != 3) return std::nullopt;
        s.size = u(n[0]);
        s.mtime_sec = n[1];
        s.mtime_nsec = n[2];
    }
    return s;
}

// A journal of version 1 or 2, words ended by NUL, put in the table's terms: each file's folder and
// the folders made beneath a root become entries, the hidden names are kept as they are.
std::optional<Journal> decode_words(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const std::size_t nul = text.find('\0');
        if (nul == std::string_view::npos) return std::nullopt;  // cut in a word
        words.push_back(text.substr(0, nul));
        text.remove_prefix(nul + 1);
    }
    std::size_t at = 0;
    auto next = [&]() -> std::optional<std::string_view> {
        if (at >= words.size()) return std::nullopt;
        return words[at++];
    };
    auto field = [&](std::string_view key) -> std::optional<std::string> {
        auto k = next();
        auto v = next();
        if (!k || !v || *k != key) return std::nullopt;
        return std::string(*v);
    };
    // A root's index (at most 4 digits) or a count (at most 12).
    auto number = [](std::optional<std::string_view> w, std::size_t most) {
        return w && !w->empty() && w->size() <= most &&
               w->find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::optional<std::string_view> magic = next();
    if (magic != kJournalMagicV2 && magic != kJournalMagicV1) return std::nullopt;
    Journal j;
    j.version = magic == kJournalMagicV2 ? 2 : 1;
    auto id = field("id");
    auto type = field("type");
    auto node = field("node");
    if (!id || !type || !node) return std::nullopt;
    j.id = *id;
    j.type = *type;
    j.node = *node;
    std::vector<stdfs::path> roots, dirs;
    struct Named {
        std::size_t root;
        std::string rel;
    };
    std::vector<std::pair<Named, std::string>> files;  // and the hidden name
    std::vector<Named> moves;
    for (;;) {
        auto word = next();
        if (!word) return std::nullopt;
        if (*word == "end") {
            if (at != words.size()) return std::nullopt;
            break;
        }
        if (*word == "root" || *word == "dir") {
            auto path = next();
            if (!path || path->empty()) return std::nullopt;
            (*word == "root" ? roots : dirs).emplace_back(std::string(*path));
        } else if (*word == "file") {
            auto root = next();
            auto rel = next();
            auto hidden = next();
            if (!number(root, 4) || !rel || !hidden) return std::nullopt;
            Journal::File f{0, {}, {}, {}};
            if (j.version >= 2) {
                auto before = next();
                auto placed = next();
                if (!before || !placed) return std::nullopt;
                if (*before != "-") {
                    f.before = decode_text_state(*before, true);
                    if (!f.before) return std::nullopt;
                }
                const std::optional<PlannedState> p = decode_text_state(*placed, false);
                if (!p) return std::nullopt;
                f.placed = *p;
            }
            files.push_back({{std::stoul(std::string(*root)), std::string(*rel)}, std::string(*hidden)});
            j.files.push_back(std::move(f));
        } else if (*word == "move") {
            auto root = next();
            auto rel = next();
            auto staged = next();
            auto count = next();
            const std::optional<std::size_t> index = staged ? tree_index(*staged) : std::nullopt;
            if (!number(root, 4) || !rel || !index || !number(count, 12)) return std::nullopt;
            moves.push_back({std::stoul(std::string(*root)), std::string(*rel)});
            j.moves.push_back(
                {0, index.value_or(0), static_cast<std::size_t>(std::stoull(std::string(*count)))});
        } else {
            return std::nullopt;
        }
    }
    j.add_roots(roots);
    FolderIndex known;
    auto entry = [&j, &known](std::size_t root, std::string_view rel) {
        return known.at(root, rel, [&j](std::size_t parent, const std::string& name) {
            return j.add_folder(parent, name, false);
        });
    };
    for (stdfs::path& d : dirs) {
        std::optional<std::size_t> beneath;
        for (std::size_t r = 0; r < roots.size() && !beneath; ++r)
            if (d != roots[r] && at_or_below(d, roots[r])) beneath = r;
        if (!beneath) {
            // On the way to a root: that root's made folders reach up to it.
            bool above = false;
            for (std::size_t r = 0; r < roots.size(); ++r) {
                if (!at_or_below(roots[r], d)) continue;
                const std::size_t made = components(roots[r]) - components(d) + 1;
                j.made_to_root[r] = std::max(j.made_to_root[r], made);
                above = true;
            }
            if (!above) return std::nullopt;
            continue;
        }
        const std::size_t f = entry(*beneath, d.lexically_relative(roots[*beneath]).native());
        j.folders[f].made = true;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Named& n = files[i].first;
        if (n.root >= roots.size()) return std::nullopt;
        j.files[i].folder = entry(n.root, parent_of(n.rel));
        j.files[i].name = last_of(n.rel);
        j.hidden_names.push_back(std::move(files[i].second));
    }
    for (std::size_t i = 0; i < moves.size(); ++i) {
        const Named& n = moves[i];
        if (n.root >= roots.size() || n.rel.empty()) return std::nullopt;
        j.moves[i].folder = entry(n.root, n.rel);
    }
    return j;
}

// Whether a journal read back only does what a restore with these roots could have planned: its
// files and folders are plain names beneath its roots, each file put in place from a hidden name
// beside it, each tree moved to a folder beneath a root, and the folders it made on the way to a
// root lie on that root's path.
bool sound(const Journal& j, const std::vector<stdfs::path>& roots) {
    if (j.id.empty() || j.roots != roots || j.made_to_root.size() != roots.size()) return false;
    for (std::size_t r = 0; r < roots.size(); ++r)
        if (j.made_to_root[r] > components(roots[r])) return false;
    for (std::size_t f = roots.size(); f < j.folders.size(); ++f)
        if (!is_plain_name(j.folders[f].name)) return false;
    for (const Journal::File& f : j.files)
        if (!is_plain_name(f.name)) return false;
    if (j.version >= 3 ? !is_hidden_stem(j.hidden_stem) : j.hidden_names.size() != j.files.size())
        return false;
    for (const std::string& h : j.hidden_names)
        if (!is_hidden_name(h)) return false;
    for (const Journal::Move& m : j.moves)
        if (m.folder < roots.size()) return false;
    return true;
}

int root_fd_of(const RootDirs& roots, std::size_t r) {
    return r < roots.size() && roots[r] ? roots[r]->fd() : -1;
}

}  // namespace

std::size_t max_journal_bytes() { return 9 * max_record_bytes() + kJournalRoom; }

std::optional<Journal> decode(std::string_view bytes) {
    const std::size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    if (bytes.substr(0, nul) == kJournalMagic) return decode_binary(bytes.substr(nul + 1));
    return decode_words(bytes);
}

std::string encode(const Journal& j) {
    Writer w;
    w.raw(kJournalMagic);
    w.raw(std::string_view("\0", 1));
    w.text(j.id);
    w.text(j.type);
    w.text(j.node);
    w.number(j.roots.size());
    for (std::size_t r = 0; r < j.roots.size(); ++r) {
        w.text(j.roots[r].native());
        w.number(j.made_to_root[r]);
    }
    w.text(j.hidden_stem);
    w.number(j.folders.size() - j.roots.size());
    for (std::size_t f = j.roots.size(); f < j.folders.size(); ++f) {
        w.number(j.folders[f].parent);
        w.text(j.folders[f].name);
        w.flag(j.folders[f].made);
    }
    w.number(j.files.size());
    for (const Journal::File& f : j.files) {
        w.number(f.folder);
        w.text(f.name);
        w.flag(f.before.has_value());
        if (f.before) put_state(w, *f.before, true);
        put_state(w, f.placed, false);
    }
    w.number(j.moves.size());
    for (const Journal::Move& m : j.moves) {
        w.number(m.folder);
        w.number(m.tree);
        w.number(m.files);
    }
    w.raw(kJournalEnd);
    return w.take();
}

void Journal::add_roots(std::vector<stdfs::path> paths) {
    roots = std::move(paths);
    made_to_root.assign(roots.size(), 0);
    folders.clear();
    for (std::size_t r = 0; r < roots.size(); ++r) folders.push_back({kNone, {}, false, r, 0});
}

std::size_t Journal::add_folder(std::size_t above, std::string folder_name, bool made) {
    const Folder& p = folders[above];
    folders.push_back({above, std::move(folder_name), made, p.root, p.depth + 1});
    return folders.size() - 1;
}

std::string Journal::hidden(std::size_t file) const {
    if (!hidden_names.empty()) return hidden_names[file];
    return fmt::format("{}{}-{}", kRestoreNamePrefix, hidden_stem, file);
}

stdfs::path Journal::path_of(std::size_t folder) const {
    const std::string beneath = rel(folder);
    return beneath.empty() ? roots[folders[folder].root] : roots[folders[folder].root] / beneath;
}

std::string tree_name(std::size_t tree) { return "t" + std::to_string(tree); }

PlannedState planned_state(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
}

PlannedState placed_state(const struct stat& st) {
    PlannedState s;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime_sec = st.st_mtim.tv_sec;
    s.mtime_nsec = st.st_mtim.tv_nsec;
    return s;
}

std::string parent_of(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}
std::string last_of(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

bool at_or_below(const stdfs::path& path, const stdfs::path& base) {
    auto p = path.begin();
    for (const stdfs::path& part : base) {
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

bool has_restore_component(std::string_view rel) {
    while (!rel.empty()) {
        const std::size_t slash = rel.find('/');
        if (rel.substr(0, slash).starts_with(kRestoreNamePrefix)) return true;
        rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    }
    return false;
}

std::string new_hidden_stem() {
    std::uint8_t bytes[kHiddenRandomBytes];
    for (std::size_t got = 0; got < sizeof bytes;) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR) os_failure();
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    return to_hex(bytes, sizeof bytes);
}

bool sync_dir_fd(int fd) { return ::fsync(fd) == 0 || errno == EINVAL; }

int open_dir_beneath(int root, const std::string& rel) {
    if (rel.empty()) return ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    try {
        const SafeDir dir = SafeDir::of_descriptor(root, ".").child(rel, SafeDir::Reach::Beneath);
        return ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } catch (const IoError& e) {
        // Another user's link on the way passes for a link the restore does not go through.
        errno = e.raw_os_error().value_or(ELOOP);
        return -1;
    }
}

Reached reach(const stdfs::path& path) {
    std::vector<std::string> parts;
    for (const stdfs::path& part : path.relative_path()) {
        if (!part.empty() && part != ".") parts.push_back(part.native());
    }
    Reached r{SafeDir::open(path.is_absolute() ? stdfs::path("/") : stdfs::path(".")), {}, {}};
    stdfs::path so_far = path.root_path();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        so_far /= part;
        if (part == "..") {
            r.folder = r.folder.child(part);
            continue;
        }
        const std::optional<struct stat> st = r.folder.stat(part);
        if (!st) {
            for (std::size_t j = i; j < parts.size(); ++j) {
                if (parts[j] == "..") throw IoError::from_errno(ENOENT);
                r.missing.push_back(parts[j]);
            }
            return r;
        }
        if (!S_ISDIR(st->st_mode) && !S_ISLNK(st->st_mode)) {
            r.blocked = so_far;
            return r;
        }
        try {
            r.folder = r.folder.child(part);
        } catch (const IoError& e) {
            if (e.raw_os_error() != ENOTDIR) throw;
            r.blocked = so_far;  // a link of the operator's own to a file
            return r;
        }
    }
    return r;
}

MadeDirs::~MadeDirs() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        ::unlinkat(it->first.fd(), it->second.c_str(), AT_REMOVEDIR);
}

void MadeDirs::add(const SafeDir& parent, std::string name) {
    made_.emplace_back(SafeDir::of_descriptor(parent.fd(), parent.path()), std::move(name));
}

bool sync_folder(int dir) {
    const UniqueFd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return readable && sync_dir_fd(readable.get());
}

SafeDir make_missing(Reached r, const std::function<std::optional<FileOwner>(std::size_t)>& owner,
                     MadeDirs* made) {
    if (r.blocked) throw IoError::from_errno(ENOTDIR);
    const mode_t mode = 0777 & ~current_umask();
    for (std::size_t i = 0; i < r.missing.size(); ++i) {
        const std::string& name = r.missing[i];
        std::optional<SafeDir> next;
        try {
            next.emplace(r.folder.create_new_folder(name, mode, owner ? owner(i) : std::nullopt));
            if (made) made->add(r.folder, name);
            if (!sync_folder(r.folder.fd())) throw IoError::last_os_error();
        } catch (const IoError& e) {
            if (e.raw_os_error() != EEXIST || next) throw;
            next.emplace(r.folder.child(name));  // made meanwhile by another run
        }
        r.folder = std::move(*next);
    }
    return std::move(r.folder);
}

Reached reach_for_restore(const stdfs::path& path) {
    try {
        return reach(path);
    } catch (const IoError& e) {
        if (!e.raw_os_error())
            throw KarvoError::backup(fmt::format("Cannot restore into {}: {}", shown(path), e.message()));
        throw KarvoError::io(e);
    }
}

RootDirs reach_roots(const std::vector<stdfs::path>& paths) {
    RootDirs roots;
    for (const stdfs::path& p : paths) {
        Reached r = reach_for_restore(p);
        if (r.exists())
            roots.emplace_back(std::move(r.folder));
        else
            roots.emplace_back();
    }
    return roots;
}

std::string FolderTree::rel(std::size_t f) const {
    std::vector<std::size_t> chain;
    std::size_t size = 0;
    for (std::size_t n = f; parent(n) != kNone; n = parent(n)) {
        chain.push_back(n);
        size += name(n).size() + 1;
    }
    std::string out;
    out.reserve(size);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!out.empty()) out += '/';
        out += name(*it);
    }
    return out;
}

FolderTree::Way FolderTree::way(std::size_t from, std::size_t to) const {
    Way w;
    std::size_t n = to;
    while (depth(n) > depth(from)) {
        w.down.push_back(n);
        n = parent(n);
    }
    for (; depth(from) > depth(n); from = parent(from)) ++w.up;
    for (; n != from; from = parent(from), ++w.up) {
        w.down.push_back(n);
        n = parent(n);
    }
    std::reverse(w.down.begin(), w.down.end());
    return w;
}

std::optional<std::size_t> FolderIndex::child(std::size_t parent, const std::string& name) const {
    const auto it = children_.find({parent, name});
    if (it == children_.end()) return std::nullopt;
    return it->second;
}

FolderCursor::FolderCursor(const FolderTree& tree, std::function<int(std::size_t)> root_fd)
    : tree_(tree), root_fd_(std::move(root_fd)) {}

int FolderCursor::open(std::size_t f) {
    if (trail_ && at_.back() == f) return trail_->fd();
    if (!trail_ || tree_.root(at_.front()) != tree_.root(f)) return walk_to(f);
    // Up to the folder above both, then down to it.
    const FolderTree::Way way = tree_.way(at_.back(), f);
    for (std::size_t k = 0; k < way.up; ++k)
        if (!up()) return walk_to(f);
    for (const std::size_t n : way.down)
        if (!descend(n)) return -1;
    return trail_->fd();
}

bool FolderCursor::up() {
    if (at_.size() < 2 || !trail_->up()) return false;
    at_.pop_back();
    return true;
}

bool FolderCursor::descend(std::size_t f) {
    failed_ = f;
    const int err = trail_->down(tree_.name(f).c_str());
    if (err == 0) {
        at_.push_back(f);
        return true;
    }
    if (err != ELOOP && err != ENOTDIR) {
        errno = err;
        return false;
    }
    // A link at the name (or a file): the walk from the root judges it.
    UniqueFd fd(open_dir_beneath(root_fd_(tree_.root(f)), tree_.rel(f)));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return false;
    trail_->push(std::move(fd), file_id(st));
    at_.push_back(f);
    return true;
}

int FolderCursor::walk_to(std::size_t f) {
    trail_.reset();
    at_.clear();
    failed_ = FolderTree::kNone;
    const int root = root_fd_(tree_.root(f));
    if (root < 0) {
        errno = ENOENT;
        return -1;
    }
    std::vector<std::size_t> chain;
    std::size_t top = f;
    for (; tree_.parent(top) != FolderTree::kNone; top = tree_.parent(top)) chain.push_back(top);
    try {
        trail_.emplace(root);
    } catch (const IoError& e) {
        errno = e.raw_os_error().value_or(EIO);
        return -1;
    }
    at_.push_back(top);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if (!descend(*it)) return -1;
    return trail_->fd();
}

int system_rename(int dir, const char* from, const char* to) { return ::renameat(dir, from, dir, to); }

namespace {

// Puts what the staged folder open at `from` holds into the folder open at `to`, one by one: folders
// made where missing (with the staged one's owner), files renamed over their final names. For a
// staged tree whose place a folder took meanwhile. Both trees are walked side by side by the one
// walk of a tree (base/tree_walk.hpp), at any depth with a few descriptors, each way up proven on
// both sides: a folder of the target moved meanwhile stops the merge there. Returns 0, or the error
// number.
int merge_tree(int from, int to) {
    try {
        TreeWalk staged(from, {});
        FolderTrail target(to);
        for (;;) {
            switch (staged.next()) {
                case TreeWalk::Step::End:
                    return 0;
                case TreeWalk::Step::Moved:
                    return ENOENT;
                case TreeWalk::Step::Left:
                    if (!target.up()) return ENOENT;
                    break;
                case TreeWalk::Step::Entry: {
                    const char* n = staged.name().c_str();
                    struct stat st {};
                    if (::fstatat(staged.dir(), n, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
                    if (!S_ISDIR(st.st_mode)) {
                        if (::renameat(staged.dir(), n, target.fd(), n) != 0) return errno;
                        break;
                    }
                    if (::mkdirat(target.fd(), n, st.st_mode & 07777) == 0) {
                        if (::fchownat(target.fd(), n, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
                            return errno;
                    } else if (errno != EEXIST) {
                        return errno;
                    }
                    if (const int err = target.down(n)) return err;
                    if (staged.enter() != TreeWalk::Entered::Yes) return ENOENT;
                    break;
                }
            }
        }
    } catch (const IoError& e) {
        return e.raw_os_error().value_or(EIO);
    }
}

}  // namespace

void finish(const Journal& j, int staging, const RootDirs& roots, const RenameFn& rename, Renamed renamed) {
    std::size_t total = j.files.size();
    for (const Journal::Move& m : j.moves) total += m.files;
    std::size_t done = 0;
    auto stopped = [&](int err) {
        throw KarvoError::backup(fmt::format(
            "Restore of {} stopped after {} of {} files: {}; run karvo backup restore {} again to "
            "finish it",
            utf8_lossy(j.id), done, total, os_error_text(err), utf8_lossy(j.id)));
    };
    std::set<std::size_t> touched;
    FolderCursor cursor(j, [&roots](std::size_t r) { return root_fd_of(roots, r); });
    for (std::size_t i = 0; i < j.files.size(); ++i) {
        const Journal::File& f = j.files[i];
        const int dir = cursor.open(f.folder);
        if (dir < 0) stopped(errno);
        const std::string hidden = j.hidden(i);
        struct stat st {};
        if (renamed == Renamed::Some && ::fstatat(dir, hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) stopped(errno);
            ++done;
            continue;
        }
        if (rename(dir, hidden.c_str(), f.name.c_str()) != 0) stopped(errno);
        touched.insert(f.folder);
        ++done;
    }
    for (const Journal::Move& m : j.moves) {
        const std::size_t above = j.parent(m.folder);
        const int dir = cursor.open(above);
        if (dir < 0) stopped(errno);
        const std::string staged = tree_name(m.tree);
        const char* name = j.name(m.folder).c_str();
        int err = ::renameat2(staging, staged.c_str(), dir, name, RENAME_NOREPLACE) == 0 ? 0 : errno;
        if (err == EINVAL || err == ENOSYS) {  // a file system without a rename that never replaces
            struct stat st {};
            err = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0   ? EEXIST
                  : ::renameat(staging, staged.c_str(), dir, name) == 0 ? 0
                                                                        : errno;
        }
        if (err == EEXIST) {
            UniqueFd from(::openat(staging, staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!from) stopped(errno);
            const int to = cursor.open(m.folder);
            if (to < 0) stopped(errno);
            if (const int merge_err = merge_tree(from.get(), to)) stopped(merge_err);
        } else if (err != 0 && err != ENOENT) {  // gone: moved before
            stopped(err);
        }
        touched.insert(above);
        done += m.files;
    }
    for (const std::size_t folder : touched) {
        const int dir = cursor.open(folder);
        if (dir < 0 || !sync_dir_fd(dir))
            log::warn(kRestoreLog,
                      fmt::format("Could not sync {}: {}", shown(j.path_of(folder)), os_error_text(errno)));
    }
}

void take_back(const Journal& j, int staging, const RootDirs& roots) {
    FolderCursor cursor(j, [&roots](std::size_t r) { return root_fd_of(roots, r); });
    for (std::size_t i = 0; i < j.files.size(); ++i) {
        const int dir = cursor.open(j.files[i].folder);
        if (dir >= 0) ::unlinkat(dir, j.hidden(i).c_str(), 0);
    }
    // A tree's top folder is karvo's only once its move happened, which left nothing of the tree in
    // the staging directory: a folder that stands there otherwise was made by someone else, whatever
    // the table says (a karvo before this one marked it made).
    std::vector<bool> made(j.folders.size(), false);
    for (std::size_t f = 0; f < j.folders.size(); ++f) made[f] = j.folders[f].made;
    for (const Journal::Move& m : j.moves) {
        struct stat st {};
        made[m.folder] =
            ::fstatat(staging, tree_name(m.tree).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    }
    // Children come after their parents in the table: from its end, each folder is removed before the
    // one above it, from that one, and only when empty. A folder found missing tells that those
    // beneath it are (a tree never moved): they are not looked for again, whatever the depth.
    std::vector<bool> absent(j.folders.size(), false);
    for (std::size_t f = j.folders.size(); f-- > j.roots.size();) {
        if (!made[f] || absent[f]) continue;
        const int dir = cursor.open(j.folders[f].parent);
        if (dir >= 0) {
            ::unlinkat(dir, j.folders[f].name.c_str(), AT_REMOVEDIR);
        } else if (errno == ENOENT) {
            for (std::size_t n = j.folders[f].parent; n != FolderTree::kNone; n = j.folders[n].parent) {
                absent[n] = true;
                if (n == cursor.failed_at()) break;
            }
        }
    }
    // The folders on the way to a root, from their parents as the walk reaches them now: a later
    // root's are made beneath an earlier one's, and go first.
    for (std::size_t r = j.roots.size(); r-- > 0;) {
        stdfs::path made = j.roots[r];
        for (std::size_t k = 0; k < j.made_to_root[r] && made.has_relative_path();
             ++k, made = made.parent_path()) {
            try {
                const SafeDir parent = SafeDir::open(made.parent_path());
                ::unlinkat(parent.fd(), made.filename().c_str(), AT_REMOVEDIR);
            } catch (const IoError&) {
            }
        }
    }
}

void remove_staging(int staging, const SafeDir& parent, const std::string& name) {
    ::unlinkat(staging, kCommit, 0);
    ::unlinkat(staging, kPlan, 0);
    std::vector<std::string> names;
    try {
        names = SafeDir::of_descriptor(staging, parent.path() / name).entries();
    } catch (const IoError&) {
    }
    for (const std::string& n : names) {
        if (::unlinkat(staging, n.c_str(), 0) == 0 || errno != EISDIR) continue;
        try {
            remove_tree_at(staging, n, parent.path() / name);  // a staged tree
        } catch (const IoError&) {
        }
    }
    if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) != 0)
        log::warn(kRestoreLog,
                  fmt::format("Could not remove {}: {}", shown(parent.path() / name), os_error_text(errno)));
}

namespace {

// The journal `mark` of the staging directory open at `dir`, when the operator wrote it
// (operators_own) and no one else may change it: a journal names files that root renames over
// others.
enum class JournalRead { Missing, Untrusted, Unreadable };
std::variant<std::string, JournalRead> read_journal(const SafeDir& dir, const char* mark) {
    try {
        const std::optional<struct stat> st = dir.stat(mark);
        if (!st) return JournalRead::Missing;
        UniqueFd fd = dir.open_regular(mark);
        struct stat fst {};
        if (::fstat(fd.get(), &fst) != 0) return JournalRead::Unreadable;
        if (!written_by_operator(fst)) return JournalRead::Untrusted;
        return read_to_limit(fd.get(), max_journal_bytes());
    } catch (const IoError& e) {
        if (e.raw_os_error() == ELOOP) return JournalRead::Untrusted;  // a link at the mark's name
        return JournalRead::Unreadable;
    }
}

// How a committed journal's files stand now: the first of its names that changed since it was
// written (a file still to place whose final name is no longer as planned, a placed one that no
// longer has the size and time it was given, a folder where a tree is still to move, a folder that
// cannot be reached), and how many of its files are in place.
struct Standing {
    std::optional<stdfs::path> changed;
    std::size_t placed = 0;
    std::size_t total = 0;
};

Standing standing_of(const Journal& j, int staging, const RootDirs& roots) {
    Standing s;
    auto changed = [&](std::size_t folder, const std::string& name) {
        if (!s.changed) s.changed = j.path_of(folder) / name;
    };
    FolderCursor cursor(j, [&roots](std::size_t r) { return root_fd_of(roots, r); });
    for (std::size_t i = 0; i < j.files.size(); ++i) {
        const Journal::File& f = j.files[i];
        ++s.total;
        const int dir = cursor.open(f.folder);
        if (dir < 0) {
            changed(f.folder, f.name);
            continue;
        }
        struct stat hidden {
        }, final_st{};
        const bool pending = ::fstatat(dir, j.hidden(i).c_str(), &hidden, AT_SYMLINK_NOFOLLOW) == 0;
        const bool there = ::fstatat(dir, f.name.c_str(), &final_st, AT_SYMLINK_NOFOLLOW) == 0;
        const bool absent = !there && errno == ENOENT;
        if (!pending) ++s.placed;
        const bool as_left = pending ? (f.before ? there && planned_state(final_st) == *f.before : absent)
                                     : there && placed_state(final_st) == f.placed;
        if (!as_left) changed(f.folder, f.name);
    }
    for (const Journal::Move& m : j.moves) {
        s.total += m.files;
        struct stat st {};
        if (::fstatat(staging, tree_name(m.tree).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            s.placed += m.files;  // moved before
            continue;
        }
        const int dir = cursor.open(j.parent(m.folder));
        if (dir < 0 || ::fstatat(dir, j.name(m.folder).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            errno != ENOENT)
            changed(j.parent(m.folder), j.name(m.folder));
    }
    return s;
}

void leave_staging(const stdfs::path& path, std::string_view why) {
    log::warn(kRestoreLog, fmt::format("Leaving {}: {}", shown(path), why));
}

void replay_one(const SafeDir& place, const std::string& name, const Replay& replay) {
    const stdfs::path path = place.path() / name;
    UniqueFd dir(::openat(place.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;  // a hidden name a journal lists, or gone
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) os_failure();
        log::debug(kRestoreLog, fmt::format("{} belongs to a restore that runs", shown(path)));
        return;
    }
    struct stat dst {};
    if (::fstat(dir.get(), &dst) != 0) os_failure();
    if (!operators_own(dst)) {
        leave_staging(path, "it belongs to another user");
        return;
    }
    const SafeDir staging = SafeDir::of_descriptor(dir.get(), path);
    for (const char* mark : {kCommit, kPlan}) {
        const bool committed = mark == std::string_view(kCommit);
        std::variant<std::string, JournalRead> text = read_journal(staging, mark);
        if (text.index() == 1 && std::get<JournalRead>(text) == JournalRead::Missing) continue;
        if (text.index() == 1 && std::get<JournalRead>(text) == JournalRead::Untrusted) {
            leave_staging(path, "its journal is owned by another user or writable by others");
            return;
        }
        std::optional<Journal> j;
        if (text.index() == 0) j = decode(std::get<std::string>(text));
        if (!j && !committed) break;  // a plan cut short: nothing was prepared yet
        std::optional<std::vector<stdfs::path>> roots;
        if (j) roots = replay.roots(*j);
        if (!j || !roots || !sound(*j, *roots)) {
            leave_staging(path, "its journal is not one of a restore into this node's folders");
            return;
        }
        const RootDirs dirs = reach_roots(*roots);
        if (committed) {
            // Finished only over files still as it left them: put over work done since on the mix,
            // the old backup would destroy newer data.
            std::string why;
            if (j->version < 2) {
                why = "its journal predates this version of karvo";
            } else if (const Standing st = standing_of(*j, dir.get(), dirs); st.changed) {
                why = fmt::format("{} changed since; {} of its {} files had been put in place",
                                  shown(*st.changed), st.placed, st.total);
                if (j->id != replay.restoring)
                    why += fmt::format("; run karvo backup restore {} again to restore it whole",
                                       utf8_lossy(j->id));
            }
            if (why.empty()) {
                replay.before_finish(*j);
                finish(*j, dir.get(), dirs, replay.rename);
                remove_staging(dir.get(), place, name);
                log::warn(kRestoreLog, "Finished the interrupted restore of " + utf8_lossy(j->id));
            } else {
                take_back(*j, dir.get(), dirs);
                remove_staging(dir.get(), place, name);
                log::warn(kRestoreLog, fmt::format("Took back the rest of the interrupted restore of {}: {}",
                                                   utf8_lossy(j->id), why));
            }
        } else {
            take_back(*j, dir.get(), dirs);
            remove_staging(dir.get(), place, name);
            log::warn(kRestoreLog, "Took back the interrupted restore of " + utf8_lossy(j->id));
        }
        return;
    }
    // Nothing a journal names to take back (or a plan cut short, before which nothing was prepared):
    // the folder goes only when it proves to be a staging directory karvo made, as the sweep of
    // temporaries knows one, by its name's check and its marker. An operator's look-alike stays.
    if (!unique_name_shape(TemporaryKind::Folder, kRestoreNamePrefix).matches(name) ||
        !temporary_marker(dir.get())) {
        leave_staging(path, "it holds no journal and is not a staging directory of karvo's");
        return;
    }
    remove_staging(dir.get(), place, name);
}

}  // namespace

void replay_journals(const std::vector<const SafeDir*>& places, const Replay& replay) {
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const SafeDir* place : places) {
        struct stat st {};
        if (::fstat(place->fd(), &st) != 0) os_failure();
        if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
        std::vector<std::string> names;
        try {
            for (std::string& n : place->entries())
                if (std::string_view(n).starts_with(kRestoreNamePrefix)) names.push_back(std::move(n));
        } catch (const IoError& e) {
            throw KarvoError::io(e);
        }
        for (const std::string& n : names) replay_one(*place, n, replay);
    }
}

}  // namespace karvo::backup::journal
