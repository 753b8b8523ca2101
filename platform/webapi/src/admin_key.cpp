/*
 * Creates the admin key and checks presented keys against it, with only the key's SHA-256 digest
 * kept in the settings file. Creation hands the plain key to the caller once, after the file has
 * been replaced. On the checking side Load reads the digest and remembers the file's stamp,
 * Refresh reloads only when that stamp has changed, and Matches compares against the digest held
 * in memory.
 */
#include "webapi/admin_key.h"

#include <json/writer.h>
#include <openssl/crypto.h>

#include <utility>

#include "base/file.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/strict_json.h"

namespace webapi {
namespace {

namespace base = keywarden::base;

constexpr char kDigestKey[] = "admin_key_sha256";
constexpr size_t kKeyBytes = 32;

}  // namespace

// The digest is taken over the hex text, not the bytes behind it, because Matches hashes the
// presented text as it comes. On failure *key is left untouched.
bool CreateAdminKey(const std::string& path, std::string* key, std::string* error) {
  std::string text;
  if (!base::RandomHex(kKeyBytes, &text)) {
    *error = "the random source failed";
    return false;
  }

  // Other members of the host's settings, if any, are kept.
  Json::Value settings(Json::objectValue);
  Json::Value old;
  if (base::ReadStrictJsonFile(path, &old, nullptr) && old.isObject()) settings = std::move(old);
  base::Sha256Digest digest;
  if (!base::Sha256(text, &digest)) {
    OPENSSL_cleanse(text.data(), text.size());
    *error = "the SHA-256 digest failed";
    return false;
  }
  settings[kDigestKey] = base::HexEncode(digest.data(), digest.size());
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  std::string body = Json::writeString(builder, settings) + "\n";
  if (!base::ReplaceFile(path, body, error)) {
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

// An edit in place shows in the size or the modification time, a file renamed over the path in the
// inode.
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

// Relies on the path and stamp left by the last Load. An empty digest_ records that this Load
// failed, so an unchanged bad file is refused again without being read.
bool AdminKeyCheck::Refresh(std::string* error) {
  if (StampOf(path_) == stamp_) {
    if (digest_.empty()) *error = path_ + " holds no usable key";
    return !digest_.empty();
  }
  return Load(path_, error);
}

bool AdminKeyCheck::Load(const std::string& path, std::string* error) {
  // Cleared first, so that each failure below leaves Matches refusing keys instead of accepting
  // the previous one.
  digest_.clear();
  path_ = path;
  // Stamped before the read: a change after it is seen by the next Refresh.
  stamp_ = StampOf(path);
  std::string text;
  if (!base::ReadFile(path, &text)) {
    *error = "cannot read " + path;
    return false;
  }
  Json::Value settings;
  std::string parse_error;
  if (!base::ParseStrictJson(text, &settings, &parse_error) || !settings.isObject()) {
    *error = path + " is not a JSON object";
    return false;
  }
  // Indexing a non-const value adds a null member when the name is absent, which the isString test
  // then rejects.
  const Json::Value& hex = settings[kDigestKey];
  std::string digest;
  if (!hex.isString() || !base::HexDecode(hex.asString(), &digest) ||
      digest.size() != base::kSha256Size) {
    *error = path + " holds no valid " + kDigestKey;
    return false;
  }
  digest_ = std::move(digest);
  return true;
}

bool AdminKeyCheck::Matches(const std::string& presented) const {
  // Also keeps the comparison below from reading past the end of an empty digest_.
  if (digest_.size() != base::kSha256Size) return false;
  base::Sha256Digest digest;
  if (!base::Sha256(presented, &digest)) return false;
  // Takes the same time wherever the first difference lies, unlike memcmp.
  return CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
}

}  // namespace webapi
