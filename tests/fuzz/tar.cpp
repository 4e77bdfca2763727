// Tar archives: the release archive (.tar.gz) the update takes its binary from, and a backup
// archive restored into a directory, which must never write outside it. The first byte picks.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "backup/restore.hpp"
#include "base/archive.hpp"
#include "fuzz_support.hpp"
#include "update/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace karvo;
    static const fuzz::ScratchDir scratch;
    const fuzz::Split in = fuzz::split(data, size, 3);
    const unsigned pick = in.pick;
    const std::string_view bytes = in.rest;
    switch (pick) {
        case 0:
            fuzz::refused_cleanly([&] { (void)update::extract_binary_from_tar_gz(bytes, "lunoros"); });
            break;
        case 1:
        case 2: {
            scratch.reset();
            const auto archive = scratch.path() / "backup.tar";
            const auto target = scratch.path() / "target";
            std::ofstream(archive, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            std::filesystem::create_directory(target);
            fuzz::refused_cleanly([&] { backup::extract_archive(archive, target, pick == 2); });
            // Whatever the archive holds, nothing lands beside the target.
            for (const auto& e : std::filesystem::directory_iterator(scratch.path())) {
                const auto name = e.path().filename();
                if (name != "backup.tar" && name != "target") __builtin_trap();
            }
            break;
        }
    }
    return 0;
}
