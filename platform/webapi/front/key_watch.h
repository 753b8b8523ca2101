// The admin key as a worker checks it: loaded once, loaded again only when
// its file has changed. An inotify watch on the key's folder tells of a
// change. Once Listen has put the watch on the worker's event loop, the loop
// wakes on the watch's descriptor and takes the events in when they come, so
// a check costs no system call at all; before that (or for a caller without
// a loop) each check reads the watch without blocking. A presented key that
// does not match is checked once more after reading the watch at once, so a
// key made by a reset a moment ago is never refused because the loop has not
// yet taken the event in; the old key stops matching once the loop has taken
// it in, which is at the latest after the requests the loop reads in the
// same turn. Where inotify cannot be had, the file is looked at (one stat)
// once per second at most.
//
// Not thread-safe: one KeyWatch per worker, used on its loop's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <memory>
#include <string>

#include "base/fd.h"
#include "webapi/admin_key.h"

namespace webapi::front {

class KeyWatch {
 public:
  // Loads the key at `path` and starts watching its folder. False, with
  // `*error` set, when the key cannot be loaded.
  bool Load(const std::string& path, std::string* error);
  // Lets `io` wake on the watch from now on; `io` must outlive the watch's
  // use or be stopped first. Nothing without a watch.
  void Listen(boost::asio::io_context& io);
  // Takes the watch off the loop (and closes it); checks then look at the
  // file once per second. Must be called before the loop is destroyed.
  void Unlisten();
  // True iff SHA-256(`presented`) equals the stored digest, after taking in
  // a change of the file. A failed reload is logged by the caller through
  // `*reload_error` (set, and no key matches until the file is good again).
  bool Matches(const std::string& presented, std::string* reload_error);

 private:
  // Reads every pending event of the watch without blocking; true when one
  // of them concerns the key file (or the watch had to be given up).
  bool DrainEvents();
  // True when the file may have changed since the last check.
  bool Changed();
  void WaitForEvents();

  AdminKeyCheck key_;
  std::string name_;                   // the key file's name within its folder
  keywarden::base::UniqueFd inotify_;  // valid iff the folder is watched, until Listen
  // The watch on the loop (owns the descriptor from Listen on); null before.
  std::unique_ptr<boost::asio::posix::stream_descriptor> listened_;
  bool pending_ = false;  // the loop saw a change not yet taken in
  double next_stat_ = 0;  // without a watch: when to look again
};

}  // namespace webapi::front
