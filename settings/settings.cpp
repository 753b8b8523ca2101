// "KOVA.OAUTH.Common" get and set.
#include "settings/settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "api_request.h"
#include "api_response.h"
#include "frame/constants.h"
#include "frame/reply.h"
#include "keywarden/paths.h"

namespace {

constexpr int kMaxTokenExpired = 604800;  // seven days

// An exclusive lock on the settings lock file, held from construction until
// destruction. The lock file is separate from the settings file because
// toFile replaces the settings file (a lock on the old inode would not stop
// a writer that opens the new one).
class SettingsLock {
 public:
  SettingsLock() : fd_(::open(keywarden::kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) return;
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    held_ = rc == 0;
  }
  ~SettingsLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;             // -1 when the lock file could not be opened
  bool held_ = false;  // true iff flock succeeded on fd_
};

}  // namespace

void common_get(KOVA::APIRequest*, KOVA::APIResponse* response) {
  Json::Value settings;
  if (!fromFile(settings, kova::kSettingsFile)) kova::LogFault(kova::kTextReadConfFailed);
  response->SetSuccess(settings);
}

void common_set(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  // Held across read, change and write, so overlapping sets lose no update.
  const SettingsLock lock;

  Json::Value settings;
  // A document that is not an object is no settings file: it has no member to
  // set.
  if (!fromFile(settings, kova::kSettingsFile) || !settings.isObject()) {
    kova::LogFault(kova::kTextReadConfFailed);
    kova::ReplyError(response, kova::kCodeConf, kova::kTextReadConfFailed);
    return;
  }
  if (!request->HasParam(kova::kTokenExpired)) {
    kova::ReplyBadParameter(response);
    return;
  }
  const Json::Value param = request->GetParam(kova::kTokenExpired, Json::Value());
  if (!param.isInt()) {
    kova::ReplyBadParameter(response);
    return;
  }
  int lifetime = param.asInt();
  if (lifetime <= 0) {
    kova::ReplyBadParameter(response);
    return;
  }
  if (lifetime > kMaxTokenExpired) lifetime = kMaxTokenExpired;
  settings[kova::kTokenExpired] = lifetime;

  // Without the lock the write could undo another writer's change.
  if (!lock.held() || !toFile(settings, kova::kSettingsFile)) {
    kova::LogFault(kova::kTextWriteConfFailed);
    kova::ReplyError(response, kova::kCodeConf, kova::kTextWriteConfFailed);
    return;
  }
  response->SetSuccess(Json::Value());
}
