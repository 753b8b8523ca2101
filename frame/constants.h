// The plug-in's shared key vocabulary: table names, the settings file, request
// parameter names, record keys and reply keys. Built once when the library is
// loaded, before the host can call GetAPITable; read-only afterwards.
#pragma once

#include <string>

namespace plugin_frame {

// The request parameter names as plain text, for static tables that cannot
// hold a std::string (the API documentation); the std::string constants of
// the same names below are built from these.
namespace param {
inline constexpr char kTokenExpired[] = "token_expired";
inline constexpr char kId[] = "id";
inline constexpr char kClientId[] = "client_id";
inline constexpr char kDisplayName[] = "display_name";
inline constexpr char kRedirectUri[] = "redirect_uri";
inline constexpr char kScope[] = "scope";
inline constexpr char kAccessToken[] = "access_token";
inline constexpr char kMsg[] = "msg";
inline constexpr char kLimit[] = "limit";
inline constexpr char kOffset[] = "offset";
inline constexpr char kSubstr[] = "substr";
}  // namespace param

// Store tables.
extern const std::string kTableClientInfo;  // "oauth_clientInfo"
extern const std::string kTableToken;       // "oauth_token"
extern const std::string kTableLog;         // "oauth_log"

// The settings file.
extern const std::string kSettingsFile;

// The settings key the plug-in's handlers read (the store's keys and
// defaults are listed once in oauth_db.h, kStoreSettingKeys).
extern const std::string kTokenExpired;

// Request parameters and record keys.
extern const std::string kId;
extern const std::string kEnable;
extern const std::string kClientId;
extern const std::string kClientSecret;
extern const std::string kDisplayName;
extern const std::string kRedirectUri;
extern const std::string kScope;
extern const std::string kUsername;
extern const std::string kAccessToken;
extern const std::string kRefreshToken;
extern const std::string kFlowType;
extern const std::string kState;
extern const std::string kExpiredTime;
extern const std::string kTimestamp;
extern const std::string kMsg;
extern const std::string kLimit;
extern const std::string kOffset;
extern const std::string kSubstr;

// Keys of success values and of the verification error.
extern const std::string kClient;
extern const std::string kToken;
extern const std::string kLog;
extern const std::string kTotal;
extern const std::string kErrCode;
extern const std::string kErrMsg;

}  // namespace plugin_frame
