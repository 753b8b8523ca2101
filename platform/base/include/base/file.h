// Whole files: read at once, replaced in one step, created once. Every file
// written here first goes to a temporary file in the same folder, named
// ".NAME.XXXXXX" (hidden, beside NAME), which is written whole and synced
// before it takes the final name; no temporary file outlives a call.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace keywarden::base {

// The system calls that decide whether ReplaceFile succeeds, gathered so
// that a test can make each of them fail in turn. Production code passes
// kSystemFileOps (the default).
struct FileOps {
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};
// ::write, ::fsync, ::rename.
extern const FileOps kSystemFileOps;

// Reads the whole file at `path` into `*text`. False, with `*text` untouched
// and errno set, when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string* text);

// Replaces the file at `path` with `text` in one step: the temporary file is
// written, given the old file's permission bits (read with fstat from the old
// file opened without following a symbolic link; 0600 when there is no old
// regular file, whatever the umask), synced and closed, renamed over `path`, and
// then the folder is synced so that the rename survives a power cut.
// True only when every step succeeded, the folder sync included.
// On false `*error` names the failing step and the system's reason, and no
// temporary file is left; when the rename had not happened the old file is
// untouched, and when only the folder sync failed the new content is in
// place but may not be durable.
bool ReplaceFile(const std::string& path, std::string_view text, std::string* error,
                 const FileOps& ops = kSystemFileOps);

// Creates `path` holding `text` (mode 0600 whatever the umask) unless a file
// of that name exists; an existing file is never changed. The file appears
// whole or not at all: the temporary file is hard-linked to `path`, which
// fails on an existing name. `*created` tells which case held. False, with
// `*error` set, when the file can neither be made nor found existing.
bool CreateFileOnce(const std::string& path, std::string_view text, bool* created,
                    std::string* error);

}  // namespace keywarden::base
