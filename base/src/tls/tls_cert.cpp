// RSA keys and self-signed X.509 certificates for servers that have none
// configured, written as PEM (the key readable by its owner only).
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "tls/tls_internal.h"

namespace kstd::tls {
namespace {

// Makes an RSA key with a matching self-signed X.509 certificate in memory, and writes PEM text to
// disk. The maker checks its parameters before the costly key generation, then fills in the
// certificate, signs it and hands out both PEM strings, which the caller frees with K_free. The
// file writer is separate and knows nothing of certificates: it stores the text it is given, and
// is_key picks the file mode. OpenSSL objects sit in owning pointers with this deleter, so an
// early return frees them.
struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// The certificate is passed as both issuer and subject, so the key identifiers are worked out from
// itself. X509_add_ext stores a copy, which is why ext is still freed here; -1 appends it after
// the extensions already there.
bool add_ext(X509 *cert, int nid, const std::string &value)
{
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// The BIO's bytes have no terminating NUL and go away with the BIO, hence the copy. Null means an
// empty BIO or a failed copy.
char *bio_text(BIO *bio)
{
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? K_strndup(data, static_cast<size_t>(len)) : nullptr;
}

bool valid_ip(const char *text)
{
    // 16 bytes hold an address of either family. inet_pton takes nothing but a plain address, so
    // accepted text has no comma and can go into the SAN list as it is.
    unsigned char buf[16];
    return text && (::inet_pton(AF_INET, text, buf) == 1 || ::inet_pton(AF_INET6, text, buf) == 1);
}

}  // namespace
}  // namespace kstd::tls

using namespace kstd::tls;

extern "C" {

int K_tls_make_selfsigned(const K_tls_cert_params_t *params, char **key_pem, char **cert_pem)
{
    // Cleared before the parameter check, so even a call refused for one null pointer leaves null
    // in the other output.
    if (key_pem)
        *key_pem = nullptr;
    if (cert_pem)
        *cert_pem = nullptr;
    clear_error();
    if (!params || !key_pem || !cert_pem)
        return K_EINVAL;
    // A missing name counts as length 0 and is refused like an empty one. 64 is X.509's own upper
    // bound for a common name.
    size_t cn_len = params->common_name ? std::strlen(params->common_name) : 0;
    if (cn_len == 0 || cn_len > 64) {
        set_error("The common name must have 1 to 64 characters");
        return K_EINVAL;
    }
    std::string san;
    for (size_t i = 0; i < params->dns_count; ++i) {
        const char *dns = params->dns_names[i];
        // OpenSSL splits the SAN text at commas, so a name such as "a,DNS:b" would turn into two
        // entries.
        if (!dns || !*dns || std::strpbrk(dns, ",\n")) {
            set_error("Bad DNS name for the certificate");
            return K_EINVAL;
        }
        // The prefix depends on whether an entry came before: names "a" and "b" give
        // "DNS:a,DNS:b". IP entries join the same string below, so the first of them gets a comma
        // only if there were DNS names.
        san += (san.empty() ? "DNS:" : ",DNS:") + std::string(dns);
    }
    for (size_t i = 0; i < params->ip_count; ++i) {
        if (!valid_ip(params->ip_addresses[i])) {
            set_error("Bad IP address for the certificate");
            return K_EINVAL;
        }
        san += (san.empty() ? "IP:" : ",IP:") + std::string(params->ip_addresses[i]);
    }
    // Zero picks the default: 2048 bits, and 3650 days, which is 315,360,000 seconds. The limits
    // apply after that, and both ends of the key size range are allowed.
    unsigned bits = params->rsa_bits ? params->rsa_bits : 2048;
    uint64_t validity = params->validity_seconds ? params->validity_seconds : 3650ull * 86400;
    if (bits < 2048 || bits > 16384 || validity > 100ull * 366 * 86400) {
        set_error("Key size or validity out of range");
        return K_EINVAL;
    }

    Ptr<EVP_PKEY> key(EVP_RSA_gen(bits));
    Ptr<X509> cert(X509_new());
    Ptr<BIGNUM> serial(BN_new());
    if (!key || !cert || !serial) {
        set_error("Cannot generate the key");
        return K_ENOMEM;
    }
    // A random 127-bit serial number, positive as X.509 wants it.
    ASN1_INTEGER *sn = X509_get_serialNumber(cert.get());
    // Version 2 stands for X.509 v3, as the field counts from zero; extensions need v3. The chain
    // stops at the first failure, and ok carries that through the steps below to a single error
    // exit.
    bool ok = X509_set_version(cert.get(), 2) == 1 && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), sn) != nullptr &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity)) != nullptr &&
              X509_set_pubkey(cert.get(), key.get()) == 1;
    // This name belongs to the certificate, so entries added to it land in the subject directly
    // and it must not be freed. The issuer is copied from it only once it is complete.
    X509_NAME *name = X509_get_subject_name(cert.get());
    if (ok && params->organization && *params->organization)
        ok = X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char *>(params->organization), -1, -1, 0) == 1;
    if (ok)
        ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char *>(params->common_name), -1, -1, 0) == 1;
    // The extensions of a self-signed certificate as OpenSSL's own tools make
    // it, so peers may also trust it directly as its own CA.
    ok = ok && X509_set_issuer_name(cert.get(), name) == 1 && add_ext(cert.get(), NID_subject_key_identifier, "hash") &&
         add_ext(cert.get(), NID_authority_key_identifier, "keyid:always") &&
         add_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") &&
         (san.empty() || add_ext(cert.get(), NID_subject_alt_name, san)) &&
         X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    // The order above matters: the authority key identifier is taken from the subject key
    // identifier, so that one is added first, and signing comes last because the signature covers
    // everything before it.
    if (!ok) {
        set_error("Cannot build the certificate");
        return K_EIO;
    }
    Ptr<BIO> kbio(BIO_new(BIO_s_mem()));
    Ptr<BIO> cbio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key comes out as unencrypted PEM.
    if (!kbio || !cbio || PEM_write_bio_PrivateKey(kbio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(cbio.get(), cert.get()) != 1) {
        set_error("Cannot write PEM");
        return K_EIO;
    }
    *key_pem = bio_text(kbio.get());
    *cert_pem = bio_text(cbio.get());
    // The caller gets both strings or neither. If only the certificate copy failed, the key text
    // is wiped before its memory is given back.
    if (!*key_pem || !*cert_pem) {
        if (*key_pem)
            OPENSSL_cleanse(*key_pem, std::strlen(*key_pem));
        K_free(*key_pem);
        K_free(*cert_pem);
        *key_pem = *cert_pem = nullptr;
        set_error("Out of memory");
        return K_ENOMEM;
    }
    return K_OK;
}

int K_tls_write_pem_file(const char *path, const char *pem, int is_key)
{
    clear_error();
    if (!path || !*path || !pem)
        return K_EINVAL;
    // Written beside the target and renamed over it, so a crash never leaves
    // half a key; the mode is set before any byte is written.
    std::string tmp = std::string(path) + ".tmp";
    mode_t mode = is_key ? 0600 : 0644;
    // The mode given to open is not enough: the umask takes bits off (077 turns 0644 into 0600),
    // and a .tmp file left from earlier keeps its old mode. The fchmod below covers both cases.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        // Saved at once, since building the message may change errno before the return code is
        // chosen.
        int err = errno;
        set_error("Cannot create '" + tmp + "': " + std::strerror(err));
        return err == EACCES ? K_EPERM : err == ENOENT ? K_ENOENT : K_EIO;
    }
    ::fchmod(fd, mode);
    size_t len = std::strlen(pem);
    size_t done = 0;
    // A write may take only part: if 1000 of 1700 bytes went out, the next round starts at offset
    // 1000 with 700 left. A call interrupted by a signal wrote nothing and is simply repeated.
    while (done < len) {
        ssize_t n = ::write(fd, pem + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            set_error("Cannot write '" + tmp + "': " + std::strerror(errno));
            ::close(fd);
            ::unlink(tmp.c_str());
            return K_EIO;
        }
        done += static_cast<size_t>(n);
    }
    // The descriptor is closed whatever the sync says.
    int err = ::fsync(fd) != 0 ? errno : 0;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    // Renamed only after a clean sync and close, so the new name cannot reach the disk ahead of
    // its contents. The first error is the one kept and reported.
    if (err == 0 && ::rename(tmp.c_str(), path) != 0)
        err = errno;
    // The target still holds its earlier contents here, if it had any; only the temporary file is
    // removed.
    if (err != 0) {
        set_error("Cannot write '" + std::string(path) + "': " + std::strerror(err));
        ::unlink(tmp.c_str());
        return K_EIO;
    }
    return K_OK;
}

}  // extern "C"
