#include "support.h"

#include <json/reader.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <fstream>
#include <vector>

#include "keywarden/paths.h"

namespace KOVAOAUTHSERVER::store {
namespace {

std::string Hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

void Take(const Json::Value& root, const char* key, int64_t* value) {
  const Json::Value& v = root[key];
  if (v.isInt64() && v.asInt64() >= 0) *value = v.asInt64();
}

}  // namespace

StoreSettings ReadSettings() {
  StoreSettings settings;
  std::ifstream in(keywarden::kSettingsPath, std::ios::binary);
  if (!in) return settings;
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return settings;
  Take(root, "token_expired", &settings.token_expired);
  Take(root, "client_info_max", &settings.client_info_max);
  Take(root, "token_max", &settings.token_max);
  Take(root, "log_max", &settings.log_max);
  Take(root, "refresh_token_expired", &settings.refresh_token_expired);
  Take(root, "grantcode_expired", &settings.grantcode_expired);
  Take(root, "grantcode_max", &settings.grantcode_max);
  return settings;
}

RecordShape::RecordShape(const RecordColumn* columns, size_t count)
    : empty_(Json::objectValue) {
  for (size_t i = 0; i < count; ++i) empty_[Json::StaticString(columns[i].key)] = Json::Value();
  for (auto it = empty_.begin(); it != empty_.end(); ++it) {
    for (size_t i = 0; i < count; ++i) {
      if (it.name() == columns[i].key) {
        members_.push_back(Member{static_cast<int>(i), columns[i].integer});
      }
    }
  }
}

Json::Value RecordShape::Make(const Statement& row) const {
  Json::Value record(empty_);
  auto member = members_.begin();
  const auto end = record.end();
  for (auto it = record.begin(); it != end; ++it, ++member) {
    if (member->integer) {
      *it = Json::Value(static_cast<Json::Int64>(row.Int(member->column)));
    } else {
      const std::string_view text = row.TextView(member->column);
      *it = Json::Value(text.data(), text.data() + text.size());
    }
  }
  return record;
}

Status RandomHex(size_t bytes, std::string* out) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) return Error(kErrRandom);
  *out = Hex(buffer.data(), buffer.size());
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return {};
}

std::string Sha256Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure inside OpenSSL gets here; no stored digest
    // is empty, so the lookup finds nothing.
    return {};
  }
  return Hex(digest.data(), size);
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace KOVAOAUTHSERVER::store
