#include "base/strict_json.h"

#include <json/reader.h>

#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "base/errno_text.h"
#include "base/file.h"

namespace keywarden::base {
namespace {

// The strict reader of the calling thread, built on its first use. A reader
// keeps per-parse state and starts each parse afresh, so one per thread is
// safe to reuse.
Json::CharReader& StrictReader() {
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = false;
    builder["allowTrailingCommas"] = false;
    builder["strictRoot"] = false;  // a scalar is a value: "5" reads as 5
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowSingleQuotes"] = false;
    builder["stackLimit"] = 256;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    builder["allowSpecialFloats"] = false;
    builder["skipBom"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return *reader;
}

// True when `text` holds a '/' outside every string. No JSON token contains
// one, so such a text is never valid JSON; the reader itself passes over
// comments inside arrays and objects even with comments switched off.
bool HasSlashOutsideStrings(const std::string& text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool ParseStrictJson(const std::string& text, Json::Value* out, std::string* error) {
  if (HasSlashOutsideStrings(text)) {
    if (error != nullptr) *error = "comments are not allowed";
    return false;
  }
  Json::Value value;
  std::string errors;
  bool ok = false;
  try {
    ok = StrictReader().parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const std::exception& e) {  // the nesting limit is reported by throwing
    errors = e.what();
    ok = false;
  }
  if (!ok) {
    if (error != nullptr) *error = errors.empty() ? "malformed JSON" : errors;
    return false;
  }
  *out = std::move(value);
  return true;
}

bool ReadStrictJsonFile(const std::string& path, Json::Value* out, std::string* error) {
  std::string text;
  if (!ReadFile(path, &text)) {
    if (error != nullptr) *error = ErrnoText("cannot read " + path);
    return false;
  }
  std::string why;
  if (!ParseStrictJson(text, out, &why)) {
    if (error != nullptr) *error = path + " is not strict JSON: " + why;
    return false;
  }
  return true;
}

bool HoldsNul(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    return std::string_view(begin, static_cast<size_t>(end - begin)).find('\0') !=
           std::string_view::npos;
  }
  if (value.isArray()) {
    for (const Json::Value& item : value) {
      if (HoldsNul(item)) return true;
    }
  } else if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const char* name_end = nullptr;
      const char* name = it.memberName(&name_end);
      if (std::string_view(name, static_cast<size_t>(name_end - name)).find('\0') !=
              std::string_view::npos ||
          HoldsNul(*it)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace keywarden::base
