// The self-signed TLS certificate that `keywarden init` gives a package root
// that has none, as appliances ship: ECDSA P-256, signed with SHA-256, named
// for this host (its name and every address it has), valid for ten years.
// The administrator replaces it with a certificate of their own CA.
#pragma once

#include <string>
#include <vector>

namespace keywarden::cli {

// What goes into the certificate's subjectAltName: DNS names and IP
// addresses (textual, IPv4 or IPv6).
struct CertificateNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

// This host's names: gethostname(), its canonical name when that differs,
// and "localhost"; every address of every interface (IPv6 link-local ones
// left out: they mean nothing without their interface) and those that the
// host name resolves to. No duplicates; a name that is not a valid DNS name
// is left out.
CertificateNames HostNames();

// A new key and a certificate for `names`, both PEM (the key as PKCS#8).
// False with `*error` when OpenSSL fails.
bool MakeSelfSigned(const CertificateNames& names, std::string* cert_pem, std::string* key_pem,
                    std::string* error);

}  // namespace keywarden::cli
