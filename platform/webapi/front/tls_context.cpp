/*
 * Builds a new server context from a certificate file and a key file. MakeTlsContext sets the
 * protocol limits and ciphers, then loads the chain, then the key, and returns null at the first
 * step that fails. It keeps nothing between calls, so the worker can call it again on SIGHUP and
 * stay with its old context when the new files are bad.
 */
#include "tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace webapi::front {
namespace {

namespace ssl = boost::asio::ssl;

// Order counts under the server's preference: with an RSA certificate, a TLS 1.2 client offering
// both AES128 and ChaCha20 gets AES128.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Reports the oldest queued error and drops the rest, so that none turns up in a later message.
std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

std::shared_ptr<ssl::context> MakeTlsContext(const std::string& cert_path,
                                             const std::string& key_path, std::string* error) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1 | ssl::context::no_compression);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    *error = "cannot set up TLS: " + OpenSslReason();
    return nullptr;
  }
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, cert_path.c_str()) != 1) {
    *error = "--tls-cert " + cert_path + ": not a readable PEM certificate (" + OpenSslReason() + ")";
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(native, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The certificate is already loaded, so OpenSSL compares the key with it during this load.
    // Peeking leaves the error queued for OpenSslReason when the cause is another one.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      *error = "--tls-key " + key_path + " is not the private key of the certificate in " +
               cert_path;
      return nullptr;
    }
    *error = "--tls-key " + key_path + ": not a readable PEM private key (" + OpenSslReason() +
             ")";
    return nullptr;
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    *error = "--tls-key " + key_path + " is not the private key of the certificate in " +
             cert_path;
    return nullptr;
  }
  return context;
}

}  // namespace webapi::front
