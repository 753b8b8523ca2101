// The store's settings: read from the settings file when it changes, the last
// good ones kept when it is damaged, the refusal logged once per change.
#include <syslog.h>

#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_watch.h"
#include "base/settings_file.h"
#include "keywarden/paths.h"
#include "support.h"

namespace KOVAOAUTHSERVER::store {
namespace {

// Where each row of kStoreSettingKeys (oauth_db.h) goes: the field of the
// same name, in the table's order. The name is the field's own identifier,
// so the key's text is not written again; FieldsMatchKeys holds the two
// tables together when the library is built.
struct SettingField {
  std::string_view name;
  int64_t StoreSettings::*field;
};
#define KEYWARDEN_SETTING_FIELD(name) SettingField{#name, &StoreSettings::name}
constexpr SettingField kSettingFields[] = {
    KEYWARDEN_SETTING_FIELD(token_expired),
    KEYWARDEN_SETTING_FIELD(refresh_token_expired),
    KEYWARDEN_SETTING_FIELD(grantcode_expired),
    KEYWARDEN_SETTING_FIELD(client_info_max),
    KEYWARDEN_SETTING_FIELD(grantcode_max),
    KEYWARDEN_SETTING_FIELD(token_max),
    KEYWARDEN_SETTING_FIELD(log_max),
    KEYWARDEN_SETTING_FIELD(device_code_expired),
    KEYWARDEN_SETTING_FIELD(device_code_max),
    KEYWARDEN_SETTING_FIELD(token_client_share),
    KEYWARDEN_SETTING_FIELD(token_client_rate),
    KEYWARDEN_SETTING_FIELD(session_expired),
};
#undef KEYWARDEN_SETTING_FIELD

constexpr bool FieldsMatchKeys() {
  if (std::size(kSettingFields) != std::size(kStoreSettingKeys)) return false;
  for (size_t i = 0; i < std::size(kSettingFields); ++i) {
    if (kSettingFields[i].name != kStoreSettingKeys[i].key) return false;
  }
  return true;
}
static_assert(FieldsMatchKeys(), "every store settings key needs its StoreSettings field, in order");

constexpr char kMailDomainKey[] = "mail_domain";

// A mail domain as the email claim may name it: letters, digits, '-' and
// '.', not starting or ending with a dot and without an empty label, at most
// 253 bytes.
bool PlainDomain(const std::string& domain) {
  if (domain.empty() || domain.size() > 253 || domain.front() == '.' || domain.back() == '.' ||
      domain.find("..") != std::string::npos) {
    return false;
  }
  for (char ch : domain) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

// The settings of the file's text, or why it is refused (`*fault`).
std::optional<StoreSettings> Parse(const std::string& path, std::string* fault) {
  Json::Value root;
  if (!keywarden::base::ReadSettingsFile(path, &root, fault)) return std::nullopt;
  if (!root.isObject()) {
    *fault = path + " does not hold one JSON object";
    return std::nullopt;
  }
  StoreSettings settings;
  for (size_t i = 0; i < std::size(kStoreSettingKeys); ++i) {
    const StoreSettingKey& key = kStoreSettingKeys[i];
    int64_t StoreSettings::*field = kSettingFields[i].field;
    const Json::Value* value = root.find(key.key, key.key + std::char_traits<char>::length(key.key));
    if (value == nullptr) {  // missing: the documented default
      settings.*field = key.default_value;
      continue;
    }
    if (!value->isInt64() || value->asInt64() < 0) {
      *fault = path + ": " + key.key + " is not a non-negative integer";
      return std::nullopt;
    }
    settings.*field = value->asInt64();
  }
  if (settings.session_expired < kMinSessionExpired) {
    *fault = path + ": session_expired is below " + std::to_string(kMinSessionExpired) +
             " seconds, too short to get from the sign-in to the consent page";
    return std::nullopt;
  }
  if (const Json::Value* domain =
          root.find(kMailDomainKey, kMailDomainKey + std::char_traits<char>::length(kMailDomainKey))) {
    if (!domain->isString() || (!domain->asString().empty() && !PlainDomain(domain->asString()))) {
      *fault = path + ": " + kMailDomainKey + " is not a domain name";
      return std::nullopt;
    }
    settings.mail_domain = domain->asString();
  }
  return settings;
}

// What this process knows of the settings file. Guarded by `mutex`.
struct SettingsState {
  std::mutex mutex;
  std::optional<keywarden::base::FileWatch> watch;  // made on first use
  std::optional<StoreSettings> good;  // the last settings read successfully
  std::string fault;                  // why the file's current content is refused; "" if none
  uint64_t faults = 0;                // refusals logged
};

SettingsState& State() {
  static SettingsState state;
  return state;
}

// Reads the file again (the watch saw a change): takes its settings, or keeps
// the last good ones and logs why the file is refused.
void Reload(SettingsState& state) {
  std::string fault;
  std::optional<StoreSettings> read = Parse(keywarden::kSettingsPath, &fault);
  if (read) {
    state.good = read;
    state.fault.clear();
    return;
  }
  state.fault = fault;
  ++state.faults;
  syslog(LOG_ERR, "keywarden store: settings refused: %s; %s", fault.c_str(),
         state.good ? "the settings read before stay in force"
                    : "no settings were read before, so operations that need them fail");
}

}  // namespace

Status ReadSettings(StoreSettings* out) {
  SettingsState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.watch) state.watch.emplace(keywarden::kSettingsPath);
  if (state.watch->Changed()) Reload(state);
  if (!state.good) return Fail(kErrSettings, ErrorText(kErrSettings) + ": " + state.fault);
  *out = *state.good;
  return {};
}

uint64_t SettingsFaults(std::string* last) {
  SettingsState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (last != nullptr) *last = state.fault;
  return state.faults;
}

void ForgetSettings() {
  SettingsState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.watch.reset();
  state.good.reset();
  state.fault.clear();
}

}  // namespace KOVAOAUTHSERVER::store
