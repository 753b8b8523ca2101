// Reply conventions shared by the handlers: the fixed error codes and the
// store-error reply. Every error detail is a JSON string.
#pragma once

namespace KOVA {
class APIResponse;
}
namespace KOVAOAUTHSERVER {
class OAUTHDBBasic;
}

namespace plugin_frame {

inline constexpr int kCodeBadParameter = 114;   // "Bad Parameter"
inline constexpr int kCodeConf = 117;           // "Read Conf failed", "Write Conf failed"
inline constexpr int kCodeBadParameters = -2;   // "Bad Parameters"

inline constexpr const char kTextBadParameter[] = "Bad Parameter";
inline constexpr const char kTextBadParameters[] = "Bad Parameters";
inline constexpr const char kTextReadConfFailed[] = "Read Conf failed";
inline constexpr const char kTextWriteConfFailed[] = "Write Conf failed";
inline constexpr const char kTextAddClearLogsFailed[] = "Add msg 'Clear Logs' failed";

// Error `code` with `text` as the JSON string detail.
void ReplyError(KOVA::APIResponse* response, int code, const char* text);
// Error 114 "Bad Parameter".
void ReplyBadParameter(KOVA::APIResponse* response);
// The store-error reply: the store object's GetErrCode() and GetErrMsg().
void ReplyStoreError(KOVA::APIResponse* response, const KOVAOAUTHSERVER::OAUTHDBBasic& store);

// Writes "FILE:LINE TEXT" to the system log at LOG_ERR, FILE and LINE being
// those of the caller. `text` is one of the fixed kText... above.
// (__builtin_FILE/__builtin_LINE rather than std::source_location: clang 14,
// which builds the fuzz targets, cannot compile the latter with libstdc++.)
void LogFault(const char* text, const char* file = __builtin_FILE(), int line = __builtin_LINE());

}  // namespace plugin_frame
