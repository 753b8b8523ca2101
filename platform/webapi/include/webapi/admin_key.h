// The administrator's key: 256 random bits, shown once, stored only as its
// SHA-256 digest in the host's settings (etc/webapi.json, mode 0600).
#pragma once

#include <string>

namespace webapi {

// Makes a new key, stores its digest at `path` (replacing any earlier one)
// and returns the key's text (64 lower-case hex digits) in `*key`. False, with
// `*error` set, when the random source or the file write fails.
bool CreateAdminKey(const std::string& path, std::string* key, std::string* error);

// True when `path` holds a stored key digest.
bool AdminKeyExists(const std::string& path);

// Loaded digest of the stored key; compares presented keys in constant time.
class AdminKeyCheck {
 public:
  // False, with `*error` set, when the file is missing or malformed.
  bool Load(const std::string& path, std::string* error);
  // True iff SHA-256(`presented`) equals the stored digest. Never logs or
  // keeps `presented`.
  bool Matches(const std::string& presented) const;

 private:
  std::string digest_;  // 32 raw bytes iff loaded
};

}  // namespace webapi
