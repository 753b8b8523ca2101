// The TLS configuration of every listener when `serve` is given a
// certificate: TLS 1.2 and 1.3 only, with the cipher suites of Mozilla's
// "intermediate" profile (version 5) less its DHE suites, which need
// Diffie-Hellman parameters that the server does not keep: ECDHE with
// AES-GCM or ChaCha20-Poly1305 for TLS 1.2, OpenSSL's default TLS 1.3 suites
// (all three of the profile). No compression, no renegotiation, the
// server's order of preference.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace webapi::front {

// A server context with the certificate chain and private key of these PEM
// files. Null, with `*error` saying which file is at fault (or that the key
// does not belong to the certificate), when they cannot be used.
std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const std::string& cert_path,
                                                          const std::string& key_path,
                                                          std::string* error);

}  // namespace webapi::front
