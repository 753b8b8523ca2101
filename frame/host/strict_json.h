// Strict JSON reading, provided by the web API host for every reader of
// outside text: request parameters and bodies, and the files the plug-in and
// the host keep.
#pragma once

#include <json/value.h>

#include <string>

namespace KOVA {

// Reads `text` as exactly one JSON value: no comments (also none inside
// arrays and objects, which the JSON library alone would pass over), no
// trailing content, duplicate keys refused, at most 256 levels of nesting,
// no special floats. A scalar is a value ("5" reads as 5). On success `*out`
// holds the value; on failure `*out` is untouched and `*error`, when given,
// says why. Never throws.
bool ParseStrictJson(const std::string& text, Json::Value* out, std::string* error);

}  // namespace KOVA
