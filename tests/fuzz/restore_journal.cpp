// A restore's journal, read back from a staging directory by the next restore: any version, cut
// short or forged. What reads back is written again as it was read.
#include <cstdlib>

#include "backup/restore_journal.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace journal = karvo::backup::journal;
    const std::optional<journal::Journal> read = journal::decode(karvo::fuzz::text_of(data, size));
    if (!read) return 0;
    const std::string written = journal::encode(*read);
    const std::optional<journal::Journal> again = journal::decode(written);
    if (!again || journal::encode(*again) != written) std::abort();
    return 0;
}
