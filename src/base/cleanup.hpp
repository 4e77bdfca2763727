// What a run must not leave behind when a signal ends it: the temporaries it made and the child
// process groups it waits for. Each maker of a temporary enters it here until it is committed or
// removed, holding a flock on it all that time, and the process runner enters each child. On SIGINT,
// SIGTERM or SIGHUP a thread of its own ends the children (SIGTERM to each group, SIGKILL 2 s later),
// removes the temporaries (never through a link), puts the terminal back and ends karvo by that
// signal, so that its parent sees how it ended.
//
// The handlers and the thread are set up at the first entry: a run that makes nothing and runs
// nothing pays nothing at start. A caller that blocks these signals in every thread and reads them
// itself (the HA daemon's ordered stop) keeps them: the thread never takes one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace karvo {

enum class TemporaryKind { File, Folder };

// One temporary of this run in the registry. While it is entered, a flock on it tells every other
// run's sweep that it is in use, and a signal that ends karvo removes it. Leaving (release() or the
// destructor) drops the lock and removes nothing: the file is its maker's to commit or remove, and
// it does that first.
class HeldTemporary {
public:
    HeldTemporary() = default;
    // Enters `path`, just made by this run. `fd`, when given, is a descriptor on it whose open file
    // the lock is taken on (a duplicate is kept, so the maker may close its own); a folder is opened
    // here. Never throws: a temporary that cannot be locked (a file system without locks) is still
    // entered, and only a sweep could take it for a leftover.
    HeldTemporary(const std::filesystem::path& path, TemporaryKind kind, int fd = -1);
    HeldTemporary(HeldTemporary&& other) noexcept;
    HeldTemporary& operator=(HeldTemporary&& other) noexcept;
    HeldTemporary(const HeldTemporary&) = delete;
    HeldTemporary& operator=(const HeldTemporary&) = delete;
    ~HeldTemporary();

    bool entered() const { return id_ != 0; }
    // Leaves the registry: the temporary was committed (renamed to its own name) or removed.
    void release() noexcept;

private:
    std::uint64_t id_ = 0;
};

// Held by the runner from just before it starts a child until the child is entered (RunningChild):
// a signal's cleanup waits for the starts under way, so that no child started in the moment
// between its fork and its entry is left running when karvo ends. Once a cleanup is under way, no
// child starts: the calling thread waits there for the end.
class ChildStart {
public:
    ChildStart();
    ChildStart(const ChildStart&) = delete;
    ChildStart& operator=(const ChildStart&) = delete;
    // A start that failed, or one whose child was entered.
    ~ChildStart();

private:
    friend class RunningChild;
    // Under the registry's lock.
    void finish_locked() noexcept;
    bool open_ = true;
};

// Held while a file is written over in place (write_over): a signal's cleanup waits for the write
// to end, however long it takes, since ending karvo in its midst would leave an operator's file
// cut, with no copy of it anywhere. Once a cleanup is under way no such write begins, and one that
// ends meanwhile goes no further: the calling thread waits there for the end.
class InPlaceWrite {
public:
    InPlaceWrite();
    InPlaceWrite(const InPlaceWrite&) = delete;
    InPlaceWrite& operator=(const InPlaceWrite&) = delete;
    ~InPlaceWrite();
};

// Held by a run for the whole of work that must end whole or be undone by the run itself, which
// no cleanup of temporaries could do for it (a restore, from before its staging directory is made
// to its end): a signal's cleanup waits for it, however long it takes, while the run sees
// cleanup_under_way() and stops where it can. Temporaries its thread makes meanwhile are entered
// all the same (the cleanup takes its list after the work). One is held for the whole work, never
// one per step, and the work writes no file in place: its thread may not wait for a cleanup that
// waits for the work, so there an InPlaceWrite (or held work within it) begun once the cleanup has
// begun throws IoError. A child it runs (a short query) does not wait either: for a thread that
// holds HeldWork, once a cleanup is under way a ChildStart throws IoError, a child started in the
// moment the cleanup began is killed and reaped as any that ends, a child running as the signal
// comes is ended by the cleanup at once (SIGTERM, SIGKILL 2 s later), before it waits for the work,
// and a RunningChild's end returns, so that the work sees cleanup_under_way() and ends; other
// threads' children wait for the end as before.
// Meanwhile SIGQUIT is taken as the other end signals are (unless ignored or someone else's, or no
// cleanup thread could be started), so that it, too, waits for the work. Once the cleanup has
// begun no held work begins; at its end the calling thread waits there for the end.
class HeldWork {
public:
    HeldWork();
    HeldWork(const HeldWork&) = delete;
    HeldWork& operator=(const HeldWork&) = delete;
    ~HeldWork();

private:
    bool quit_taken_ = false;
};

// Held by a run over a step that must not be cut between its first act and its last: once a
// promotion's fence has been sent to the peer, no node of the pair runs until this host's start has
// been asked, and a signal then (a closed terminal or a dropped session, a supervisor's stop, a
// Ctrl-\ after a Ctrl-C that seemed to do nothing) would leave the pair with none. While it is
// held, SIGINT, SIGTERM and SIGHUP (those karvo takes) and SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGIO, SIGPWR and SIGSTKFLT (taken for the window where they have their
// default action; an ignored one stays ignored) are held: noted, a second one too, and nothing else
// done; no cleanup begins, and the run's children start and end as they would without a signal.
// The first one held prints one line on standard error, "<signal> held: <held_text>" (the
// caller's words for when the run ends, cut at 512 bytes), so that the operator's key is seen to
// be taken. SIGPIPE stays SigpipeGuard's; the signals of a fault or a resource limit and the
// real-time ones keep their own action. A held signal
//   - once release() says the step reached its end, is due: the run goes on to report what it did,
//     and ends as that signal ends it (end_run_if_signal_due, from main after the report);
//   - when the value goes without release() (the step failed), acts at once, as an end signal does;
//   - still held `limit` after the value was made, acts then: a step gone past its own bounds must
//     not keep karvo from ending.
// Only SIGKILL cuts the step short. Unlike HeldWork, nothing is refused meanwhile, and a cleanup
// that ends held work's children never begins during it. Without a cleanup thread (none could be
// started) nothing is held: the signals keep their default action. One at a time.
class HeldSignals {
public:
    HeldSignals(std::chrono::milliseconds limit, std::string_view held_text);
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    ~HeldSignals();

    // The step reached its end: from here a signal acts as it would without the hold, and one
    // held meanwhile is due.
    void release();

private:
    void close(bool reached_end);
    // The signals taken for the window go back to their default action.
    void give_back_signals() noexcept;
    bool open_ = false;
    unsigned taken_ = 0;  // bits of the signals taken for the window, in their table's order
};

// The signal that HeldSignals holds or that is due after its release; 0 when none. For a run that
// leaves out what it would still do (a hook script, a health wait) once one is due.
int held_signal();

// Ends karvo by the due signal (HeldSignals), after the cleanup; returns when none is due. For the
// end of a run, once it has reported what it did.
void end_run_if_signal_due();

// A child of the runner in the registry, from its start until it is reaped and its group ended.
// `own_group`: the child leads a process group of its own, which is what is signalled; otherwise
// the process alone, and only until it is reaped.
class RunningChild {
public:
    // Ends `start`.
    RunningChild(pid_t pid, bool own_group, ChildStart& start);
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;
    // Leaves the registry. When a signal is ending karvo meanwhile, the calling thread waits there
    // for the end instead of going on with a child that the signal's cleanup stopped.
    ~RunningChild();

    // To be called just before the child is reaped: from then on its pid may be another process's.
    void reaping() noexcept;

private:
    std::uint64_t id_ = 0;
};

// Puts the terminal back when a signal ends karvo (a question in raw mode, a hidden cursor); the
// function runs on the cleanup thread before karvo ends. nullptr takes it away again.
void set_terminal_restorer(void (*restore)());

// Installs the handlers and starts the cleanup thread now rather than at the first entry: for code
// that saves and later restores a signal's disposition around a child of its own.
void watch_end_signals();

// Ends karvo as `sig` from outside would: after the cleanup, when anything was ever entered. For a
// Ctrl+C that arrives as a key.
[[noreturn]] void end_run_by_signal(int sig);

// For a run that ends where it stands, with nothing unwound (out of memory where nothing could take
// it): the children's groups get SIGTERM and the temporaries are removed, as a signal's cleanup
// does, without waiting for anything and without the allocator. The temporaries stay while work is
// held (HeldWork) or a file written over in place; nothing is done while the registry is held.
void clean_up_where_it_stands() noexcept;

// Sets `handler` for `sig` (SA_RESTART: the calls it interrupts go on) only while the signal has
// its default action: an ignored signal stays ignored (nohup), and a handler someone else set is
// theirs. Whether it was set.
bool take_default_signal(int sig, void (*handler)(int));

// Whether a signal's cleanup is under way, from the moment the signal is noted (before the cleanup
// thread wakes): code that sees its work ended under it waits for the end rather than reporting a
// failure that is none, and a run that ends meanwhile waits for the signal's end, not its own.
bool cleanup_under_way();
// Waits for the end of the process when a cleanup is under way; returns at once otherwise.
void wait_if_cleanup_under_way();

// What marks a folder as a temporary of karvo's: an empty file of this name (0600, the folder's
// owner), made exclusively before anything else in the folder and taken away just before the
// folder takes a lasting name. A folder of a temporary's name without it is never swept: it may be
// an operator's (an unpacked bundle, a backup renamed by hand).
inline constexpr std::string_view TEMPORARY_MARKER = ".karvo-temporary";

// The length of the random part of a temporary's name: letters and digits, [A-Za-z0-9], of which
// the last TEMPORARY_CHECK_LENGTH are the check of all the name before them
// (temporary_name_check). The check is what proves a name karvo's own: whatever its mode, a file
// whose check holds is a temporary that karvo made, while an operator's look-alike
// (".node.toml.karvo-backup") or the six-character name of an older karvo, which carried no
// check, never is.
inline constexpr std::size_t TEMPORARY_RANDOM_LENGTH = 12;
inline constexpr std::size_t TEMPORARY_CHECK_LENGTH = 2;
// The 62 letters and digits of the random part and its check, in the order of their values.
inline constexpr std::string_view TEMPORARY_ALPHABET =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The check that ends the random part of a temporary's name which begins with `before` (all of
// the name up to the check: the maker's prefix and the random characters drawn): two letters and
// digits, the CRC-32 of `before` written in base 62, least significant digit first. A check, not a
// secret: it tells karvo's names from names that merely look like them, and needs no library.
std::string temporary_name_check(std::string_view before);

// Whether a file is one that karvo makes empty and alone may remove: a regular file of this user
// (the effective uid), with a single link, mode 0600 exactly, empty. A temporary folder's marker
// and a lock file (FileLock) are made so; anything else at such a name is another's, and kept.
bool is_own_empty_file(const struct stat& st);

// The status of the TEMPORARY_MARKER in the folder open at `folder` (an O_PATH descriptor will do)
// where it is as mark_temporary_folder makes it (is_own_empty_file); nullopt where there is none,
// or anything else at its name. With its name's check, what proves a folder one of karvo's
// temporaries.
std::optional<struct stat> temporary_marker(int folder);

// Whether a folder, by its own status, is as the maker of temporary folders leaves one it was killed
// in before its marker (between mkdirat and the marker's open): of this user, with no bits for its
// group or others (made 0700, less the umask). With its name's check, such a folder is karvo's,
// and goes by rmdir alone, which takes it only while it holds nothing; one holding anything stays.
bool unmarked_temporary_folder(const struct stat& st);

// The exact shape of one maker's temporary names, part after part: karvo's own leftovers are told
// from an operator's look-alikes by it, never by a glob that takes both.
class TemporaryShape {
public:
    explicit TemporaryShape(TemporaryKind kind) : kind_(kind) {}

    // These characters themselves.
    TemporaryShape& text(std::string_view literal);
    // `count` characters 0-9: where the maker writes digits (a date, a time).
    TemporaryShape& digits(std::size_t count);
    // The maker's random part: TEMPORARY_RANDOM_LENGTH letters and digits, the last ones the check
    // of the name before them.
    TemporaryShape& random();
    // One character or more: a name the maker was given (a backup's id).
    TemporaryShape& any();

    TemporaryKind kind() const { return kind_; }
    // Whether the shape has a random part, whose check then proves a name of it karvo's.
    bool checked() const;
    bool matches(std::string_view name) const;

private:
    enum class PartKind { Text, Digits, Random, Any };
    struct Part {
        PartKind kind;
        std::string text;
        std::size_t count = 0;
    };
    // Whether the shape's parts from `part` on match what is left of `name` from `at`.
    bool matches_from(std::size_t part, std::string_view name, std::size_t at) const;

    TemporaryKind kind_;
    std::vector<Part> parts_;
};

// Removes what killed runs left of one maker's temporaries in `dir`: an entry goes only when it
// proves to be karvo's own and abandoned, that is when all of these hold:
//   - its name has one of the `shapes` (its check included), and it is of that shape's kind;
//   - by its own status (a link is never followed), of this user: a regular file with a single
//     link, whatever its mode (a file killed once it had its final mode still carries its check),
//     or a folder;
//   - a folder holds its TEMPORARY_MARKER, as the marker is made (is_own_empty_file), or of a
//     checked shape, is empty and as unmarked_temporary_folder tells (a maker killed before its
//     marker): that one goes by rmdir alone;
//   - the file, the folder's marker, or the unmarked folder itself is an hour old, and no run holds
//     it (flock).
// A shape with no random part has no check to prove a name karvo's, and asks what karvo makes
// there to show it by its status: a folder is 0700 and marked, a file is a lock file as FileLock
// makes it (is_own_empty_file), the only file of such a shape. A folder goes with all it holds;
// no link is followed. Silent and best effort: what cannot be read or removed stays, and the
// caller goes on.
void sweep_stale_temporaries(const std::filesystem::path& dir, const std::vector<TemporaryShape>& shapes);
void sweep_stale_temporaries(const std::filesystem::path& dir, const TemporaryShape& shape);
// The same in the folder open at `dir` (an O_PATH descriptor will do), which `shown` names in the
// log: for a folder reached by descriptor, whose path may lead elsewhere by now.
void sweep_stale_temporaries(int dir, const std::filesystem::path& shown,
                             const std::vector<TemporaryShape>& shapes);

// Removes the folder `path` with all it holds as remove_tree_at (base/safe_dir.hpp) removes it, by
// descriptors all the way down, a link in it removed as a link: for a temporary folder known by its
// path. False, with `ec`, when something stays.
bool remove_temporary_tree(const std::filesystem::path& path, std::error_code& ec) noexcept;

}  // namespace karvo
