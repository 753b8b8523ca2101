// The plug-in's API table: fifteen rows and the end row, exported under plain
// names so the host finds GetAPITable with dlsym.
#pragma once

#include "api_table_entry.h"

// The plug-in is built with hidden visibility and a version script that keeps
// only these two names global.
extern "C" {
// Static, read-only rows; the row after the last handler has all fields null.
__attribute__((visibility("default"))) extern const ApiTableEntry gTable[];
// The first row of gTable; the same pointer on every call, no side effect.
__attribute__((visibility("default"))) const ApiTableEntry* GetAPITable();
}
