/*
 * Makes RSA signing keys and signs, checks and takes apart compact JWS tokens through OpenSSL.
 * NewSigningKey produces the stored form of a key, and ReadPrivateKey turns its PEM back into the
 * key that SignJws needs. On the reading side, JwsKid names the key to look up and VerifyJws then
 * checks the token with it; both rely on Split and DecodeObject. A key's kid is its thumbprint, so
 * it follows from the key itself.
 */
#include "jose.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "base/strict_json.h"
#include "oauth_error.h"

namespace keywarden::authserver {
namespace {

// These deleters let unique_ptr free the OpenSSL objects on every return path, early failures
// included.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Written into headers and JWKs and demanded by VerifyJws. The digest is chosen separately, as
// EVP_sha256() in SignJws and VerifyJws, so the two must change together.
constexpr char kAlg[] = "RS256";

// The big-endian bytes of one RSA parameter ("n" or "e") as base64url;
// empty when the key has no such parameter.
std::string RsaParam(EVP_PKEY* key, const char* name) {
  // With a null pointer passed in, OpenSSL allocates the number and the caller owns it, hence the
  // Bn below.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  Bn bn(raw);
  // BN_num_bytes is the shortest length, so no leading zero byte is written. The exponent 65537
  // gives the bytes 01 00 01, which encode as "AQAB".
  std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), bytes.data());
  return base::Base64UrlEncode(bytes.data(), bytes.size());
}

// A key restricted to RSA-PSS has another type name in OpenSSL and is refused as well.
bool IsRsa(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA") == 1; }

}  // namespace

bool NewSigningKey(KOVAOAUTHSERVER::SigningKey* out, std::string* why) {
  Pkey key(EVP_RSA_gen(kRsaBits));
  if (!key) {
    *why = "OpenSSL could not make an RSA key";
    return false;
  }
  Bio bio(BIO_new(BIO_s_mem()));
  // With no cipher given the PEM is written unencrypted, which is why ReadPrivateKey passes no
  // passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    *why = "OpenSSL could not write the key";
    return false;
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so `bio` must live until private_pem has copied the
  // bytes.
  const long size = BIO_get_mem_data(bio.get(), &data);
  const std::string kid = Thumbprint(key.get());
  if (size <= 0 || kid.empty()) {
    *why = "OpenSSL could not write the key";
    return false;
  }
  // Filled as a local and moved out at the end, so `*out` is untouched on failure.
  KOVAOAUTHSERVER::SigningKey made;
  made.kid = kid;
  made.alg = kAlg;
  made.private_pem.assign(data, static_cast<size_t>(size));
  made.public_jwk = JsonText(PublicJwk(key.get(), kid));
  *out = std::move(made);
  return true;
}

Pkey ReadPrivateKey(std::string_view pem) {
  // The BIO reads the caller's bytes in place with an explicit length, so `pem` needs no
  // terminating zero.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // A PEM that holds another type of key parses but still gives null here.
  return IsRsa(key.get()) ? std::move(key) : nullptr;
}

Json::Value PublicJwk(EVP_PKEY* key, std::string_view kid) {
  if (!IsRsa(key)) return Json::Value();
  Json::Value jwk(Json::objectValue);
  jwk["kty"] = "RSA";
  jwk["n"] = RsaParam(key, OSSL_PKEY_PARAM_RSA_N);
  jwk["e"] = RsaParam(key, OSSL_PKEY_PARAM_RSA_E);
  jwk["alg"] = kAlg;
  jwk["use"] = "sig";
  jwk["kid"] = std::string(kid);
  return jwk;
}

std::string Thumbprint(EVP_PKEY* key) {
  if (!IsRsa(key)) return {};
  // The members in lexical order with no blank: the form RFC 7638 hashes.
  const std::string canonical = "{\"e\":\"" + RsaParam(key, OSSL_PKEY_PARAM_RSA_E) +
                                "\",\"kty\":\"RSA\",\"n\":\"" +
                                RsaParam(key, OSSL_PKEY_PARAM_RSA_N) + "\"}";
  base::Sha256Digest digest;
  if (!base::Sha256(canonical, &digest)) return {};
  return base::Base64UrlEncode(digest.data(), digest.size());
}

std::string SignJws(EVP_PKEY* key, std::string_view kid, const Json::Value& payload) {
  Json::Value header(Json::objectValue);
  header["alg"] = kAlg;
  header["kid"] = std::string(kid);
  header["typ"] = "JWT";
  // The signature covers exactly these bytes, so the JSON is serialized once and the same string
  // opens the finished token.
  const std::string input =
      base::Base64UrlEncode(JsonText(header)) + "." + base::Base64UrlEncode(JsonText(payload));
  MdCtx ctx(EVP_MD_CTX_new());
  size_t size = 0;
  // The EVP_DigestSign call with a null buffer only asks for the largest signature size, 256 bytes
  // for a 2048-bit key; the second call signs.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return {};
  }
  std::vector<unsigned char> signature(size);
  if (EVP_DigestSign(ctx.get(), signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return {};
  }
  return input + "." + base::Base64UrlEncode(signature.data(), size);
}

namespace {

// The three parts of a compact JWS; false when it has not exactly three.
bool Split(std::string_view jws, std::string_view parts[3]) {
  // Only dots are counted: "a..c" passes with an empty middle part, while "a.b" and "a.b.c.d" are
  // refused. The parts are views into `jws` and must not outlive it.
  const size_t first = jws.find('.');
  if (first == std::string_view::npos) return false;
  const size_t second = jws.find('.', first + 1);
  if (second == std::string_view::npos || jws.find('.', second + 1) != std::string_view::npos) {
    return false;
  }
  parts[0] = jws.substr(0, first);
  parts[1] = jws.substr(first + 1, second - first - 1);
  parts[2] = jws.substr(second + 1);
  return true;
}

bool DecodeObject(std::string_view part, Json::Value* out) {
  std::string text;
  Json::Value value;
  if (!base::Base64UrlDecode(part, &text) || !base::ParseStrictJson(text, &value, nullptr) ||
      !value.isObject()) {
    return false;
  }
  *out = std::move(value);
  return true;
}

}  // namespace

// `*header` and `*payload` are written only after the signature has verified, so a false result
// hands out nothing from the token.
bool VerifyJws(EVP_PKEY* key, std::string_view jws, Json::Value* header, Json::Value* payload) {
  std::string_view parts[3];
  Json::Value head;
  Json::Value body;
  std::string signature;
  if (key == nullptr || !Split(jws, parts) || !DecodeObject(parts[0], &head) ||
      !DecodeObject(parts[1], &body) || !base::Base64UrlDecode(parts[2], &signature)) {
    return false;
  }
  // The token does not get to choose how it is checked: "none" or "HS256" ends here, and a missing
  // alg reads as null and fails isString.
  if (!head["alg"].isString() || head["alg"].asString() != kAlg) return false;
  // The signed text is taken from the token as received, since encoding the JSON again could give
  // other bytes. With parts of 20 and 100 characters it is the first 121, the dot included.
  const std::string_view input = jws.substr(0, parts[0].size() + 1 + parts[1].size());
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1) {
    return false;
  }
  *header = std::move(head);
  *payload = std::move(body);
  return true;
}

// The kid is unverified and serves only to pick a key; HintedClient passes that key to VerifyJws
// before it uses the payload.
std::string JwsKid(std::string_view jws) {
  std::string_view parts[3];
  Json::Value head;
  if (!Split(jws, parts) || !DecodeObject(parts[0], &head) || !head["kid"].isString()) return {};
  return head["kid"].asString();
}

}  // namespace keywarden::authserver
