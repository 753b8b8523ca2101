#include "tests/reliability/power_cut_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "oauthstore/admin.h"
#include "tests/reliability/wrapping_vfs.h"

namespace keywarden::testing {
namespace {

enum class Kind { kOther, kDatabase, kLog };

// Our file: the wrapper's start, then what this VFS keeps of the file.
struct CutFile {
  WrappedFile wrapped;
  const char* path;  // SQLite keeps the name valid until xClose; null: not followed
  Kind kind;
};

bool g_installed = false;
sqlite3_vfs g_vfs;
// The wrapper's forwarding xDelete, which the one here calls after forgetting.
int (*g_real_delete)(sqlite3_vfs*, const char*, int) = nullptr;
sqlite3_io_methods g_methods;

std::mutex g_mutex;
PowerCutVfs::Disk g_disk;  // guarded by g_mutex
int g_log_syncs = 0;       // guarded by g_mutex
int g_database_syncs = 0;  // guarded by g_mutex

CutFile* Ours(sqlite3_file* f) { return reinterpret_cast<CutFile*>(f); }

// The real file's whole content, read through the real VFS.
int ReadAll(sqlite3_file* real, std::string* out) {
  sqlite3_int64 size = 0;
  int rc = real->pMethods->xFileSize(real, &size);
  if (rc != SQLITE_OK) return rc;
  out->assign(static_cast<size_t>(size), '\0');
  if (size == 0) return SQLITE_OK;
  return real->pMethods->xRead(real, out->data(), static_cast<int>(size), 0);
}

// The sync reaches the disk: what the file holds now is what a cut keeps.
int Sync(sqlite3_file* f, int flags) {
  const int rc = RealFile(f)->pMethods->xSync(RealFile(f), flags);
  if (rc != SQLITE_OK) return rc;
  CutFile* ours = Ours(f);
  std::string bytes;
  const int read = ours->path != nullptr ? ReadAll(RealFile(f), &bytes) : SQLITE_OK;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (ours->kind == Kind::kLog) ++g_log_syncs;
  if (ours->kind == Kind::kDatabase) ++g_database_syncs;
  if (ours->path != nullptr && read == SQLITE_OK) g_disk[ours->path] = std::move(bytes);
  return read;
}

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  CutFile* ours = Ours(file);
  ours->path = name;
  ours->kind = (flags & SQLITE_OPEN_WAL) != 0       ? Kind::kLog
               : (flags & SQLITE_OPEN_MAIN_DB) != 0 ? Kind::kDatabase
                                                    : Kind::kOther;
  const int rc = OpenWrapped(vfs, &g_methods, sizeof(CutFile), name, file, flags, out_flags);
  if (rc != SQLITE_OK || name == nullptr) return rc;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_disk.count(name) == 0) {
    // First seen: on disk as it is now.
    std::string bytes;
    const int read = ReadAll(RealFile(file), &bytes);
    if (read != SQLITE_OK) return read;
    g_disk[name] = std::move(bytes);
  }
  return SQLITE_OK;
}

// A file SQLite deletes is forgotten, then deleted as the real VFS does.
int Delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_disk.erase(name);
  }
  return g_real_delete(vfs, name, sync_dir);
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
  if (!g_installed) {
    MakeWrappingVfs("keywarden-power-cut", sizeof(CutFile), &g_vfs, &g_methods);
    g_real_delete = g_vfs.xDelete;
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_methods.xSync = Sync;
    sqlite3_vfs_register(&g_vfs, 1);
    g_installed = true;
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
