// Small services of the store: the settings it reads, the random source, the
// token digest, error texts and row-to-record conversion. Internal to
// libkovaoauthserver.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "db.h"

namespace KOVAOAUTHSERVER::store {

// The store's settings, read from the settings file on every call so that a
// change applies to the next operation. A key that is missing, not a
// non-negative integer, or a file that cannot be read or parsed gives the
// kDefault... value of oauth_db.h.
struct StoreSettings {
  int64_t token_expired = kDefaultTokenExpired;
  int64_t client_info_max = kDefaultClientInfoMax;
  int64_t token_max = kDefaultTokenMax;
  int64_t log_max = kDefaultLogMax;
};
StoreSettings ReadSettings();

// `bytes` random bytes from the system's CSPRNG as lower-case hex;
// kErrRandom when the source fails.
Status RandomHex(size_t bytes, std::string* out);

// SHA-256 of `text` as 64 lower-case hex characters.
std::string Sha256Hex(std::string_view text);

// The message that goes with a store error code.
std::string ErrorText(int code);
inline Status Error(int code) { return Fail(code, ErrorText(code)); }

// The current time in seconds since the Unix epoch.
int64_t Now();

}  // namespace KOVAOAUTHSERVER::store
