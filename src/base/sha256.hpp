// SHA-256 over libcrypto, fed in pieces (a download as it streams, a file as it is read).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace karvo {

class Sha256 {
public:
    // Throws dynlib::LoadError when libcrypto cannot be loaded.
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    void update(std::string_view data);
    // The digest; the object cannot be fed afterwards.
    std::array<std::uint8_t, 32> finish();
    // The digest as 64 lower-case hexadecimal digits.
    std::string finish_hex();

private:
    evp_md_ctx_st* ctx_ = nullptr;
    bool finished_ = false;
};

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);
// The digest of a file's content, read in blocks. Throws IoError.
std::string sha256_file_hex(const std::filesystem::path& path);

std::string to_hex(const std::uint8_t* data, std::size_t size);

}  // namespace karvo
