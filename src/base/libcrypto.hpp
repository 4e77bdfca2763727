// libcrypto (OpenSSL 3), opened at first use: the one table of its functions that every subsystem
// shares (digests, X25519, HKDF, ChaCha20-Poly1305, HMAC, random bytes, X.509, EC keys, PEM). Add a
// function by adding its name to the list; OpenSSL's macros and inline helpers (sk_*_push,
// EVP_EC_gen, OPENSSL_free, BIO_get_mem_data) name the functions they call, which go here instead.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/stack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/dynlib.hpp"

#define KARVO_LIBCRYPTO_SYMBOLS(X) \
    X(ERR_get_error)               \
    X(ERR_error_string_n)          \
    X(OSSL_LIB_CTX_get0_global_default) \
    X(EVP_sha256)                  \
    X(EVP_sha1)                    \
    X(EVP_MD_CTX_new)              \
    X(EVP_MD_CTX_free)             \
    X(EVP_MD_CTX_copy_ex)          \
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
    X(RAND_bytes)                  \
    X(ERR_clear_error)             \
    X(CRYPTO_free)                 \
    X(EVP_PKEY_Q_keygen)           \
    X(EVP_PKEY_get_octet_string_param) \
    X(BN_bin2bn)                   \
    X(BN_free)                     \
    X(BN_to_ASN1_INTEGER)          \
    X(BIO_new)                     \
    X(BIO_new_mem_buf)             \
    X(BIO_s_mem)                   \
    X(BIO_ctrl)                    \
    X(BIO_free)                    \
    X(ASN1_STRING_set)             \
    X(ASN1_STRING_type)            \
    X(ASN1_STRING_length)          \
    X(ASN1_STRING_get0_data)       \
    X(ASN1_IA5STRING_new)          \
    X(ASN1_IA5STRING_free)         \
    X(ASN1_OCTET_STRING_new)       \
    X(ASN1_OCTET_STRING_free)      \
    X(ASN1_TIME_set)               \
    X(ASN1_TIME_to_tm)             \
    X(OPENSSL_sk_new_null)         \
    X(OPENSSL_sk_push)             \
    X(OPENSSL_sk_num)              \
    X(OPENSSL_sk_value)            \
    X(GENERAL_NAME_new)            \
    X(GENERAL_NAME_free)           \
    X(GENERAL_NAME_set0_value)     \
    X(GENERAL_NAME_get0_value)     \
    X(GENERAL_NAMES_free)          \
    X(X509_new)                    \
    X(X509_free)                   \
    X(X509_set_version)            \
    X(X509_get_serialNumber)       \
    X(X509_get_subject_name)       \
    X(X509_get_issuer_name)        \
    X(X509_set_issuer_name)        \
    X(X509_getm_notBefore)         \
    X(X509_getm_notAfter)          \
    X(X509_get0_notBefore)         \
    X(X509_get0_notAfter)          \
    X(X509_set_pubkey)             \
    X(X509_add1_ext_i2d)           \
    X(X509_get_ext_d2i)            \
    X(X509_sign)                   \
    X(X509_NAME_add_entry_by_NID)  \
    X(X509_NAME_get_index_by_NID)  \
    X(X509_NAME_get_entry)         \
    X(X509_NAME_ENTRY_get_data)    \
    X(i2d_X509_NAME)               \
    X(d2i_X509)                    \
    X(PEM_read_bio)                \
    X(PEM_read_bio_PrivateKey)     \
    X(PEM_write_bio_X509)          \
    X(PEM_write_bio_PrivateKey)

namespace karvo {

struct LibcryptoApi {
    KARVO_LIBCRYPTO_SYMBOLS(KARVO_DYNLIB_MEMBER)
};

// The table, loaded on first use. Throws dynlib::LoadError ("cannot load libcrypto.so.3: …").
const LibcryptoApi& libcrypto();

// The text of the oldest error on libcrypto's error queue (the queue is cleared), or `fallback`.
std::string libcrypto_error(const std::string& fallback);

}  // namespace karvo
