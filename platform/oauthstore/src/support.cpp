#include "support.h"

#include "base/random.h"
#include "base/strict_json.h"
#include "keywarden/paths.h"

namespace KOVAOAUTHSERVER::store {
namespace {

void Take(const Json::Value& root, const char* key, int64_t* value) {
  const Json::Value& v = root[key];
  if (v.isInt64() && v.asInt64() >= 0) *value = v.asInt64();
}

}  // namespace

StoreSettings ReadSettings() {
  StoreSettings settings;
  Json::Value root;
  if (!keywarden::base::ReadStrictJsonFile(keywarden::kSettingsPath, &root, nullptr) ||
      !root.isObject()) {
    return settings;
  }
  Take(root, "token_expired", &settings.token_expired);
  Take(root, "client_info_max", &settings.client_info_max);
  Take(root, "token_max", &settings.token_max);
  Take(root, "log_max", &settings.log_max);
  Take(root, "refresh_token_expired", &settings.refresh_token_expired);
  Take(root, "grantcode_expired", &settings.grantcode_expired);
  Take(root, "grantcode_max", &settings.grantcode_max);
  Take(root, "device_code_expired", &settings.device_code_expired);
  Take(root, "device_code_max", &settings.device_code_max);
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
  if (!keywarden::base::RandomHex(bytes, out)) return Error(kErrRandom);
  return {};
}

}  // namespace KOVAOAUTHSERVER::store
