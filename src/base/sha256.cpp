/*
 * Computes SHA-256 through libcrypto, over memory or a file read in pieces, as 32 raw bytes or
 * lowercase hex. A digest object takes any number of updates, then one finish; after that both
 * throw logic_error. The one-shot helpers run the same sequence on a local object, whose
 * destructor frees the context even when a read or update throws.
 */
#include "base/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "base/bounded_read.hpp"
#include "base/error.hpp"
#include "base/libcrypto.hpp"

namespace karvo {

Sha256::Sha256() {
    const auto& api = libcrypto();
    ctx_ = api.EVP_MD_CTX_new();
    if (!ctx_ || api.EVP_DigestInit_ex(ctx_, api.EVP_sha256(), nullptr) != 1)
        throw std::runtime_error(libcrypto_error("cannot start a SHA-256 digest"));
}

Sha256::~Sha256() {
    if (ctx_) libcrypto().EVP_MD_CTX_free(ctx_);
}

void Sha256::update(std::string_view data) {
    if (finished_) throw std::logic_error("Sha256::update after finish");
    // An empty view may hold a null pointer, which so never reaches libcrypto.
    if (data.empty()) return;
    if (libcrypto().EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1)
        throw std::runtime_error(libcrypto_error("SHA-256 update failed"));
}

std::array<std::uint8_t, 32> Sha256::finish() {
    if (finished_) throw std::logic_error("Sha256::finish called twice");
    // Set before the final call, so that a digest whose finish failed can't be used again either.
    finished_ = true;
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    if (libcrypto().EVP_DigestFinal_ex(ctx_, digest.data(), &len) != 1 || len != digest.size())
        throw std::runtime_error(libcrypto_error("SHA-256 finish failed"));
    return digest;
}

std::string Sha256::finish_hex() {
    auto digest = finish();
    return to_hex(digest.data(), digest.size());
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0xa7 gives "a" (10), then "7".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    Sha256 digest;
    digest.update(data);
    return digest.finish_hex();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
    const UniqueFd fd = open_regular_file(path);
    Sha256 digest;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal came before any byte was read, so trying again skips nothing.
            if (errno == EINTR) continue;
            throw IoError::last_os_error();
        }
        if (n == 0) break;
        // Only the n bytes just read: a short read leaves older bytes behind them.
        digest.update(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    return digest.finish_hex();
}

}  // namespace karvo
