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
  // Never through a symbolic link: etc/ may belong to the service account,
  // and a root caller must not create or lock a file elsewhere.
  SettingsLock()
      : fd_(::open(keywarden::kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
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
  if (!fromFile(settings, plugin_frame::kSettingsFile)) plugin_frame::LogFault(plugin_frame::kTextReadConfFailed);
  response->SetSuccess(settings);
}

void common_set(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  // Held across read, change and write, so overlapping sets lose no update.
  const SettingsLock lock;

  Json::Value settings;
  // A document that is not an object is no settings file: it has no member to
  // set.
  if (!fromFile(settings, plugin_frame::kSettingsFile) || !settings.isObject()) {
    plugin_frame::LogFault(plugin_frame::kTextReadConfFailed);
    plugin_frame::ReplyError(response, plugin_frame::kCodeConf, plugin_frame::kTextReadConfFailed);
    return;
  }
  if (!request->HasParam(plugin_frame::kTokenExpired)) {
    plugin_frame::ReplyBadParameter(response);
    return;
  }
  const Json::Value param = request->GetParam(plugin_frame::kTokenExpired, Json::Value());
  if (!param.isInt()) {
    plugin_frame::ReplyBadParameter(response);
    return;
  }
  int lifetime = param.asInt();
  if (lifetime <= 0) {
    plugin_frame::ReplyBadParameter(response);
    return;
  }
  if (lifetime > kMaxTokenExpired) lifetime = kMaxTokenExpired;
  settings[plugin_frame::kTokenExpired] = lifetime;

  // Without the lock the write could undo another writer's change.
  if (!lock.held() || !toFile(settings, plugin_frame::kSettingsFile)) {
    plugin_frame::LogFault(plugin_frame::kTextWriteConfFailed);
    plugin_frame::ReplyError(response, plugin_frame::kCodeConf, plugin_frame::kTextWriteConfFailed);
    return;
  }
  response->SetSuccess(Json::Value());
}
