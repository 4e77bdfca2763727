// Self-signed TLS certificates: the certificate directory, generation of a certificate with a new
// ECDSA P-256 key, deletion, and the listing of a directory's certificates.
//
// libcrypto is opened at the first operation that needs it; a failed load is that operation's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "security/clock.hpp"

namespace karvo::security {

struct CertificateInfo {
    std::string common_name;       // the subject's first commonName, or "unknown"
    std::vector<std::string> san;  // DNS names and IPv4 addresses, in the extension's order
    // DNS names and IPv4 and IPv6 addresses, in the extension's order: what a renewal must give
    // again. Not in the JSON form.
    std::vector<std::string> alt_names;
    std::string issuer;            // the issuer's first commonName, or "unknown"
    std::chrono::sys_seconds not_before{};
    std::chrono::sys_seconds not_after{};
    std::int64_t days_until_expiry = 0;
    bool is_expired = false;
    bool is_self_signed = false;  // issuer and subject encode to the same bytes
    std::filesystem::path cert_path;
    std::filesystem::path key_path;  // cert_path with the extension "key"

    // Throws JsonWriteError when a path is not UTF-8.
    Json to_json() const;
};

// <user config dir>/karvo/certs, or /etc/karvo/certs where no configuration directory is known.
std::filesystem::path cert_dir();

// Writes <dir>/<common_name>.crt and .key, replacing earlier ones, and returns the new
// certificate's record. Both files are written in full beside their targets first (the key
// created 0600) and then renamed into place, certificate first: a failure leaves the old pair as
// it was, and a link to the old key file never sees the new key. Throws KarvoError (Other).
CertificateInfo generate_self_signed_cert(const std::filesystem::path& dir, const std::string& common_name,
                                          const std::vector<std::string>& sans, std::uint32_t days,
                                          const Clock& clock = now_utc);

// Removes <dir>/<common_name>.crt, then .key, each where it exists. Throws KarvoError (Other).
void delete_certificate(const std::filesystem::path& dir, const std::string& common_name);

// The certificates (*.crt, *.pem) of `dir` in directory order. A file that cannot be read or
// parsed is logged and left out; a directory that cannot be read fails the listing. A directory
// that does not exist has none. Throws KarvoError (Other).
std::vector<CertificateInfo> list_certificates(const std::filesystem::path& dir,
                                               const Clock& clock = now_utc);

// The listing with what it could not judge, for the audit, which must not take a certificate it
// could not read for none: each regular .crt or .pem that cannot be read, and each whose first PEM
// block is a certificate ("-----BEGIN CERTIFICATE-----") that does not decode or parse (a file cut
// short), "<path>: <reason>". A file whose first block is something else (a key) or that is no PEM
// at all (DER) is no certificate here, and a folder, a FIFO or a dangling link at such a name is
// passed over: logged and left out, as the listing leaves them. Throws KarvoError (Other) as
// list_certificates.
struct CertificateListing {
    std::vector<CertificateInfo> certificates;
    std::vector<std::string> not_checked;
};
CertificateListing read_certificates(const std::filesystem::path& dir, const Clock& clock = now_utc);

// What a subject alternative name text becomes: an IP address when inet_pton takes the whole text
// (4 or 16 bytes), else a DNS name, which must be ASCII. Throws KarvoError (Other) with
// "Invalid DNS name: Invalid IA5String: '<text>'".
struct SanDns {
    std::string name;
};
struct SanIp {
    std::string bytes;
};
std::variant<SanDns, SanIp> classify_san(const std::string& text);

// Why a common name cannot name the two files, or empty when it can: "/" would leave the
// directory, and empty, non-UTF-8 or control characters make names no operator can type.
std::string common_name_problem(std::string_view common_name);

}  // namespace karvo::security
