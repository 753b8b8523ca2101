// The plumbing of a test VFS that wraps SQLite's default one: every file
// method forwards to the real file, so a wrapper replaces only the methods
// it watches (the fault VFS its writes and syncs, the power-cut VFS its
// syncs, opens and deletes).
#pragma once

#include <sqlite3.h>

#include <cstddef>

namespace keywarden::testing {

// The start of a wrapper's own file struct: the methods pointer SQLite sees,
// then the real file. SQLite allocates szOsFile bytes for each file: the
// wrapper's struct, then the real VFS's file, which the real VFS fills.
struct WrappedFile {
  sqlite3_file base;
  sqlite3_file* real;
};

inline sqlite3_file* RealFile(sqlite3_file* f) { return reinterpret_cast<WrappedFile*>(f)->real; }

// Makes `*vfs` the default VFS under `name`, for file structs of `file_size`
// bytes (each beginning with a WrappedFile) placed before the real file,
// with xDelete, xAccess and xFullPathname forwarded to the real VFS; and
// fills `*methods` with forwarders of every file method (version 3: WAL
// needs the shared-memory ones, mmap the fetches). The caller sets its own
// xOpen (which calls OpenWrapped) and whatever it watches, then registers
// `*vfs`. Returns the real VFS.
sqlite3_vfs* MakeWrappingVfs(const char* name, size_t file_size, sqlite3_vfs* vfs,
                             sqlite3_io_methods* methods);

// Opens the real file behind `file` (a struct of `file_size` bytes, as
// MakeWrappingVfs was given) through the real VFS of `vfs`, and hands SQLite
// `methods` once the real file has methods: SQLite calls xClose whenever
// they are set, also after a failed open.
int OpenWrapped(sqlite3_vfs* vfs, const sqlite3_io_methods* methods, size_t file_size,
                sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags);

}  // namespace keywarden::testing
