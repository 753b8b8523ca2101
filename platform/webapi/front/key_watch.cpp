#include "key_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "base/steady_ms.h"

namespace webapi::front {
namespace {

constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                             IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

using keywarden::base::SteadySeconds;

}  // namespace

bool KeyWatch::Load(const std::string& path, std::string* error) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  // The watch first: a change between it and the load is then seen later.
  keywarden::base::UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (fd.valid() && inotify_add_watch(fd.get(), folder.c_str(), kEvents) >= 0) {
    inotify_ = std::move(fd);
  }
  return key_.Load(path, error);
}

void KeyWatch::Listen(boost::asio::io_context& io) {
  if (!inotify_.valid() || listened_ != nullptr) return;
  listened_ = std::make_unique<boost::asio::posix::stream_descriptor>(io, inotify_.release());
  WaitForEvents();
}

void KeyWatch::Unlisten() { listened_.reset(); }

void KeyWatch::WaitForEvents() {
  listened_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                        [this](const boost::system::error_code& ec) {
                          if (ec || listened_ == nullptr) return;
                          if (DrainEvents()) pending_ = true;
                          if (listened_ != nullptr) WaitForEvents();
                        });
}

bool KeyWatch::DrainEvents() {
  const int fd = listened_ != nullptr ? listened_->native_handle() : inotify_.get();
  bool changed = false;
  bool lost_watch = false;
  alignas(inotify_event) char buffer[4096];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // An overflow or a change of the folder itself: look at the file.
      if ((event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0 ||
          (event->len > 0 && name_ == event->name)) {
        changed = true;
      }
      if ((event->mask & IN_IGNORED) != 0) lost_watch = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // The folder itself went away or was replaced: look at the file once a
  // second from now on.
  if (lost_watch) {
    listened_.reset();
    inotify_ = keywarden::base::UniqueFd();
  }
  return changed;
}

bool KeyWatch::Changed() {
  if (listened_ != nullptr) {
    const bool changed = pending_;
    pending_ = false;
    return changed;
  }
  if (inotify_.valid()) return DrainEvents();
  const double now = SteadySeconds();
  if (now < next_stat_) return false;
  next_stat_ = now + 1;
  return true;  // Refresh stats the file and reloads only when it differs
}

bool KeyWatch::Matches(const std::string& presented, std::string* reload_error) {
  if (Changed() && !key_.Refresh(reload_error)) return false;
  if (key_.Matches(presented)) return true;
  // The loop may not yet have taken in the event of a reset that made this
  // key: read the watch now before refusing.
  if (listened_ == nullptr || !DrainEvents()) return false;
  pending_ = false;
  return key_.Refresh(reload_error) && key_.Matches(presented);
}

}  // namespace webapi::front
