// libcrypto (OpenSSL 3), opened at first use: the one table of its functions that every subsystem
// shares (digests, X25519, HKDF, ChaCha20-Poly1305, HMAC, random bytes, X.509, PEM keys). Add a function by
// adding its name to the list.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "base/dynlib.hpp"

#define KARVO_LIBCRYPTO_SYMBOLS(X) \
    X(ERR_get_error)               \
    X(ERR_error_string_n)          \
    X(EVP_sha256)                  \
    X(EVP_sha1)                    \
    X(EVP_MD_CTX_new)              \
    X(EVP_MD_CTX_free)             \
    X(EVP_DigestInit_ex)           \
    X(EVP_DigestUpdate)            \
    X(EVP_DigestFinal_ex)          \
    X(EVP_chacha20_poly1305)       \
    X(EVP_CIPHER_CTX_new)          \
    X(EVP_CIPHER_CTX_free)         \
    X(EVP_CIPHER_CTX_ctrl)         \
    X(EVP_EncryptInit_ex)          \
    X(EVP_EncryptUpdate)           \
    X(EVP_EncryptFinal_ex)         \
    X(EVP_DecryptInit_ex)          \
    X(EVP_DecryptUpdate)           \
    X(EVP_DecryptFinal_ex)         \
    X(EVP_PKEY_new_raw_private_key) \
    X(EVP_PKEY_new_raw_public_key) \
    X(EVP_PKEY_get_raw_public_key) \
    X(EVP_PKEY_get_raw_private_key) \
    X(EVP_PKEY_free)               \
    X(EVP_PKEY_CTX_new)            \
    X(EVP_PKEY_CTX_new_id)         \
    X(EVP_PKEY_CTX_free)           \
    X(EVP_PKEY_keygen_init)        \
    X(EVP_PKEY_keygen)             \
    X(EVP_PKEY_derive_init)        \
    X(EVP_PKEY_derive_set_peer)    \
    X(EVP_PKEY_derive)             \
    X(EVP_PKEY_CTX_set_hkdf_md)    \
    X(EVP_PKEY_CTX_set1_hkdf_salt) \
    X(EVP_PKEY_CTX_set1_hkdf_key)  \
    X(EVP_PKEY_CTX_add1_hkdf_info) \
    X(HMAC)                        \
    X(BIO_new_mem_buf)             \
    X(BIO_free)                    \
    X(PEM_read_bio_PrivateKey)     \
    X(RAND_bytes)

namespace karvo {

struct LibcryptoApi {
    KARVO_LIBCRYPTO_SYMBOLS(KARVO_DYNLIB_MEMBER)
};

// The table, loaded on first use. Throws dynlib::LoadError ("cannot load libcrypto.so.3: …").
const LibcryptoApi& libcrypto();

// The text of the oldest error on libcrypto's error queue (the queue is cleared), or `fallback`.
std::string libcrypto_error(const std::string& fallback);

}  // namespace karvo
