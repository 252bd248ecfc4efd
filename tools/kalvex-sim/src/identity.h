// The simulator's own TLS identity: a self-signed certificate and its key,
// made on first start in the certificate directory and reused afterwards,
// with a copy of the certificate that clients can trust (cert.pem, and a
// CA directory ca/ in OpenSSL's hashed-name form).
#ifndef KALVEX_SIM_IDENTITY_H
#define KALVEX_SIM_IDENTITY_H

#include <string>
#include <vector>

namespace ksim {

// The default certificate directory: "kalvex-sim" in the user's
// configuration directory ($XDG_CONFIG_HOME, else ~/.config), or
// "kalvex-sim-certs" in the working directory when there is none.
std::string default_cert_dir();

struct Identity {
    std::string key_file;   // private key (and certificate), mode 0600
    std::string cert_file;  // certificate alone
    std::string ca_dir;     // directory holding the certificate under its hashed name
    bool generated = false; // made by this call
};

// Makes sure dir holds the identity, generating it when it is missing. The
// certificate names localhost, 127.0.0.1, ::1 and the extra addresses. false
// with *err when the directory cannot be made or a file cannot be written.
bool ensure_identity(const std::string &dir, const std::vector<std::string> &extra_ips, Identity *out,
                     std::string *err);

}  // namespace ksim

#endif
