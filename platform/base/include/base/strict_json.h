// Strict JSON reading, for every reader of outside text: request parameters
// and bodies, and the files the package keeps (the settings file, the host's
// settings). One grammar everywhere, so no two readers of one file can
// disagree about it.
#pragma once

#include <json/value.h>

#include <string>

namespace keywarden::base {

// Reads `text` as exactly one JSON value: no comments (also none inside
// arrays and objects, which the JSON library alone would pass over), no
// trailing content, duplicate keys refused, at most 256 levels of nesting,
// no special floats, no byte order mark. A scalar is a value ("5" reads as
// 5). On success `*out` holds the value; on failure `*out` is untouched and
// `*error`, when given, says why. Never throws. Each thread builds its
// reader once and reuses it.
bool ParseStrictJson(const std::string& text, Json::Value* out, std::string* error);

// True when a string anywhere in `value`, or a member name of any object in
// it, holds a NUL character (a JSON "\u0000", or a raw NUL byte that a
// decoded form value brought). No text of this package may hold one: C
// strings end at it, PostgreSQL refuses it, and a NUL inside a name or a
// message would show one text and store another.
bool HoldsNul(const Json::Value& value);

// Reads the whole file at `path` with ParseStrictJson. False, with `*out`
// untouched and `*error` (when given) saying why, when the file cannot be
// opened or read or is not exactly one strict JSON value.
bool ReadStrictJsonFile(const std::string& path, Json::Value* out, std::string* error);

}  // namespace keywarden::base
