// The three system calls that decide whether toFile replaces the settings
// file, gathered in a table so that a test can make each of them fail in turn.
// toFile always uses kSystemFileOps; only tests call ToFileWith.
#pragma once

#include <json/value.h>

#include <sys/types.h>

#include <string>

namespace kova {

struct FileOps {
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};

// ::write, ::fsync, ::rename.
extern const FileOps kSystemFileOps;

// toFile with the system calls of `ops`; same guarantees: true when the file
// has been replaced, false with the old file whole and no temporary file left.
bool ToFileWith(const FileOps& ops, const Json::Value& value, const std::string& path);

}  // namespace kova
