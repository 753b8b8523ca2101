/*
 * Collects the names and addresses of this machine and turns them into a fresh key and a
 * certificate signed with that key. HostNames fills a CertificateNames for MakeSelfSigned, and the
 * order of its DNS names matters because the first becomes the certificate's subject. The OpenSSL
 * objects sit in owning pointers, so an early return frees them. Failures are reported through
 * OpenSSL's error queue, which is emptied after it has been read.
 */
#include "self_signed.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace keywarden::cli {
namespace {

// Ten times 365 days, so the end falls a few days short of ten calendar years.
constexpr long kValidDays = 3650;

// Makes a type out of a free function, so that unique_ptr can call it without storing a function
// pointer.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Skipping empty items lets callers pass the result of AddressText straight in. The search is
// linear, which suits lists this short, and keeps the order of first appearance.
void AddOnce(std::vector<std::string>* list, const std::string& item) {
  if (!item.empty() && std::find(list->begin(), list->end(), item) == list->end()) {
    list->push_back(item);
  }
}

// Checks each label as its dot is reached, with `label` counting the characters since the last
// one. "a..b" fails at the second dot, where the count is 0.
bool IsDnsName(const std::string& name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    // Commas and colons are refused here too, which matters because MakeSelfSigned joins the names
    // into one text that uses both as separators.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-';
    // The count is raised before the comparison: a label of 63 characters passes, and the 64th
    // character fails.
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// The textual address of `sa`, or "" for a family or scope left out.
std::string AddressText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) return text;
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) return "";
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) return text;
  }
  return "";
}

std::string OpenSslError(const std::string& what) {
  // Takes the oldest error in the queue, usually the first cause, and then clears the rest so that
  // a later failure does not report a stale one.
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return what + ": " + text;
}

// X509_add_ext stores a copy, so `ext` still owns its object and frees it on return. Position -1
// appends.
bool AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  Extension ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  return ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1;
}

// The void pointer lets one function serve both the key and the certificate; WriteKey and
// WriteCert cast it back, so each must be paired with its own object type.
bool ToPem(int (*write)(BIO*, void*), void* object, std::string* pem) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || write(bio.get(), object) != 1) return false;
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before `bio` is destroyed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0) return false;
  pem->assign(data, static_cast<size_t>(size));
  return true;
}

int WriteKey(BIO* bio, void* key) {
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr,
                                  nullptr);
}
int WriteCert(BIO* bio, void* cert) { return PEM_write_bio_X509(bio, static_cast<X509*>(cert)); }

}  // namespace

CertificateNames HostNames() {
  CertificateNames names;
  // The extra zero byte is never offered to gethostname, so the text stays terminated even when a
  // long name is cut off.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0 && IsDnsName(host)) names.dns.emplace_back(host);
  // The lookup runs only when the host name itself was accepted. If the lookup fails, that name
  // still stays in the list.
  if (!names.dns.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type avoids getting each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
      // getaddrinfo puts the canonical name in the first entry only.
      if (found->ai_canonname != nullptr && IsDnsName(found->ai_canonname)) {
        AddOnce(&names.dns, found->ai_canonname);
      }
      for (addrinfo* a = found; a != nullptr; a = a->ai_next) AddOnce(&names.ips, AddressText(a->ai_addr));
      freeaddrinfo(found);
    }
  }
  // Added after the host name, so "localhost" comes first, and so becomes the subject, only when
  // the host name was unusable.
  AddOnce(&names.dns, "localhost");
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) == 0) {
    for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
      // An interface may have no address at all. Entries of other families give an empty text,
      // which AddOnce drops.
      if (i->ifa_addr != nullptr) AddOnce(&names.ips, AddressText(i->ifa_addr));
    }
    freeifaddrs(interfaces);
  }
  // The loopback addresses are named even if the interfaces could not be listed; AddOnce ignores
  // them when they are already there.
  AddOnce(&names.ips, "127.0.0.1");
  AddOnce(&names.ips, "::1");
  return names;
}

bool MakeSelfSigned(const CertificateNames& names, std::string* cert_pem, std::string* key_pem,
                    std::string* error) {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (key == nullptr) {
    *error = OpenSslError("cannot make a P-256 key");
    return false;
  }
  Cert cert(X509_new());
  // A positive 127-bit random serial number.
  unsigned char serial_bytes[16];
  Bignum serial(BN_new());
  if (cert == nullptr || serial == nullptr || RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    *error = OpenSslError("cannot start the certificate");
    return false;
  }
  serial_bytes[0] &= 0x7f;
  const std::string subject = names.dns.empty() ? "localhost" : names.dns.front();
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The steps stop at the first failure, and `ok` is tested once further down. The start is set an
  // hour back, so that a client whose clock is a little slow accepts the certificate at once; the
  // end is counted from now. The issuer is copied from the subject, so the CN entry has to be
  // added before it.
  bool ok = BN_bin2bn(serial_bytes, sizeof serial_bytes, serial.get()) != nullptr &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(subject.c_str()), -1,
                                       -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), name) == 1;
  std::string san;
  for (const std::string& dns : names.dns) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : names.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject, so the authority key identifier is taken
  // from its own subject key identifier. That extension must therefore be added first, and the
  // public key it hashes set before it. Signing comes last because the signature covers all the
  // fields and extensions.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // A server certificate that is its own issuer: not a CA, for TLS servers
  // only, and naming every address the server may be reached at.
  ok = ok && AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
       AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
       AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") &&
       AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
       AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
       AddExtension(cert.get(), &ctx, NID_subject_alt_name, san) &&
       X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) {
    *error = OpenSslError("cannot make the certificate");
    return false;
  }
  if (!ToPem(&WriteKey, key.get(), key_pem) || !ToPem(&WriteCert, cert.get(), cert_pem)) {
    *error = OpenSslError("cannot write the certificate as PEM");
    return false;
  }
  return true;
}

}  // namespace keywarden::cli
