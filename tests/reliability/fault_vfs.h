// A SQLite VFS that wraps the default one and can make the Nth xWrite or
// xSync fail, once or from then on. Registered as the default VFS, so every
// connection opened afterwards (the store's included) goes through it;
// connections opened before keep the VFS they were opened with, which is why
// Install() closes the calling thread's store connection.
//
// Counting covers every file of a connection: database, WAL and journal.
// Single-threaded use only (the counters are plain globals of the test).
#pragma once

namespace keywarden::testing {

enum class FaultOp { kWrite, kSync };

class FaultVfs {
 public:
  // Registers the wrapper as the default VFS (once per process) and closes the
  // calling thread's store connection so that the next store call opens
  // through it.
  static void Install();

  // From now on, counts operations of kind `op`; the `nth` one (1-based)
  // fails with SQLITE_IOERR (SQLITE_FULL for a write when `disk_full`), and
  // so does every later one when `persistent`. Resets the counters.
  static void Arm(FaultOp op, int nth, bool persistent, bool disk_full = false);
  // Stops failing; counting goes on.
  static void Disarm();
  // Operations of each kind seen since the last Arm() or ResetCounts().
  static int Count(FaultOp op);
  static void ResetCounts();
  // Faults returned since the last Arm().
  static int Injected();
  // Of those, the ones on the database file itself. In WAL mode only a
  // checkpoint writes there, after the transaction committed to the WAL, so
  // such a fault cannot undo or fail the request.
  static int InjectedInDatabaseFile();
};

}  // namespace keywarden::testing
