/*
 * Forwards SQLite's file and VFS calls through a wrapper to the VFS that was the default when the
 * wrapper was made. MakeWrappingVfs fills the two tables SQLite calls through and must run before
 * OpenWrapped, which reads the real VFS from pAppData. OpenWrapped lays out one file, storing
 * where the real file starts, and each file forwarder follows that pointer. The forwarders return
 * the real result codes unchanged and keep no state of their own.
 */
#include "tests/reliability/wrapping_vfs.h"

#include <cstring>

namespace keywarden::testing {
namespace {

// The wrapper keeps its real VFS in pAppData; the real VFS's own functions
// are always called with the real VFS.
sqlite3_vfs* RealVfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// The real file has no methods when its open set none, and then there is nothing to close.
// Clearing our own pointer afterwards marks the file as closed to SQLite.
int Close(sqlite3_file* f) {
  sqlite3_file* real = RealFile(f);
  const int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
  f->pMethods = nullptr;
  return rc;
}
// The real file is both where the method is looked up and its argument, since the real VFS knows
// only its own struct. A short read's code passes through, as SQLite handles it apart from other
// errors.
int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return RealFile(f)->pMethods->xRead(RealFile(f), buffer, amount, offset);
}
int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  return RealFile(f)->pMethods->xWrite(RealFile(f), buffer, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return RealFile(f)->pMethods->xTruncate(RealFile(f), size);
}
int Sync(sqlite3_file* f, int flags) { return RealFile(f)->pMethods->xSync(RealFile(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return RealFile(f)->pMethods->xFileSize(RealFile(f), size);
}
int Lock(sqlite3_file* f, int level) { return RealFile(f)->pMethods->xLock(RealFile(f), level); }
int Unlock(sqlite3_file* f, int level) {
  return RealFile(f)->pMethods->xUnlock(RealFile(f), level);
}
int CheckReservedLock(sqlite3_file* f, int* out) {
  return RealFile(f)->pMethods->xCheckReservedLock(RealFile(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return RealFile(f)->pMethods->xFileControl(RealFile(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return RealFile(f)->pMethods->xSectorSize(RealFile(f)); }
// SQLite picks some of its writes and syncs by these flags, so passing on the real ones keeps its
// choices as they would be without the wrapper.
int DeviceCharacteristics(sqlite3_file* f) {
  return RealFile(f)->pMethods->xDeviceCharacteristics(RealFile(f));
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return RealFile(f)->pMethods->xShmMap(RealFile(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return RealFile(f)->pMethods->xShmLock(RealFile(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { RealFile(f)->pMethods->xShmBarrier(RealFile(f)); }
int ShmUnmap(sqlite3_file* f, int delete_flag) {
  return RealFile(f)->pMethods->xShmUnmap(RealFile(f), delete_flag);
}
// SQLite reads through a memory map but always writes with xWrite, so a
// wrapper that watches writes sees every change of a mapped page.
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return RealFile(f)->pMethods->xFetch(RealFile(f), offset, amount, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return RealFile(f)->pMethods->xUnfetch(RealFile(f), offset, p);
}

int Delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return RealVfs(vfs)->xDelete(RealVfs(vfs), name, sync_dir);
}
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return RealVfs(vfs)->xAccess(RealVfs(vfs), name, flags, out);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return RealVfs(vfs)->xFullPathname(RealVfs(vfs), name, n, out);
}

}  // namespace

sqlite3_vfs* MakeWrappingVfs(const char* name, size_t file_size, sqlite3_vfs* vfs,
                             sqlite3_io_methods* methods) {
  // Call this before the wrapper becomes the default, or the lookup would find the wrapper and
  // forward to itself.
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  *vfs = *real;
  vfs->zName = name;
  // With a 16-byte wrapper struct and a 120-byte real file, SQLite allocates 136 bytes and the
  // real file starts at byte 16.
  vfs->szOsFile = static_cast<int>(file_size) + real->szOsFile;
  // The copied link belongs to SQLite's list of registered VFSes; registration sets a new one.
  vfs->pNext = nullptr;
  vfs->pAppData = real;
  vfs->xDelete = Delete;
  vfs->xAccess = Access;
  vfs->xFullPathname = FullPathname;
  std::memset(methods, 0, sizeof *methods);
  // SQLite looks at the version before using the later methods. The forwarders don't check the
  // real file's version, so it must offer them too.
  methods->iVersion = 3;
  methods->xClose = Close;
  methods->xRead = Read;
  methods->xWrite = Write;
  methods->xTruncate = Truncate;
  methods->xSync = Sync;
  methods->xFileSize = FileSize;
  methods->xLock = Lock;
  methods->xUnlock = Unlock;
  methods->xCheckReservedLock = CheckReservedLock;
  methods->xFileControl = FileControl;
  methods->xSectorSize = SectorSize;
  methods->xDeviceCharacteristics = DeviceCharacteristics;
  methods->xShmMap = ShmMap;
  methods->xShmLock = ShmLock;
  methods->xShmBarrier = ShmBarrier;
  methods->xShmUnmap = ShmUnmap;
  methods->xFetch = Fetch;
  methods->xUnfetch = Unfetch;
  return real;
}

int OpenWrapped(sqlite3_vfs* vfs, const sqlite3_io_methods* methods, size_t file_size,
                sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  WrappedFile* ours = reinterpret_cast<WrappedFile*>(file);
  ours->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + file_size);
  // Cleared first, so that a failed open without real methods leaves nothing for SQLite to close.
  ours->base.pMethods = nullptr;
  const int rc = RealVfs(vfs)->xOpen(RealVfs(vfs), name, ours->real, flags, out_flags);
  // Tests the real methods, not rc: a failed open that set them still needs its xClose, which
  // reaches the real file through Close.
  if (ours->real->pMethods != nullptr) ours->base.pMethods = methods;
  return rc;
}

}  // namespace keywarden::testing
