// The administrator's key: 256 random bits, shown once, stored only as its
// SHA-256 digest in the host's settings (etc/webapi.json, mode 0600).
#pragma once

#include <sys/stat.h>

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
  // False, with `*error` set, when the file is missing or malformed; no key
  // then matches.
  bool Load(const std::string& path, std::string* error);
  // Loads the file of the last Load again when it is no longer the file
  // that was read (another inode, size or modification time: a reset
  // replaces it), so a new key takes effect on the next request and the old
  // one stops matching. One stat() when nothing changed. False, with
  // `*error` set, when the reload fails; no key then matches.
  bool Refresh(std::string* error);
  // True iff SHA-256(`presented`) equals the stored digest. Never logs or
  // keeps `presented`.
  bool Matches(const std::string& presented) const;

 private:
  // What identifies the file that was read: a replacement differs in one.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const Stamp& other) const;
  };
  static Stamp StampOf(const std::string& path);

  std::string path_;    // the file of the last Load
  Stamp stamp_;         // `path_` as it was just before it was read
  std::string digest_;  // 32 raw bytes iff loaded
};

}  // namespace webapi
