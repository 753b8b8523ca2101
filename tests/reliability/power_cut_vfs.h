// A SQLite VFS that wraps the default one and remembers each file as the
// disk would hold it after a power cut: its bytes as of its last xSync. A
// write, or a truncation, that no sync followed is in the page cache only,
// and a cut loses it; this is the harshest cut an operating system allows,
// and the one that shows which commits wait for a sync.
//
// It also counts xSync calls, the log's (the -wal file) and the database
// file's apart, so that a test sees whether one commit synced.
//
// Registered as the default VFS, so every connection opened afterwards (the
// store's included) goes through it. A file is first remembered as it is on
// disk when it is opened (a test calls Forget() with no connection open to
// start from the disk's state); a file SQLite deletes is forgotten. Files
// without a name (temporary files) are not followed. Thread-safe.
#pragma once

#include <map>
#include <string>

namespace keywarden::testing {

class PowerCutVfs {
 public:
  // What a cut leaves: each followed file's path and its synced bytes.
  using Disk = std::map<std::string, std::string>;

  // Registers the wrapper as the default VFS (once per process) and closes
  // the calling thread's store connection, so that the next store call opens
  // through it.
  static void Install();

  // Drops every remembered file: each is remembered again as it is on disk
  // when next opened. Call it with no connection open.
  static void Forget();

  // The disk as a cut now would leave it.
  static Disk Cut();

  // Writes `disk` back over its files (each truncated to its synced length)
  // and removes the database's shared-memory index beside any -wal file, as
  // a reboot finds them. Call it with no connection open. False, with
  // `*error` set, when a file cannot be written.
  static bool Restore(const Disk& disk, std::string* error);

  // xSync calls on -wal files and on main database files since the last
  // ResetCounts().
  static int LogSyncs();
  static int DatabaseSyncs();
  static void ResetCounts();
};

}  // namespace keywarden::testing
