/*
 * Hands the request to the service function, mapping a count of 0 to nullopt, and rethrows
 * KarvoError as ChainedError with its message alone.
 */
#include "cli/commands/logs.hpp"

#include <optional>

#include "base/error.hpp"
#include "service/logs.hpp"

namespace karvo::cli {

void handle_logs(const std::string& node_id, std::uint64_t lines, bool follow) {
    try {
        service::show_logs(node_id, lines == 0 ? std::nullopt : std::optional<std::uint64_t>(lines), follow);
    } catch (const KarvoError& e) {
        throw ChainedError(e.message());
    }
}

}  // namespace karvo::cli
