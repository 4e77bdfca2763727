// The metrics endpoint's request parser, fed as the server feeds it: the bytes in pieces of a size
// the first byte picks, pipelined requests one after the other, each refusal ending the
// connection.
#include <algorithm>
#include <array>
#include <optional>

#include "fuzz_support.hpp"
#include "base/time.hpp"
#include "monitor/request_parser.hpp"
#include "monitor/snapshot.hpp"

namespace {

const karvo::monitor::Snapshot& snapshot() {
    static const karvo::monitor::Snapshot s{};
    return s;
}

// The head of the answer, as the server writes it: it must fit the buffer it is given.
void write_head(const karvo::monitor::Answer& answer, karvo::monitor::Persistence persistence) {
    std::array<char, karvo::monitor::kMaxHeadSize> head{};
    const std::size_t n = karvo::monitor::write_head(answer, persistence, "Sun, 06 Nov 1994 08:49:37 GMT", head);
    if (n > head.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace karvo;
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    monitor::ServerLimits limits;
    limits.max_header_bytes = 1024;
    limits.max_body_bytes = 4096;
    std::string buffered;
    std::optional<monitor::RequestParser> parser;
    for (std::size_t at = 1; at < size; at += piece) {
        buffered.append(reinterpret_cast<const char*>(data + at), std::min(piece, size - at));
        for (;;) {
            if (buffered.empty()) break;
            if (!parser) parser.emplace(limits);
            const monitor::ParseStep step = monitor::parse_step(*parser, buffered);
            if (step.used > buffered.size()) __builtin_trap();
            buffered.erase(0, step.used);
            if (step.refusal) {
                write_head(monitor::refusal(*step.refusal), monitor::Persistence::Close);
                return 0;
            }
            if (step.done) {
                const bool keep = parser->keep_alive();
                const auto persistence = !keep ? monitor::Persistence::Close
                                         : parser->version == 10 ? monitor::Persistence::KeepAliveHttp10
                                                                 : monitor::Persistence::KeepAlive;
                write_head(monitor::answer(parser->method, parser->route, snapshot(), karvo::now_utc()), persistence);
                parser.reset();
                if (!keep) return 0;
                continue;
            }
            if (step.need_more || step.used == 0) break;
        }
    }
    return 0;
}
