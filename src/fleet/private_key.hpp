// Decoding the fleet's private key for libssh: unencrypted OpenSSH, PKCS#8 and PKCS#1 keys, never
// with a passphrase and never a prompt.
#pragma once

#include <string>
#include <variant>

#include "base/libssh.hpp"

namespace karvo::fleet {

// An owned libssh key.
class PrivateKey {
public:
    explicit PrivateKey(ssh_key key) : key_(key) {}
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;
    PrivateKey(PrivateKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    ~PrivateKey();
    ssh_key get() const { return key_; }

private:
    ssh_key key_;
};

// The key, or the decoder's description of why the text is not an unencrypted private key.
std::variant<PrivateKey, std::string> decode_private_key(const std::string& text);

}  // namespace karvo::fleet
