// What a source build needs on the host: the distribution's build packages (Debian family, through
// `sudo apt-get`), the GPU toolkit on request, and the node software's toolchain (rustup).
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace karvo::provision {

inline constexpr std::array<std::string_view, 9> REQUIRED_PACKAGES = {
    "build-essential", "pkg-config", "libssl-dev",   "git",     "curl",
    "clang",           "cmake",      "libclang-dev", "llvm-dev"};
inline constexpr std::array<std::string_view, 4> OPTIONAL_PACKAGES = {"jq", "htop", "tmux", "unzip"};
inline constexpr std::array<std::string_view, 2> CUDA_PACKAGES = {"nvidia-cuda-toolkit", "nvidia-cuda-dev"};

// The marker of a Debian-family host.
inline constexpr const char* DEBIAN_VERSION_FILE = "/etc/debian_version";
// Below CUDA_REPOSITORY_URL.
inline constexpr std::string_view CUDA_KEYRING_PATH =
    "/compute/cuda/repos/ubuntu2204/x86_64/cuda-keyring_1.1-1_all.deb";

// The whole step. Throws KarvoError: Io when a program cannot be started, Installation when one failed.
void install_prerequisites(bool cuda);

void apt_update();
// Nothing for an empty list.
void apt_install(std::span<const std::string_view> packages);
void install_cuda_toolkit();
void install_rust_toolchain();

bool is_debian_family();
bool has_nvidia_gpu();
bool has_nvcc();
// <home>/.cargo/bin/rustup when that file exists, else "rustup" from PATH.
std::string rustup_program();

}  // namespace karvo::provision
