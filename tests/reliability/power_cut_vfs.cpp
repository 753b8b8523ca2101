#include "tests/reliability/power_cut_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "oauthstore/admin.h"

namespace keywarden::testing {
namespace {

enum class Kind { kOther, kDatabase, kLog };

// Our file: the methods pointer SQLite sees, then the real file, which the
// real VFS fills (szOsFile of ours = ours + the real one's).
struct CutFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* path;  // SQLite keeps the name valid until xClose; null: not followed
  Kind kind;
};

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

std::mutex g_mutex;
PowerCutVfs::Disk g_disk;  // guarded by g_mutex
int g_log_syncs = 0;       // guarded by g_mutex
int g_database_syncs = 0;  // guarded by g_mutex

CutFile* Ours(sqlite3_file* f) { return reinterpret_cast<CutFile*>(f); }
sqlite3_file* Real(sqlite3_file* f) { return Ours(f)->real; }

// The real file's whole content, read through the real VFS.
int ReadAll(sqlite3_file* real, std::string* out) {
  sqlite3_int64 size = 0;
  int rc = real->pMethods->xFileSize(real, &size);
  if (rc != SQLITE_OK) return rc;
  out->assign(static_cast<size_t>(size), '\0');
  if (size == 0) return SQLITE_OK;
  return real->pMethods->xRead(real, out->data(), static_cast<int>(size), 0);
}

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
  return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
// The sync reaches the disk: what the file holds now is what a cut keeps.
int Sync(sqlite3_file* f, int flags) {
  const int rc = Real(f)->pMethods->xSync(Real(f), flags);
  if (rc != SQLITE_OK) return rc;
  CutFile* ours = Ours(f);
  std::string bytes;
  const int read = ours->path != nullptr ? ReadAll(ours->real, &bytes) : SQLITE_OK;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (ours->kind == Kind::kLog) ++g_log_syncs;
  if (ours->kind == Kind::kDatabase) ++g_database_syncs;
  if (ours->path != nullptr && read == SQLITE_OK) g_disk[ours->path] = std::move(bytes);
  return read;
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
// SQLite reads through a memory map but always writes with xWrite, so a
// mapped page holds nothing a sync has not seen written.
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), offset, p);
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  CutFile* ours = Ours(file);
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  ours->base.pMethods = nullptr;
  ours->path = name;
  ours->kind = (flags & SQLITE_OPEN_WAL) != 0       ? Kind::kLog
               : (flags & SQLITE_OPEN_MAIN_DB) != 0 ? Kind::kDatabase
                                                    : Kind::kOther;
  const int rc = g_real->xOpen(g_real, name, ours->real, flags, out_flags);
  // SQLite calls xClose whenever pMethods is set, also after a failed open.
  if (ours->real->pMethods != nullptr) ours->base.pMethods = &g_methods;
  if (rc != SQLITE_OK || name == nullptr) return rc;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_disk.count(name) == 0) {
    // First seen: on disk as it is now.
    std::string bytes;
    const int read = ReadAll(ours->real, &bytes);
    if (read != SQLITE_OK) return read;
    g_disk[name] = std::move(bytes);
  }
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_disk.erase(name);
  }
  return g_real->xDelete(g_real, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}

bool WriteWhole(const std::string& path, const std::string& bytes, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace

void PowerCutVfs::Install() {
  if (g_real == nullptr) {
    g_real = sqlite3_vfs_find(nullptr);
    g_vfs = *g_real;
    g_vfs.zName = "keywarden-power-cut";
    g_vfs.szOsFile = static_cast<int>(sizeof(CutFile)) + g_real->szOsFile;
    g_vfs.pNext = nullptr;
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    std::memset(&g_methods, 0, sizeof g_methods);
    g_methods.iVersion = 3;  // WAL needs the shared-memory methods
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

void PowerCutVfs::Forget() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_disk.clear();
}

PowerCutVfs::Disk PowerCutVfs::Cut() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_disk;
}

bool PowerCutVfs::Restore(const Disk& disk, std::string* error) {
  static constexpr std::string_view kLogSuffix = "-wal";
  for (const auto& [path, bytes] : disk) {
    if (!WriteWhole(path, bytes, error)) return false;
    if (path.size() > kLogSuffix.size() &&
        path.compare(path.size() - kLogSuffix.size(), kLogSuffix.size(), kLogSuffix) == 0) {
      const std::string index = path.substr(0, path.size() - kLogSuffix.size()) + "-shm";
      if (::unlink(index.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove " + index + ": " + std::strerror(errno);
        return false;
      }
    }
  }
  // What the cut left is what the disk holds now.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_disk = disk;
  return true;
}

int PowerCutVfs::LogSyncs() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_log_syncs;
}

int PowerCutVfs::DatabaseSyncs() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_database_syncs;
}

void PowerCutVfs::ResetCounts() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log_syncs = 0;
  g_database_syncs = 0;
}

}  // namespace keywarden::testing
