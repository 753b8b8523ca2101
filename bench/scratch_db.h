// Scratch data for the benchmarks: the bench build's compiled-in package root
// in the shared known state, filled through a connection of their own, and
// the host with the plug-in loaded. Aborts on any set-up failure: a benchmark
// on a half-built root measures nothing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "scratch_root.h"
#include "webapi/host.h"

namespace bench {

using Db = keywarden::scratch::RawDb;
using Stmt = keywarden::scratch::StmtPtr;

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "bench set-up failed: %s\n", what.c_str());
  std::abort();
}

// Default settings and an empty database with the schema.
inline void ResetScratchRoot() {
  std::string error;
  if (!keywarden::scratch::ResetRoot(&error)) Die(error);
}

inline void Exec(Db& db, const std::string& sql) {
  std::string error;
  if (!db.Exec(sql, &error)) Die(error);
}

inline Stmt Prepare(Db& db, const std::string& sql) {
  std::string error;
  Stmt stmt = db.Prepare(sql, &error);
  if (stmt == nullptr) Die(error);
  return stmt;
}

// Appends `text` to `out` as a JSON string: the escaping the reply needs
// (quote, backslash, control characters), nothing more. For the floors,
// which write the reply text straight from SQLite's rows.
inline void AppendJsonString(std::string* out, const unsigned char* text, int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (int i = 0; i < length; ++i) {
    const unsigned char ch = text[i];
    if (ch == '"' || ch == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(ch));
    } else if (ch < 0x20) {
      out->append("\\u00");
      out->push_back(kHex[ch >> 4]);
      out->push_back(kHex[ch & 0xf]);
    } else {
      out->push_back(static_cast<char>(ch));
    }
  }
  out->push_back('"');
}

// The host with the build tree's plug-in loaded, once per process.
inline const webapi::PluginHost& Host() {
  std::string error;
  const webapi::PluginHost* host = keywarden::scratch::Host(&error);
  if (host == nullptr) Die(error);
  return *host;
}

}  // namespace bench
