// The documentation of a plug-in's API table rows: for each row, the request
// parameters its handler reads and what a success carries. Shared by the
// plug-in that describes its rows and the host that shows them
// (`keywarden call --list`).
//
// The plug-in exports nothing for it. It places one array of ApiMethodDoc in
// the ELF section named kApiDocSection of its shared library; the host finds
// that section in the file it loaded and reads the array in the loaded image,
// where the dynamic loader has already relocated its pointers. A plug-in
// without the section simply has undocumented rows.
#pragma once

#include <cstdint>

#include "api_table_entry.h"

// One request parameter of one method.
struct ApiParamDoc {
  const char* name;  // the parameter name the handler reads; null ends a list
  const char* type;  // the JSON type it must have to be taken, e.g. "string"
  int32_t required;  // 1: the handler refuses a request without it; 0: optional
  const char* meaning;
};

// The documentation of the row whose handler is `handler`: api, version and
// method are that row's own and never spelt twice.
struct ApiMethodDoc {
  ApiHandler handler;
  const ApiParamDoc* params;  // ends with a row whose name is null
  const char* reply;          // what a success carries
};

inline constexpr const char kApiDocSection[] = "kova_api_doc";
