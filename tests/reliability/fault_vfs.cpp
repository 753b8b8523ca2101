#include "tests/reliability/fault_vfs.h"

#include <sqlite3.h>

#include <cstring>

#include "oauthstore/admin.h"

namespace keywarden::testing {
namespace {

// Our file: the methods pointer SQLite sees, then the real file, which the
// real VFS fills (szOsFile of ours = ours + the real one's).
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool main_db;  // the database file itself (in WAL mode written only by checkpoints)
};

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

struct State {
  bool armed = false;
  FaultOp op = FaultOp::kWrite;
  int nth = 0;
  bool persistent = false;
  bool disk_full = false;
  int counts[2] = {0, 0};
  int injected = 0;
  int injected_main_db = 0;
} g_state;

// Counts one operation of kind `op` and says whether it is to fail.
bool ShouldFail(FaultOp op, sqlite3_file* f) {
  const int n = ++g_state.counts[static_cast<int>(op)];
  if (!g_state.armed || g_state.op != op) return false;
  if (n == g_state.nth || (g_state.persistent && n > g_state.nth)) {
    ++g_state.injected;
    if (reinterpret_cast<FaultFile*>(f)->main_db) ++g_state.injected_main_db;
    return true;
  }
  return false;
}

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int Close(sqlite3_file* f) {
  sqlite3_file* real = Real(f);
  const int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
  f->pMethods = nullptr;
  return rc;
}
int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
}
int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  if (ShouldFail(FaultOp::kWrite, f)) return g_state.disk_full ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  if (ShouldFail(FaultOp::kSync, f)) return SQLITE_IOERR_FSYNC;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int delete_flag) {
  return Real(f)->pMethods->xShmUnmap(Real(f), delete_flag);
}
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), offset, p);
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  FaultFile* ours = reinterpret_cast<FaultFile*>(file);
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  ours->base.pMethods = nullptr;
  ours->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  const int rc = g_real->xOpen(g_real, name, ours->real, flags, out_flags);
  // SQLite calls xClose whenever pMethods is set, also after a failed open.
  if (ours->real->pMethods != nullptr) ours->base.pMethods = &g_methods;
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_real->xDelete(g_real, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}

}  // namespace

void FaultVfs::Install() {
  if (g_real == nullptr) {
    g_real = sqlite3_vfs_find(nullptr);
    g_vfs = *g_real;
    g_vfs.zName = "keywarden-fault";
    g_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_real->szOsFile;
    g_vfs.pNext = nullptr;
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    // The real unix VFS's methods are version 3 (WAL and mmap need them).
    std::memset(&g_methods, 0, sizeof g_methods);
    g_methods.iVersion = 3;
    g_methods.xClose = Close;
    g_methods.xRead = Read;
    g_methods.xWrite = Write;
    g_methods.xTruncate = Truncate;
    g_methods.xSync = Sync;
    g_methods.xFileSize = FileSize;
    g_methods.xLock = Lock;
    g_methods.xUnlock = Unlock;
    g_methods.xCheckReservedLock = CheckReservedLock;
    g_methods.xFileControl = FileControl;
    g_methods.xSectorSize = SectorSize;
    g_methods.xDeviceCharacteristics = DeviceCharacteristics;
    g_methods.xShmMap = ShmMap;
    g_methods.xShmLock = ShmLock;
    g_methods.xShmBarrier = ShmBarrier;
    g_methods.xShmUnmap = ShmUnmap;
    g_methods.xFetch = Fetch;
    g_methods.xUnfetch = Unfetch;
    sqlite3_vfs_register(&g_vfs, 1);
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

void FaultVfs::ResetCounts() { g_state.counts[0] = g_state.counts[1] = 0; }

int FaultVfs::Injected() { return g_state.injected; }

int FaultVfs::InjectedInDatabaseFile() { return g_state.injected_main_db; }

}  // namespace keywarden::testing
