// Certificate directory handling.
#include "identity.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "kstd/fs.h"
#include "kstd/tls.h"

namespace ksim {

namespace {

// The key and the certificate live in one file, written in one atomic
// step, so two simulators starting together on an empty directory cannot
// leave a key beside another one's certificate.
const char identity_name[] = "kalvex-sim.pem";
const char cert_name[] = "cert.pem";
const char ca_name[] = "ca";

// Wraps K_fs_path_join so that its C string is copied and freed here. A failed join comes back as
// an empty string, which default_cert_dir takes as its cue to fall back.
std::string join(const std::string &a, const std::string &b)
{
    char *p = K_fs_path_join(a.c_str(), b.c_str());
    std::string out = p ? p : "";
    K_free(p);
    return out;
}

bool read_file(const std::string &path, std::string *out)
{
    // Reads the whole file with a limit of 1 MiB (1 << 20 bytes); *out is left untouched on
    // failure.
    char *data = nullptr;
    size_t len = 0;
    if (K_fs_file_read_bytes(path.c_str(), 1u << 20, &data, &len) != K_OK)
        return false;
    out->assign(data, len);
    K_free(data);
    return true;
}

// The first certificate of a PEM text, and its subject's hashed name.
bool cert_of(const std::string &pem, std::string *cert, std::string *hash_name)
{
    BIO *in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // PEM_read_bio_X509 skips PEM blocks of other types, so the private key that generate puts in
    // front of the certificate is passed over. The BIO reads pem's own memory without copying it,
    // so pem must outlive the BIO.
    X509 *x = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    if (!x)
        return false;
    BIO *out = BIO_new(BIO_s_mem());
    // Writing out the parsed certificate, instead of copying the input text, gives a text without
    // the private key.
    bool ok = out && PEM_write_bio_X509(out, x) == 1;
    if (ok) {
        char *data = nullptr;
        long len = BIO_get_mem_data(out, &data);
        // data points into the memory BIO, so the bytes must be copied before BIO_free.
        cert->assign(data, static_cast<size_t>(len));
        char buf[16];
        // OpenSSL finds a CA in a directory by its subject hash: eight hex digits, then a sequence
        // number. A hash of 0x1a2b3c gives "001a2b3c.0".
        std::snprintf(buf, sizeof buf, "%08lx.0", X509_subject_name_hash(x));
        *hash_name = buf;
    }
    BIO_free(out);
    X509_free(x);
    return ok;
}

bool generate(const std::string &path, const std::vector<std::string> &extra_ips, std::string *err)
{
    std::vector<const char *> dns = {"localhost"};
    std::vector<const char *> ips = {"127.0.0.1", "::1"};
    // Addresses already in the fixed list are skipped. ips points into the strings of extra_ips,
    // and p later points into dns and ips, so none of them may change until K_tls_make_selfsigned
    // returns.
    for (const std::string &ip : extra_ips)
        if (ip != "127.0.0.1" && ip != "::1")
            ips.push_back(ip.c_str());
    K_tls_cert_params_t p{};
    p.common_name = "kalvex-sim";
    p.organization = "Kalvex payment server simulator";
    p.dns_names = dns.data();
    p.dns_count = dns.size();
    p.ip_addresses = ips.data();
    p.ip_count = ips.size();
    char *key = nullptr, *cert = nullptr;
    if (K_tls_make_selfsigned(&p, &key, &cert) != K_OK) {
        *err = std::string("cannot generate a certificate: ") + K_tls_last_error();
        return false;
    }
    std::string both = std::string(key) + cert;
    K_free(key);
    K_free(cert);
    int rc = K_fs_file_write_atomic(path.c_str(), both.data(), both.size(), 0600);
    if (rc != K_OK) {
        *err = "cannot write " + path + ": " + K_strerror(rc);
        return false;
    }
    return true;
}

}  // namespace

std::string default_cert_dir()
{
    char *conf = K_fs_path_user_confdir();
    std::string dir = conf ? join(conf, "kalvex-sim") : std::string();
    K_free(conf);
    if (dir.empty()) {
        char *cwd = K_fs_cwd();
        dir = join(cwd ? cwd : ".", "kalvex-sim-certs");
        K_free(cwd);
    }
    return dir;
}

bool ensure_identity(const std::string &dir, const std::vector<std::string> &extra_ips, Identity *out,
                     std::string *err)
{
    int rc = K_fs_mkdir_p(dir.c_str(), 0700);
    if (rc != K_OK) {
        *err = "cannot create the certificate directory " + dir + ": " + K_strerror(rc);
        return false;
    }
    // Filled locally and copied to *out only at the end, so a failed call leaves the caller's
    // Identity as it was.
    Identity id;
    id.key_file = join(dir, identity_name);
    id.cert_file = join(dir, cert_name);
    id.ca_dir = join(dir, ca_name);
    // extra_ips matters only when the file is absent; an existing identity is reused with the
    // names it was made with.
    if (!K_fs_exists(id.key_file.c_str())) {
        if (!generate(id.key_file, extra_ips, err))
            return false;
        id.generated = true;
    }
    std::string pem, cert, hash_name;
    if (!read_file(id.key_file, &pem) || !cert_of(pem, &cert, &hash_name)) {
        *err = id.key_file + " holds no certificate; remove it to have a new one made";
        return false;
    }
    // The client-side copies are refreshed on every start, so they always
    // match the identity in use.
    rc = K_fs_file_write_atomic(id.cert_file.c_str(), cert.data(), cert.size(), 0644);
    if (rc == K_OK)
        rc = K_fs_mkdir_p(id.ca_dir.c_str(), 0755);
    if (rc == K_OK) {
        std::string hashed = join(id.ca_dir, hash_name);
        rc = K_fs_file_write_atomic(hashed.c_str(), cert.data(), cert.size(), 0644);
    }
    if (rc != K_OK) {
        *err = "cannot write the certificate copies in " + dir + ": " + K_strerror(rc);
        return false;
    }
    *out = id;
    return true;
}

}  // namespace ksim
