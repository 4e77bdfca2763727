// The status command: the run state of every configured node, as text or as the JSON array that
// other hosts parse. Per-node problems never fail it; an unreadable config.toml does.
#pragma once

namespace karvo::cli {

void handle_status(bool detailed, bool json);

}  // namespace karvo::cli
