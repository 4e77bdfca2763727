#include "backup/restore_journal.hpp"

#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "backup/metadata.hpp"
#include "backup/restore_failure.hpp"
#include "backup/sources.hpp"
#include "base/error.hpp"
#include "base/sha256.hpp"
#include "keys/key_set.hpp"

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

// Version 4, the one written, is version 3 with the keys folder's part after the moves: a flag,
// then where it is set the root, the stamp and the account files set aside.
//
// Version 3: the magic word ended by NUL, then fields in binary, each number a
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
constexpr std::string_view kJournalMagic = "karvo-restore-journal 4";
constexpr std::string_view kJournalMagicV3 = "karvo-restore-journal 3";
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

std::optional<Journal> decode_binary(std::string_view bytes, int version) {
    Reader r(bytes);
    Journal j;
    j.version = version;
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
    if (version >= 4) {
        const std::optional<unsigned char> keeps = r.byte();
        if (!keeps || *keeps > 1) return std::nullopt;
        if (*keeps == 1) {
            const std::optional<std::uint64_t> root = r.number();
            const std::optional<std::int64_t> when = r.signed_number();
            const std::optional<std::size_t> aside = r.count(1);
            if (!root || *root >= j.roots.size() || !when || !aside) return std::nullopt;
            Journal::Keep keep{static_cast<std::size_t>(*root), *when, {}};
            for (std::size_t i = 0; i < *aside; ++i) {
                std::optional<std::string> name = r.text();
                if (!name) return std::nullopt;
                keep.set_aside.push_back(std::move(*name));
            }
            j.keep = std::move(keep);
        }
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

}  // namespace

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
    // Only an account's own files are ever set aside, and only in the keys folder.
    if (j.keep) {
        if (j.keep->root >= roots.size()) return false;
        for (const std::string& name : j.keep->set_aside)
            if (std::find(keys::kAccountFiles.begin(), keys::kAccountFiles.end(), name) ==
                keys::kAccountFiles.end())
                return false;
    }
    return true;
}

std::size_t max_journal_bytes() { return 9 * max_record_bytes() + kJournalRoom; }

std::optional<Journal> decode(std::string_view bytes) {
    const std::size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    if (bytes.substr(0, nul) == kJournalMagic) return decode_binary(bytes.substr(nul + 1), 4);
    if (bytes.substr(0, nul) == kJournalMagicV3) return decode_binary(bytes.substr(nul + 1), 3);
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
    w.flag(j.keep.has_value());
    if (j.keep) {
        w.number(j.keep->root);
        w.signed_number(j.keep->when);
        w.number(j.keep->set_aside.size());
        for (const std::string& name : j.keep->set_aside) w.text(name);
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

PlannedState planned_state(const struct statx& st) {
    return {static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)),
            st.stx_ino,
            st.stx_size,
            st.stx_mtime.tv_sec,
            st.stx_mtime.tv_nsec,
            st.stx_ctime.tv_sec,
            st.stx_ctime.tv_nsec};
}

PlannedState placed_state(const struct stat& st) {
    PlannedState s;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime_sec = st.st_mtim.tv_sec;
    s.mtime_nsec = st.st_mtim.tv_nsec;
    return s;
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

}  // namespace karvo::backup::journal
