// Makes the certificates that `openssl req` cannot, for the listing tests: a common name of
// another string type, two common names, two subjectAltName extensions.
//
//   cert_maker KIND OUT.pem
//
// KIND: printable (CN "printable" as PrintableString), bmp (CN as BMPString), two-cn (CN "first"
// then CN "second"), bmp-then-utf8 (a BMPString CN, then a UTF8String one), two-san (two
// subjectAltName extensions). Self-signed with a new P-256 key; the certificate is written as PEM.
// Linked with libcrypto directly: it is a test tool, not part of karvo.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "cert_maker: %s\n", what);
    return 1;
}

bool add(X509_NAME* name, const char* text, int type) {
    return X509_NAME_add_entry_by_NID(name, NID_commonName, type,
                                      reinterpret_cast<const unsigned char*>(text),
                                      static_cast<int>(std::strlen(text)), -1, 0) == 1;
}

bool add_bmp(X509_NAME* name, const char* ascii) {
    std::string bmp;
    for (const char* p = ascii; *p; ++p) {
        bmp += '\0';
        bmp += *p;
    }
    return X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_BMPSTRING,
                                      reinterpret_cast<const unsigned char*>(bmp.data()),
                                      static_cast<int>(bmp.size()), -1, 0) == 1;
}

bool add_san(X509* cert, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, value);
    if (ext == nullptr) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: cert_maker KIND OUT.pem");
    const std::string kind = argv[1];
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) return fail("out of memory");
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_NAME* name = X509_get_subject_name(cert);
    bool ok = true;
    if (kind == "printable") {
        ok = add(name, "printable", V_ASN1_PRINTABLESTRING);
    } else if (kind == "bmp") {
        ok = add_bmp(name, "bmp");
    } else if (kind == "two-cn") {
        ok = add(name, "first", V_ASN1_UTF8STRING) && add(name, "second", V_ASN1_UTF8STRING);
    } else if (kind == "bmp-then-utf8") {
        ok = add_bmp(name, "bmp") && add(name, "second", V_ASN1_UTF8STRING);
    } else if (kind == "two-san") {
        ok = add(name, "two-san", V_ASN1_UTF8STRING) && add_san(cert, "DNS:a.example") &&
             add_san(cert, "DNS:b.example");
    } else {
        return fail("unknown kind");
    }
    if (!ok) return fail("cannot build the name");
    X509_set_issuer_name(cert, name);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
    X509_set_pubkey(cert, key);
    if (X509_sign(cert, key, EVP_sha256()) <= 0) return fail("cannot sign");
    FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr || PEM_write_X509(out, cert) != 1 || std::fclose(out) != 0)
        return fail("cannot write");
    X509_free(cert);
    EVP_PKEY_free(key);
    return 0;
}
