// Out of memory is the host's limit: the failure names what the run was doing where the allocation
// failed (before any scope unwound), a thread names what its starter was doing, and the line is
// made without the allocator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "base/cleanup.hpp"
#include "base/out_of_memory.hpp"
#include "base/temporary.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "monitor/snapshot.hpp"
#include "scratch.hpp"
#include "thread_starts.hpp"

namespace karvo {
namespace {

// The new handler of a run, for the length of a test.
class OutOfMemoryHandled {
public:
    OutOfMemoryHandled() : old_(std::get_new_handler()) { handle_out_of_memory(); }
    ~OutOfMemoryHandled() { std::set_new_handler(old_); }
    OutOfMemoryHandled(const OutOfMemoryHandled&) = delete;
    OutOfMemoryHandled& operator=(const OutOfMemoryHandled&) = delete;

private:
    std::new_handler old_;
};

// What the library's operator new does when the allocator refuses (as under `prlimit --as`): it
// calls the new handler. Called here directly, since the sanitizer's allocator, which the unit tests
// also run under, reports a refusal itself and never calls it; the end-to-end rows make real ones.
void allocate_too_much() { std::get_new_handler()(); }

// What an out-of-memory failure of `f` names, as main reads it; "" when `f` did not fail so.
template <typename F>
std::string named_by(F&& f) {
    try {
        f();
    } catch (const std::bad_alloc& e) {
        return out_of_memory_activity(e);
    }
    return "";
}

TEST(OutOfMemory, TheInnermostActivityWhereTheAllocationFailedIsNamed) {
    const OutOfMemoryHandled handled;
    const Activity command("running the command");
    EXPECT_STREQ(current_activity(), "running the command");
    // Named by the step that failed, though its scope is gone when the failure is read.
    EXPECT_EQ(named_by([] {
                  const Activity step("reading the backup's record");
                  { const Activity inner("listing the files to back up"); }
                  allocate_too_much();
              }),
              "reading the backup's record");
    EXPECT_STREQ(current_activity(), "running the command");
    // A library's own refusal, thrown by hand, names it the same way.
    EXPECT_EQ(named_by([] {
                  const Activity step("unpacking the release");
                  throw_out_of_memory();
              }),
              "unpacking the release");
    // A plain std::bad_alloc from elsewhere: what is in force where it is read.
    EXPECT_EQ(named_by([] { throw std::bad_alloc(); }), "running the command");
}

TEST(OutOfMemory, NoActivityIsTheWholeCommand) {
    const OutOfMemoryHandled handled;
    EXPECT_EQ(current_activity(), nullptr);
    EXPECT_EQ(named_by([] { allocate_too_much(); }), "running the command");
}

TEST(OutOfMemory, AThreadBeginsWithWhatItsStarterWasDoing) {
    const OutOfMemoryHandled handled;
    std::string seen;
    std::string failed;
    {
        const Activity step("making the debug bundle");
        Thread t = start_thread([&] {
            seen = current_activity() ? current_activity() : "";
            failed = named_by([] {
                const Activity own("reading the node's journal");
                allocate_too_much();
            });
        });
        t.join();
    }
    EXPECT_EQ(seen, "making the debug bundle");
    EXPECT_EQ(failed, "reading the node's journal");
    // A thread started with none in force has none.
    Thread t = start_thread([&] { seen = current_activity() ? current_activity() : "none"; });
    t.join();
    EXPECT_EQ(seen, "none");
}

TEST(OutOfMemory, TheLineNamesTheLimitOnlyWhereThereIsOne) {
    const struct {
        unsigned long long limit;
        std::string line;
    } cases[] = {
        {0, "karvo: out of memory while creating the backup\n"},
        {150ULL << 20,
         "karvo: out of memory while creating the backup (the host gave it 150 MiB of address space)\n"},
        {8ULL << 30,
         "karvo: out of memory while creating the backup (the host gave it 8192 MiB of address space)\n"},
        {150000000,
         "karvo: out of memory while creating the backup (the host gave it 150000000 bytes of address "
         "space)\n"},
    };
    for (const auto& c : cases) {
        char buf[512];
        const unsigned n = format_out_of_memory_line(buf, sizeof buf, "creating the backup", c.limit);
        EXPECT_EQ(std::string(buf, n), c.line) << c.limit;
    }
    // A buffer too small for the text still ends the line.
    char small[16];
    const unsigned n = format_out_of_memory_line(small, sizeof small, "creating the backup", 0);
    EXPECT_EQ(std::string(small, n), "karvo: out of m\n");
}

// A body that lets the failure out has no caller to hand it to: status 1 and the line, the activity
// its starter was in, never std::terminate. Nothing unwinds there, so what a signal's cleanup
// would remove goes all the same, unless a restore holds its work: its temporaries may hold what it
// set aside, for its journal to put back.
TEST(OutOfMemoryDeathTest, AFailureNothingCanTakeEndsWithTheLineAndTheSignalsCleanup) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const test_support::DeathTestFolder folder("KARVO_UNIT_OUT_OF_MEMORY_DIR");
    const test_support::ScopedVariable tmpdir("TMPDIR", folder.path().string());
    for (const bool held : {false, true}) {
        const std::filesystem::path made = folder.path() / (held ? "held" : "free");
        EXPECT_EXIT(
            {
                const OutOfMemoryHandled handled;
                std::optional<HeldWork> work;
                if (held) work.emplace();
                const TempFile* temporary = new TempFile;
                std::ofstream(made) << temporary->path().string() << "\n";
                const Activity step("making the debug bundle");
                Thread t = start_thread([] { allocate_too_much(); });
                t.join();
            },
            ::testing::ExitedWithCode(1),
            "^karvo: out of memory while making the debug bundle( \\(the host gave it .*)?\n$");
        std::string temporary;
        std::ifstream(made) >> temporary;
        ASSERT_FALSE(temporary.empty());
        EXPECT_EQ(std::filesystem::exists(temporary), held) << temporary;
        std::filesystem::remove(temporary);
    }
}

// A plain std::bad_alloc that a body lets out (a library's refusal, thrown by hand without an
// activity) names what the body's starter was doing, not the whole command.
TEST(OutOfMemoryDeathTest, APlainFailureOutOfAThreadNamesItsStartersActivity) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const OutOfMemoryHandled handled;
            const Activity step("making the debug bundle");
            Thread t = start_thread([] {
                const Activity own("reading the node's journal");
                throw std::bad_alloc();
            });
            t.join();
        },
        ::testing::ExitedWithCode(1),
        "^karvo: out of memory while making the debug bundle( \\(the host gave it .*)?\n$");
}

TEST(BackgroundCollector, OneThatCannotStartFailsTheStart) {
    const test_support::ThreadStartsLimited none(0);
    auto state = std::make_shared<monitor::MetricsState>("n1", now_utc());
    try {
        monitor::BackgroundCollector collector(state, std::chrono::seconds(15),
                                               [] { return monitor::NodeMetrics::zero(now_utc()); });
        FAIL() << "started without a thread";
    } catch (const KarvoError& e) {
        EXPECT_EQ(e.message(), "cannot start the metrics collector: " + test_support::kThreadRefused);
    }
}

}  // namespace
}  // namespace karvo
