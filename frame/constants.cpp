#include "frame/constants.h"

#include "keywarden/paths.h"

namespace plugin_frame {

const std::string kTableClientInfo = "oauth_clientInfo";
const std::string kTableToken = "oauth_token";
const std::string kTableLog = "oauth_log";

const std::string kSettingsFile = keywarden::kSettingsPath;

const std::string kTokenExpired = "token_expired";
const std::string kGrantcodeExpired = "grantcode_expired";
const std::string kClientInfoMax = "client_info_max";
const std::string kGrantcodeMax = "grantcode_max";
const std::string kTokenMax = "token_max";
const std::string kLogMax = "log_max";
const std::string kLogLevel = "log_level";

const std::string kId = "id";
const std::string kEnable = "enable";
const std::string kClientId = "client_id";
const std::string kClientSecret = "client_secret";
const std::string kDisplayName = "display_name";
const std::string kRedirectUri = "redirect_uri";
const std::string kScope = "scope";
const std::string kUsername = "username";
const std::string kAccessToken = "access_token";
const std::string kRefreshToken = "refresh_token";
const std::string kFlowType = "flow_type";
const std::string kState = "state";
const std::string kExpiredTime = "expired_time";
const std::string kTimestamp = "timestamp";
const std::string kMsg = "msg";
const std::string kLimit = "limit";
const std::string kOffset = "offset";
const std::string kSubstr = "substr";

const std::string kClient = "client";
const std::string kToken = "token";
const std::string kLog = "log";
const std::string kTotal = "total";
const std::string kErrCode = "err_code";
const std::string kErrMsg = "err_msg";

}  // namespace plugin_frame
