// The row layout of a plug-in's API table, shared by the host that reads the
// table and the plug-in that exports it.
#pragma once

#include <cstdint>

namespace KOVA {
class APIRequest;
class APIResponse;
}  // namespace KOVA

// Serves one request. The host owns both objects for the length of the call.
using ApiHandler = void (*)(KOVA::APIRequest*, KOVA::APIResponse*);

// One row: the handler that serves `method` of `api` at `version`. A table
// ends with a row whose fields are all null or zero; readers stop at the first
// row whose `api` is null.
struct ApiTableEntry {
  const char* api;
  int32_t version;
  const char* method;
  ApiHandler handler;
};

// The entry a plug-in exports under the plain name "GetAPITable", for the
// host to find with dlsym.
extern "C" {
typedef const ApiTableEntry* (*GetAPITableFn)();
}
inline constexpr const char kGetAPITableSymbol[] = "GetAPITable";
