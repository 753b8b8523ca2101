#include "webapi/admin_key.h"

#include <json/writer.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <fstream>
#include <sstream>
#include <utility>

#include "webapi/file_util.h"
#include "webapi/host.h"

namespace webapi {
namespace {

constexpr char kDigestKey[] = "admin_key_sha256";
constexpr size_t kKeyBytes = 32;

std::string Hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

bool Unhex(const std::string& text, std::string* bytes) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = value(text[i]);
    int low = value(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// SHA-256 of `text` into `*digest`. The algorithm is fetched from the default
// provider once per process (and kept for its life) instead of at every
// digest. False when it cannot be fetched or the digest fails.
bool Sha256(const std::string& text, Digest* digest) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned int size = 0;
  return md != nullptr &&
         EVP_Digest(text.data(), text.size(), digest->data(), &size, md, nullptr) == 1 &&
         size == digest->size();
}

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  *text = buffer.str();
  return true;
}

}  // namespace

bool CreateAdminKey(const std::string& path, std::string* key, std::string* error) {
  unsigned char random[kKeyBytes];
  if (RAND_bytes(random, sizeof random) != 1) {
    *error = "the random source failed";
    return false;
  }
  std::string text = Hex(random, sizeof random);
  OPENSSL_cleanse(random, sizeof random);

  // Other members of the host's settings, if any, are kept.
  Json::Value settings(Json::objectValue);
  std::string old_text;
  Json::Value old;
  if (ReadFile(path, &old_text) && ParseStrictJson(old_text, &old, nullptr) && old.isObject()) {
    settings = old;
  }
  Digest digest;
  if (!Sha256(text, &digest)) {
    OPENSSL_cleanse(text.data(), text.size());
    *error = "the SHA-256 digest failed";
    return false;
  }
  settings[kDigestKey] = Hex(digest.data(), digest.size());
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  std::string body = Json::writeString(builder, settings) + "\n";
  if (!ReplaceFile(path, body, error)) {
    OPENSSL_cleanse(text.data(), text.size());
    return false;
  }
  *key = std::move(text);
  return true;
}

bool AdminKeyExists(const std::string& path) {
  AdminKeyCheck check;
  std::string error;
  return check.Load(path, &error);
}

bool AdminKeyCheck::Stamp::operator==(const Stamp& other) const {
  return dev == other.dev && ino == other.ino && size == other.size &&
         mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
}

AdminKeyCheck::Stamp AdminKeyCheck::StampOf(const std::string& path) {
  struct stat st {};
  Stamp stamp;
  if (stat(path.c_str(), &st) != 0) return stamp;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime = st.st_mtim;
  return stamp;
}

bool AdminKeyCheck::Refresh(std::string* error) {
  if (StampOf(path_) == stamp_) {
    if (digest_.empty()) *error = path_ + " holds no usable key";
    return !digest_.empty();
  }
  return Load(path_, error);
}

bool AdminKeyCheck::Load(const std::string& path, std::string* error) {
  digest_.clear();
  path_ = path;
  // Stamped before the read: a change after it is seen by the next Refresh.
  stamp_ = StampOf(path);
  std::string text;
  if (!ReadFile(path, &text)) {
    *error = "cannot read " + path;
    return false;
  }
  Json::Value settings;
  std::string parse_error;
  if (!ParseStrictJson(text, &settings, &parse_error) || !settings.isObject()) {
    *error = path + " is not a JSON object";
    return false;
  }
  const Json::Value& hex = settings[kDigestKey];
  std::string digest;
  if (!hex.isString() || !Unhex(hex.asString(), &digest) || digest.size() != SHA256_DIGEST_LENGTH) {
    *error = path + " holds no valid " + kDigestKey;
    return false;
  }
  digest_ = std::move(digest);
  return true;
}

bool AdminKeyCheck::Matches(const std::string& presented) const {
  if (digest_.size() != SHA256_DIGEST_LENGTH) return false;
  Digest digest;
  if (!Sha256(presented, &digest)) return false;
  return CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
}

}  // namespace webapi
