/*
 * Write and sync calls on open files pass through one shared state, which counts them and decides
 * whether to return an error or forward to the real file. Install() fills the method tables and
 * registers them, and Open() attaches them to each file. Arm() sets the fault and restarts the
 * counts, so call it right before the operations under test.
 */
#include "tests/reliability/fault_vfs.h"

#include <sqlite3.h>

#include "oauthstore/admin.h"
#include "tests/reliability/wrapping_vfs.h"

namespace keywarden::testing {
namespace {

// Our file: the wrapper's start, then what this VFS keeps of the file.
struct FaultFile {
  WrappedFile wrapped;
  bool main_db;  // the database file itself (in WAL mode written only by checkpoints)
};

bool g_installed = false;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

struct State {
  bool armed = false;
  FaultOp op = FaultOp::kWrite;
  int nth = 0;
  bool persistent = false;
  bool disk_full = false;
  // Indexed by FaultOp: kWrite is 0, kSync is 1.
  int counts[2] = {0, 0};
  int injected = 0;
  int injected_main_db = 0;
} g_state;

// Counts one operation of kind `op` and says whether it is to fail.
bool ShouldFail(FaultOp op, sqlite3_file* f) {
  const int n = ++g_state.counts[static_cast<int>(op)];
  if (!g_state.armed || g_state.op != op) return false;
  // With nth 3, only the third operation fails; if persistent, the fourth and later fail too.
  if (n == g_state.nth || (g_state.persistent && n > g_state.nth)) {
    ++g_state.injected;
    if (reinterpret_cast<FaultFile*>(f)->main_db) ++g_state.injected_main_db;
    return true;
  }
  return false;
}

int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  // An injected failure returns before the real write, so no bytes reach the file.
  if (ShouldFail(FaultOp::kWrite, f)) return g_state.disk_full ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  return RealFile(f)->pMethods->xWrite(RealFile(f), buffer, amount, offset);
}
int Sync(sqlite3_file* f, int flags) {
  if (ShouldFail(FaultOp::kSync, f)) return SQLITE_IOERR_FSYNC;
  return RealFile(f)->pMethods->xSync(RealFile(f), flags);
}

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  reinterpret_cast<FaultFile*>(file)->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  return OpenWrapped(vfs, &g_methods, sizeof(FaultFile), name, file, flags, out_flags);
}

}  // namespace

void FaultVfs::Install() {
  if (!g_installed) {
    MakeWrappingVfs("keywarden-fault", sizeof(FaultFile), &g_vfs, &g_methods);
    g_vfs.xOpen = Open;
    g_methods.xWrite = Write;
    g_methods.xSync = Sync;
    // SQLite keeps this pointer, so the struct must outlive every connection; the 1 makes it the
    // default.
    sqlite3_vfs_register(&g_vfs, 1);
    g_installed = true;
  }
  KOVAOAUTHSERVER::CloseThreadConnection();
}

void FaultVfs::Arm(FaultOp op, int nth, bool persistent, bool disk_full) {
  g_state.armed = true;
  g_state.op = op;
  g_state.nth = nth;
  g_state.persistent = persistent;
  g_state.disk_full = disk_full;
  g_state.injected = 0;
  g_state.injected_main_db = 0;
  ResetCounts();
}

void FaultVfs::Disarm() { g_state.armed = false; }

int FaultVfs::Count(FaultOp op) { return g_state.counts[static_cast<int>(op)]; }

// Leaves the fault armed, so a one-shot fault can fire again at the nth operation after this.
void FaultVfs::ResetCounts() { g_state.counts[0] = g_state.counts[1] = 0; }

int FaultVfs::Injected() { return g_state.injected; }

int FaultVfs::InjectedInDatabaseFile() { return g_state.injected_main_db; }

}  // namespace keywarden::testing
