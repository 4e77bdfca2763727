// What the operator's command printed on one node, kept whole in bounded memory: the node's first
// MEMORY_BYTES (both streams together) in memory, the rest of each stream in an unlinked spool file
// of its own, so that a killed karvo leaves nothing behind. Where no spool can be made (TMPDIR
// gone, read-only, not the user's to write), the rest stays in memory too, within the cap of every
// child's output. The bytes are kept as they came; they are decoded (lossy UTF-8) piece by piece
// when written out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.hpp"
#include "fleet/connection.hpp"

namespace karvo::fleet {

// The bytes of one output stream: a part in memory, the rest (if any) in a spool file.
class KeptStream {
public:
    // Pieces of this size are read back from a spool.
    static constexpr std::size_t READ_PIECE = std::size_t{64} << 10;

    KeptStream() = default;
    // All in memory, as it stands.
    KeptStream(std::string bytes) : head_(std::move(bytes)) {}  // NOLINT: a text is a kept stream
    KeptStream(const char* bytes) : head_(bytes) {}              // NOLINT

    bool empty() const { return size() == 0; }
    std::uint64_t size() const;

    // The bytes in order, in pieces of at most `piece_bytes`. Throws IoError when a spool cannot
    // be read back.
    void for_each_piece(const std::function<void(std::string_view)>& fn,
                        std::size_t piece_bytes = READ_PIECE) const;
    // The same decoded as lossy UTF-8, each piece ending on a whole character: the pieces joined
    // are utf8_lossy of the whole.
    void for_each_text_piece(const std::function<void(std::string_view)>& fn,
                             std::size_t piece_bytes = READ_PIECE) const;
    // The whole decoded text (for small outputs and tests).
    std::string text() const;

    bool operator==(const KeptStream& other) const;

private:
    friend class KeptOutput;
    struct Spool;

    std::string head_;
    std::shared_ptr<Spool> spool_;  // shared by copies; closed with the last
};

// The sink of the operator's command: its two streams, kept. A spool that cannot be made leaves
// the node's output in memory from then on, both streams together within `memory_limit`; past it
// the rest is dropped, and the call fails with "output could not be kept: cannot make a spool file
// in <folder>: <system error text>". A spool that cannot be written (no room, an I/O error): the
// rest is dropped, and the call fails with "output could not be kept: <system error text>".
// Neither stops the command.
class KeptOutput final : public OutputSink {
public:
    static constexpr std::size_t MEMORY_BYTES = std::size_t{256} << 10;

    // The spools are made in temp_dir() when first needed. `memory_limit` stands in for
    // CAPTURE_LIMIT where a test must reach it.
    explicit KeptOutput(std::size_t memory_bytes = MEMORY_BYTES, std::size_t memory_limit = CAPTURE_LIMIT)
        : memory_left_(memory_bytes), memory_limit_(memory_limit) {}

    bool keep(bool is_stderr, std::string_view piece) override;
    std::optional<std::string> failure(const std::string& command) const override;

    KeptStream& out() { return out_; }
    KeptStream& err() { return err_; }

private:
    // The stream's spool, made when first needed: false when none can be made (no_spool_ says
    // why).
    bool spool_ready(KeptStream& stream);
    void spool(KeptStream& stream, std::string_view piece);
    void drop_all(std::string why);

    std::size_t memory_left_;   // before the spools begin
    std::size_t memory_limit_;  // with no spool
    KeptStream out_;
    KeptStream err_;
    std::optional<std::string> no_spool_;  // why none could be made
    std::optional<std::string> lost_;      // why the rest was dropped
};

}  // namespace karvo::fleet
