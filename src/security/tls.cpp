#include "security/tls.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/atomic_write.hpp"
#include "base/bounded_read.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/file_error.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/libcrypto.hpp"
#include "base/log.hpp"
#include "base/mount_point.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace karvo::security {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::sys_seconds;

namespace {

constexpr std::string_view kTlsLog = "karvo_security::tls";
constexpr std::int64_t kDay = 86'400;
// 10000-01-01T00:00:00Z: a certificate's time fields hold four-digit years.
constexpr std::int64_t kYear10000 = 253'402'300'800;
constexpr std::size_t kMaxCertificateFile = 1 << 20;
constexpr const char* kOrganization = "LUNOR/VAREK Network";
constexpr const char* kCountry = "US";

// --- libcrypto ownership -------------------------------------------------------------------------

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { libcrypto().EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { libcrypto().X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { libcrypto().BIO_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { libcrypto().BN_free(p); }
};
struct NamesFree {
    void operator()(GENERAL_NAMES* p) const { libcrypto().GENERAL_NAMES_free(p); }
};
struct NameFree {
    void operator()(GENERAL_NAME* p) const { libcrypto().GENERAL_NAME_free(p); }
};
struct CryptoFree {
    void operator()(void* p) const { libcrypto().CRYPTO_free(p, __FILE__, __LINE__); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

OPENSSL_STACK* as_stack(GENERAL_NAMES* names) { return reinterpret_cast<OPENSSL_STACK*>(names); }

// A failure of libcrypto: the prefix and the text of the oldest queued error.
[[noreturn]] void crypto_failure(std::string_view prefix, const char* fallback) {
    throw KarvoError::other(fmt::format("{}{}", prefix, libcrypto_error(fallback)));
}

const LibcryptoApi& crypto_for(std::string_view prefix) {
    try {
        const LibcryptoApi& api = libcrypto();
        api.ERR_clear_error();
        return api;
    } catch (const dynlib::LoadError& e) {
        throw KarvoError::other(fmt::format("{}{}", prefix, e.what()));
    }
}

std::string bio_contents(BIO* bio) {
    char* data = nullptr;
    const long len = libcrypto().BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
    return len > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// --- time ----------------------------------------------------------------------------------------

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A certificate time as whole UTC seconds; absent when it cannot be read.
std::optional<sys_seconds> asn1_seconds(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || libcrypto().ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    const std::int64_t days = days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                              static_cast<unsigned>(tm.tm_mday));
    return sys_seconds(seconds(days * kDay + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec));
}

struct Moment {
    std::int64_t secs;  // floor of the instant
    bool fraction;      // a part of a second beyond `secs`
};

Moment moment(SystemTime t) {
    const std::int64_t ns = t.time_since_epoch().count();
    const std::int64_t secs = floor_div(ns, 1'000'000'000);
    return {secs, ns - secs * 1'000'000'000 != 0};
}

// --- certificate contents ------------------------------------------------------------------------

void add_name_entry(X509_NAME* name, int nid, const std::string& value) {
    // V_ASN1_UTF8STRING itself (not MBSTRING_UTF8, which picks PrintableString where it can) makes
    // every attribute a UTF8String.
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    if (libcrypto().X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING, bytes,
                                               static_cast<int>(value.size()), -1, 0) != 1) {
        crypto_failure("Failed to generate certificate: ", "cannot set the subject");
    }
}

// Each entry built by hand: a text is never parsed as a configuration string, where a "," or an
// "IP:" inside it would add names.
GENERAL_NAMES* build_san(const std::vector<std::variant<SanDns, SanIp>>& entries) {
    const LibcryptoApi& api = libcrypto();
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(
        reinterpret_cast<GENERAL_NAMES*>(api.OPENSSL_sk_new_null()));
    if (!names) crypto_failure("Failed to generate certificate: ", "out of memory");
    for (const auto& entry : entries) {
        std::unique_ptr<GENERAL_NAME, NameFree> gn(api.GENERAL_NAME_new());
        if (!gn) crypto_failure("Failed to generate certificate: ", "out of memory");
        if (const auto* dns = std::get_if<SanDns>(&entry)) {
            ASN1_IA5STRING* s = api.ASN1_IA5STRING_new();
            if (s == nullptr ||
                api.ASN1_STRING_set(s, dns->name.data(), static_cast<int>(dns->name.size())) != 1) {
                if (s != nullptr) api.ASN1_IA5STRING_free(s);
                crypto_failure("Failed to generate certificate: ", "cannot set a DNS name");
            }
            api.GENERAL_NAME_set0_value(gn.get(), GEN_DNS, s);
        } else {
            const auto& ip = std::get<SanIp>(entry);
            ASN1_OCTET_STRING* s = api.ASN1_OCTET_STRING_new();
            if (s == nullptr ||
                api.ASN1_STRING_set(s, ip.bytes.data(), static_cast<int>(ip.bytes.size())) != 1) {
                if (s != nullptr) api.ASN1_OCTET_STRING_free(s);
                crypto_failure("Failed to generate certificate: ", "cannot set an IP address");
            }
            api.GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, s);
        }
        if (api.OPENSSL_sk_push(as_stack(names.get()), gn.get()) <= 0) {
            crypto_failure("Failed to generate certificate: ", "out of memory");
        }
        gn.release();
    }
    return names.release();
}

// The uncompressed public point (65 bytes) of a P-256 key.
std::string public_point(EVP_PKEY* key) {
    unsigned char buf[133];
    std::size_t len = 0;
    if (libcrypto().EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) !=
            1 ||
        len != 65 || buf[0] != 0x04) {
        crypto_failure("Failed to generate key pair: ", "no uncompressed public point");
    }
    return std::string(reinterpret_cast<const char*>(buf), len);
}

// The first 20 bytes of the point's SHA-256, top bit cleared: a positive serial derived from the key.
void set_serial(X509* cert, const std::string& point) {
    const LibcryptoApi& api = libcrypto();
    Sha256 digest;
    digest.update(point);
    auto bytes = digest.finish();
    bytes[0] &= 0x7f;
    std::unique_ptr<BIGNUM, BnFree> bn(api.BN_bin2bn(bytes.data(), 20, nullptr));
    if (!bn || api.BN_to_ASN1_INTEGER(bn.get(), api.X509_get_serialNumber(cert)) == nullptr) {
        crypto_failure("Failed to generate certificate: ", "cannot set the serial number");
    }
}

struct Pem {
    std::string certificate;
    std::string key;
};

Pem build_certificate(const std::string& common_name, const std::vector<std::variant<SanDns, SanIp>>& sans,
                      std::int64_t not_before, std::int64_t not_after) {
    const LibcryptoApi& api = crypto_for("Failed to generate key pair: ");
    Pkey key(api.EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) crypto_failure("Failed to generate key pair: ", "key generation failed");
    const std::string point = public_point(key.get());

    constexpr std::string_view kCertFailure = "Failed to generate certificate: ";
    Cert cert(api.X509_new());
    if (!cert || api.X509_set_version(cert.get(), X509_VERSION_3) != 1)
        crypto_failure(kCertFailure, "out of memory");
    set_serial(cert.get(), point);
    X509_NAME* subject = api.X509_get_subject_name(cert.get());
    add_name_entry(subject, NID_commonName, common_name);
    add_name_entry(subject, NID_organizationName, kOrganization);
    add_name_entry(subject, NID_countryName, kCountry);
    if (api.X509_set_issuer_name(cert.get(), subject) != 1)
        crypto_failure(kCertFailure, "cannot set the issuer");
    // ASN1_TIME_set picks UTCTime for 1950 to 2049 and GeneralizedTime otherwise.
    if (api.ASN1_TIME_set(api.X509_getm_notBefore(cert.get()), static_cast<time_t>(not_before)) == nullptr ||
        api.ASN1_TIME_set(api.X509_getm_notAfter(cert.get()), static_cast<time_t>(not_after)) == nullptr) {
        crypto_failure(kCertFailure, "cannot set the validity");
    }
    if (api.X509_set_pubkey(cert.get(), key.get()) != 1)
        crypto_failure(kCertFailure, "cannot set the public key");
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(build_san(sans));
    if (api.X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        crypto_failure(kCertFailure, "cannot add the subject alternative names");
    }
    if (api.X509_sign(cert.get(), key.get(), api.EVP_sha256()) <= 0)
        crypto_failure(kCertFailure, "signing failed");

    Pem pem;
    Bio cert_bio(api.BIO_new(api.BIO_s_mem()));
    if (!cert_bio || api.PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
        crypto_failure(kCertFailure, "cannot encode the certificate");
    }
    pem.certificate = bio_contents(cert_bio.get());
    // No cipher: PKCS#8 PrivateKeyInfo ("PRIVATE KEY"), readable by every TLS server.
    Bio key_bio(api.BIO_new(api.BIO_s_mem()));
    if (!key_bio ||
        api.PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        crypto_failure("Failed to generate key pair: ", "cannot encode the private key");
    }
    pem.key = bio_contents(key_bio.get());
    return pem;
}

// --- reading a certificate -----------------------------------------------------------------------

// The first commonName of a name when its value is a text type holding UTF-8; "unknown" otherwise.
std::string first_common_name(const X509_NAME* name) {
    const LibcryptoApi& api = libcrypto();
    const int index = api.X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return "unknown";
    const ASN1_STRING* value = api.X509_NAME_ENTRY_get_data(api.X509_NAME_get_entry(name, index));
    if (value == nullptr) return "unknown";
    const int type = api.ASN1_STRING_type(value);
    if (type != V_ASN1_UTF8STRING && type != V_ASN1_PRINTABLESTRING && type != V_ASN1_NUMERICSTRING &&
        type != V_ASN1_IA5STRING) {
        return "unknown";
    }
    std::string text(reinterpret_cast<const char*>(api.ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(api.ASN1_STRING_length(value)));
    return is_valid_utf8(text) ? text : "unknown";
}

std::string name_der(const X509_NAME* name) {
    const LibcryptoApi& api = libcrypto();
    const int len = api.i2d_X509_NAME(name, nullptr);
    if (len <= 0) return {};
    std::string der(static_cast<std::size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    api.i2d_X509_NAME(name, &p);
    return der;
}

struct AltName {
    std::string text;
    bool ipv6 = false;
};

// DNS names and IPv4 and IPv6 addresses; nothing when the extension is absent, repeated or
// unreadable.
std::vector<AltName> san_names(const X509* cert) {
    const LibcryptoApi& api = libcrypto();
    int critical = 0;
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(
        static_cast<GENERAL_NAMES*>(api.X509_get_ext_d2i(cert, NID_subject_alt_name, &critical, nullptr)));
    std::vector<AltName> out;
    if (!names) return out;
    const int n = api.OPENSSL_sk_num(as_stack(names.get()));
    for (int i = 0; i < n; ++i) {
        const auto* gn = static_cast<const GENERAL_NAME*>(api.OPENSSL_sk_value(as_stack(names.get()), i));
        int type = 0;
        const auto* value = static_cast<const ASN1_STRING*>(api.GENERAL_NAME_get0_value(gn, &type));
        if (value == nullptr) continue;
        const auto* data = api.ASN1_STRING_get0_data(value);
        const int len = api.ASN1_STRING_length(value);
        if (type == GEN_DNS) {
            out.push_back({utf8_lossy(
                std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)))});
        } else if (type == GEN_IPADD && (len == 4 || len == 16)) {
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(len == 4 ? AF_INET : AF_INET6, data, text, sizeof text);
            out.push_back({text, len == 16});
        }
    }
    return out;
}

// A file name's extension: after the last ".", unless that is the first character.
std::optional<std::string> extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Whether the first PEM block of `bytes` says it is a certificate: its header line, found as the
// PEM reader finds it (the first line that begins with "-----BEGIN " and ends with "-----", trailing
// white space aside), names CERTIFICATE. A file so begun that does not decode or parse is a
// certificate that could not be judged; a key first, or a file in DER, is no certificate here.
bool begins_as_certificate(std::string_view bytes) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kTail = "-----";
    for (std::string_view line : split_lines(bytes)) {
        while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
        if (!line.starts_with(kBegin) || line.size() < kBegin.size() + kTail.size() || !line.ends_with(kTail))
            continue;
        return line.substr(kBegin.size(), line.size() - kBegin.size() - kTail.size()) == "CERTIFICATE";
    }
    return false;
}

// Whether a file that could not be read is one whose reading was refused or failed, rather than
// one that is gone or is no regular file (a folder, a FIFO: passed over as the listing says).
bool unread_regular_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
    return !is_not_found_error(errno);
}

CertificateInfo describe(const std::string& bytes, const fs::path& path, const std::string& file_name,
                         const Clock& clock) {
    const LibcryptoApi& api = libcrypto();
    api.ERR_clear_error();

    // The first PEM block, whatever its label: PEM_read_bio_X509 would pass over a leading key.
    Bio bio(api.BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!bio || api.PEM_read_bio(bio.get(), &label, &header, &data, &len) != 1) {
        crypto_failure("Failed to parse PEM: ", "no PEM block");
    }
    std::unique_ptr<void, CryptoFree> own_label(label), own_header(header), own_data(data);
    const unsigned char* p = data;
    Cert cert(api.d2i_X509(nullptr, &p, len));
    if (!cert) crypto_failure("Failed to parse certificate: ", "not a certificate");

    CertificateInfo info;
    info.common_name = first_common_name(api.X509_get_subject_name(cert.get()));
    info.issuer = first_common_name(api.X509_get_issuer_name(cert.get()));
    const SystemTime now = read_clock(clock);
    const Moment m = moment(now);
    const sys_seconds now_secs{seconds(m.secs)};
    info.not_before = asn1_seconds(api.X509_get0_notBefore(cert.get())).value_or(now_secs);
    info.not_after = asn1_seconds(api.X509_get0_notAfter(cert.get())).value_or(now_secs);
    // not_after - now, truncated toward zero to whole seconds, then to whole days.
    const std::int64_t k = info.not_after.time_since_epoch().count() - m.secs;
    const std::int64_t left = (m.fraction && k > 0) ? k - 1 : k;
    info.days_until_expiry = left / kDay;
    info.is_expired = k < 0 || (k == 0 && m.fraction);
    info.is_self_signed =
        name_der(api.X509_get_issuer_name(cert.get())) == name_der(api.X509_get_subject_name(cert.get()));
    // The listing shows the DNS names and IPv4 addresses only.
    for (AltName& name : san_names(cert.get())) {
        if (!name.ipv6) info.san.push_back(name.text);
        info.alt_names.push_back(std::move(name.text));
    }
    info.cert_path = path;
    const std::size_t dot = file_name.rfind('.');
    info.key_path = path.parent_path() / (file_name.substr(0, dot) + ".key");
    return info;
}

fs::path cert_file(const fs::path& dir, const std::string& cn, const char* ext) { return dir / (cn + ext); }

// A certificate and its key are two files, and no rename replaces two at once. A new pair is put
// whole under fixed names beside them first, the certificate's and then the key's
// (".<name>.crt.pending", ".<name>.key.pending"), and then renamed into place, certificate first. What
// a run killed on the way leaves says how far it went: both pending files, a whole pair, put in
// place; the certificate's alone, a pair never completed, dropped; the key's alone, a certificate
// already in place whose key follows it. Every generation first finishes what the last one left.
fs::path pending_file(const fs::path& target) {
    return target.parent_path() / ("." + target.filename().string() + ".pending");
}

void rename_or_throw(const fs::path& from, const fs::path& to, const char* prefix) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw KarvoError::other(prefix + os_error_text(errno));
}


void finish_pending_pair(const fs::path& cert_path, const fs::path& key_path) {
    const fs::path cert_pending = pending_file(cert_path);
    const fs::path key_pending = pending_file(key_path);
    const bool cert_waits = path_exists(cert_pending);
    const bool key_waits = path_exists(key_pending);
    if (!cert_waits && !key_waits) return;
    if (cert_waits && !key_waits) {
        log::warn(kTlsLog, "Dropping an unfinished certificate: " + cert_pending.string());
        if (::unlink(cert_pending.c_str()) != 0 && errno != ENOENT)
            throw KarvoError::other("Failed to write certificate: " + os_error_text(errno));
    } else {
        log::warn(kTlsLog, "Completing an interrupted certificate replacement: " + cert_path.string());
        if (cert_waits) rename_or_throw(cert_pending, cert_path, "Failed to write certificate: ");
        rename_or_throw(key_pending, key_path, "Failed to write private key: ");
    }
    sync_directory(cert_path.parent_path());
}

void refuse_bad_common_name(const std::string& cn) {
    const std::string problem = common_name_problem(cn);
    if (!problem.empty()) throw KarvoError::other("Invalid common name: " + problem);
}

}  // namespace

Json CertificateInfo::to_json() const {
    return Json{{"common_name", common_name},
                {"san", san},
                {"issuer", issuer},
                {"not_before", rfc3339(not_before)},
                {"not_after", rfc3339(not_after)},
                {"days_until_expiry", days_until_expiry},
                {"is_expired", is_expired},
                {"is_self_signed", is_self_signed},
                {"cert_path", json_path(cert_path)},
                {"key_path", json_path(key_path)}};
}

fs::path cert_dir() {
    const auto config = user_config_dir();
    return fs::path(config ? *config : "/etc") / "karvo" / "certs";
}

std::string common_name_problem(std::string_view cn) {
    if (cn.empty()) return "it must not be empty";
    if (!is_valid_utf8(cn)) return "it must be valid UTF-8";
    for (std::size_t i = 0; i < cn.size(); ++i) {
        const auto c = static_cast<unsigned char>(cn[i]);
        // C0 controls and DEL, and the C1 controls U+0080 to U+009F (0xC2 0x80..0x9F).
        if (c < 0x20 || c == 0x7f ||
            (c == 0xc2 && i + 1 < cn.size() && static_cast<unsigned char>(cn[i + 1]) <= 0x9f)) {
            return "it must not contain control characters";
        }
    }
    if (cn.find('/') != std::string_view::npos) return "it must not contain '/'";
    return {};
}

std::variant<SanDns, SanIp> classify_san(const std::string& text) {
    unsigned char buf[16];
    if (::inet_pton(AF_INET, text.c_str(), buf) == 1 && text.find('\0') == std::string::npos) {
        return SanIp{std::string(reinterpret_cast<const char*>(buf), 4)};
    }
    if (::inet_pton(AF_INET6, text.c_str(), buf) == 1 && text.find('\0') == std::string::npos) {
        return SanIp{std::string(reinterpret_cast<const char*>(buf), 16)};
    }
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            throw KarvoError::other("Invalid DNS name: Invalid IA5String: '" + text + "'");
        }
    }
    return SanDns{text};
}

CertificateInfo generate_self_signed_cert(const fs::path& dir, const std::string& common_name,
                                          const std::vector<std::string>& sans, std::uint32_t days,
                                          const Clock& clock) {
    refuse_bad_common_name(common_name);

    // Both bounds at midnight UTC, from one reading of the clock; `days` may reach far past any
    // int day offset, so the arithmetic is ours, in 64 bits.
    const Moment now = moment(read_clock(clock));
    const std::int64_t end = now.secs + static_cast<std::int64_t>(days) * kDay;
    const std::int64_t not_before = floor_div(now.secs, kDay) * kDay;
    const std::int64_t not_after = floor_div(end, kDay) * kDay;
    if (not_after >= kYear10000) {
        throw KarvoError::other(fmt::format(
            "Failed to generate certificate: a validity of {} days ends after the year 9999", days));
    }

    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        try {
            make_directories(dir);
        } catch (const IoError& e) {
            throw KarvoError::other("Failed to create cert directory: " + e.message());
        }
    }
    log::info(kTlsLog, "Generating self-signed certificate for " + common_name);

    std::vector<std::variant<SanDns, SanIp>> entries;
    for (const std::string& s : sans) entries.push_back(classify_san(s));
    entries.push_back(SanDns{"localhost"});
    entries.push_back(SanIp{std::string("\x7f\x00\x00\x01", 4)});

    const Pem pem = build_certificate(common_name, entries, not_before, not_after);

    const fs::path cert_path = cert_file(dir, common_name, ".crt");
    const fs::path key_path = cert_file(dir, common_name, ".key");
    // One run at a time per pair, from before the pending files are looked at to after the renames:
    // a second run would take the first's live pending files for a killed run's and mix two pairs.
    std::optional<FileLock> lock;
    // Written beside the targets first, the key created 0600, then renamed: an existing key file
    // is replaced, never written through (a hard link to it keeps the old key), and a failure
    // before the renames leaves the old pair whole.
    const auto refuse_mounted = [](const fs::path& target, const char* prefix) {
        try {
            refuse_mount_point(target);
        } catch (const IoError& e) {
            throw KarvoError::other(prefix + e.message());
        }
    };
    try {
        lock = FileLock::take(cert_path);
    } catch (const IoError& e) {
        throw KarvoError::other("Failed to write certificate: " + e.message());
    }
    // Either file bound over its name would refuse its rename, the key's after the certificate's
    // took its place: a certificate without its key. Both are refused before either is written.
    refuse_mounted(cert_path, "Failed to write certificate: ");
    refuse_mounted(key_path, "Failed to write private key: ");
    try {
        finish_pending_pair(cert_path, key_path);
    } catch (const IoError& e) {
        throw KarvoError::other("Failed to write certificate: " + e.message());
    }
    auto stage = [](const fs::path& target, const std::string& data, std::optional<mode_t> mode,
                    const char* prefix) {
        try {
            StagedFile(pending_file(target), data, mode).commit();
        } catch (const IoError& e) {
            ::unlink(pending_file(target).c_str());
            throw KarvoError::other(prefix + e.message());
        }
    };
    // The certificate keeps the mode of the one it replaces, as a file written over it would.
    std::optional<mode_t> cert_mode;
    if (struct stat cst {}; ::stat(cert_path.c_str(), &cst) == 0 && S_ISREG(cst.st_mode))
        cert_mode = cst.st_mode & 07777;
    stage(cert_path, pem.certificate, cert_mode, "Failed to write certificate: ");
    try {
        stage(key_path, pem.key, mode_t{0600}, "Failed to write private key: ");
    } catch (...) {
        ::unlink(pending_file(cert_path).c_str());
        throw;
    }
    rename_or_throw(pending_file(cert_path), cert_path, "Failed to write certificate: ");
    rename_or_throw(pending_file(key_path), key_path, "Failed to write private key: ");
    sync_directory(dir);
    log::info(kTlsLog, "Certificate generated: " + cert_path.string());

    CertificateInfo info;
    info.common_name = common_name;
    info.san = sans;
    info.issuer = common_name;
    info.not_before = sys_seconds(seconds(now.secs));
    info.not_after = sys_seconds(seconds(end));
    info.days_until_expiry = days;
    info.is_expired = false;
    info.is_self_signed = true;
    info.cert_path = cert_path;
    info.key_path = key_path;
    return info;
}

void delete_certificate(const fs::path& dir, const std::string& common_name) {
    refuse_bad_common_name(common_name);
    struct Step {
        fs::path path;
        const char* prefix;
    };
    for (const Step& step : {Step{cert_file(dir, common_name, ".crt"), "Failed to delete certificate: "},
                             Step{cert_file(dir, common_name, ".key"), "Failed to delete key: "}}) {
        struct stat st {};
        if (::lstat(step.path.c_str(), &st) != 0) continue;
        if (::unlink(step.path.c_str()) != 0) throw KarvoError::other(step.prefix + os_error_text(errno));
    }
}

CertificateListing read_certificates(const fs::path& dir, const Clock& clock) {
    struct stat st {};
    // Only a missing directory has no certificates; one that cannot be reached fails below, so
    // that a listing (or an audit) that could not look does not report none.
    if (::stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) throw KarvoError::other("Failed to read cert directory: " + os_error_text(errno));
    std::unique_ptr<DIR, int (*)(DIR*)> own(d, ::closedir);

    CertificateListing out;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(d);
        if (entry == nullptr) {
            if (errno != 0)
                throw KarvoError::other("Failed to read directory entry: " + os_error_text(errno));
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const auto ext = extension(name);
        if (!ext || (*ext != "crt" && *ext != "pem")) continue;
        const fs::path path = dir / name;
        const std::string shown = utf8_lossy(path.native());
        const auto left_out = [&](const std::string& error, bool unjudged, std::string_view reason) {
            log::warn(kTlsLog, fmt::format("Failed to parse certificate {}: {}", shown, error));
            if (unjudged) out.not_checked.push_back(fmt::format("{}: {}", shown, reason));
        };
        std::string bytes;
        try {
            bytes = read_regular_file(path, kMaxCertificateFile);
        } catch (const IoError& e) {
            left_out("Failed to read certificate: " + e.message(), unread_regular_file(path), e.message());
            continue;
        }
        try {
            out.certificates.push_back(describe(bytes, path, name, clock));
        } catch (const KarvoError& e) {
            left_out(e.message(), begins_as_certificate(bytes), e.message());
        } catch (const dynlib::LoadError& e) {
            throw KarvoError::other(e.what());
        }
    }
    return out;
}

std::vector<CertificateInfo> list_certificates(const fs::path& dir, const Clock& clock) {
    return read_certificates(dir, clock).certificates;
}

}  // namespace karvo::security
