// Journal lines (journalctl -o json) and plain log files.
#include "diagnostics/journal_scan.hpp"
#include "diagnostics/logs.hpp"
#include "fuzz_support.hpp"

// Splits the input into a reader number and a text, then runs one of three log readers on that
// text: the single-line journal scanner, the journal JSON parser or the plain log parser.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace karvo;
    const fuzz::Split in = fuzz::split(data, size, 3);
    const unsigned pick = in.pick;
    const std::string_view text = in.rest;
    fuzz::refused_cleanly([&] {
        switch (pick) {
            case 0: {
                diagnostics::JsonScratch scratch;
                diagnostics::JournalFields fields;
                if (diagnostics::scan_journal_line(text, scratch, fields) == diagnostics::ScanStatus::Ok) {
                    std::string out;
                    // The scan leaves the message as raw JSON string text, so unescaping is a
                    // second step, reached only when the scan succeeded and found a message.
                    if (fields.message) diagnostics::unescape_json_string(fields.message->raw, out);
                }
                break;
            }
            case 1: (void)diagnostics::parse_journal_json(text); break;
            case 2: (void)diagnostics::parse_log_file(text, "lunor"); break;
        }
    });
    return 0;
}
