/*
 * Defines the shared key strings as namespace-scope objects, built while the library loads. A key
 * that static tables also need copies its text from param, so the two spellings cannot drift
 * apart; the others are spelt out here. An object that another source file initializes at load
 * time must not read these strings, because C++ leaves the order between source files open.
 */
#include "frame/constants.h"

#include "keywarden/paths.h"

namespace plugin_frame {

const std::string kTableClientInfo = "oauth_clientInfo";
const std::string kTableToken = "oauth_token";
const std::string kTableLog = "oauth_log";

const std::string kSettingsFile = keywarden::kSettingsPath;

const std::string kTokenExpired = param::kTokenExpired;

const std::string kId = param::kId;
// Keys given as literals have no counterpart in param.
const std::string kEnable = "enable";
const std::string kClientId = param::kClientId;
const std::string kClientSecret = "client_secret";
const std::string kDisplayName = param::kDisplayName;
const std::string kRedirectUri = param::kRedirectUri;
const std::string kScope = param::kScope;
const std::string kUsername = "username";
const std::string kAccessToken = param::kAccessToken;
const std::string kRefreshToken = "refresh_token";
const std::string kFlowType = "flow_type";
const std::string kState = "state";
const std::string kExpiredTime = "expired_time";
const std::string kTimestamp = "timestamp";
const std::string kMsg = param::kMsg;
const std::string kLimit = param::kLimit;
const std::string kOffset = param::kOffset;
const std::string kSubstr = param::kSubstr;

const std::string kClient = "client";
const std::string kToken = "token";
const std::string kLog = "log";
const std::string kTotal = "total";
const std::string kErrCode = "err_code";
const std::string kErrMsg = "err_msg";

}  // namespace plugin_frame
