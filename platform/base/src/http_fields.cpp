/*
 * Takes apart the values of HTTP header fields: the bare media type of a content type, and the
 * scheme and credentials of an authorization value.
 */
#include "base/http_fields.h"

namespace keywarden::base {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool Blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string MediaType(std::string_view content_type) {
  std::string type;
  // Without ';' find gives npos and the whole value is read. "Text/HTML; charset=utf-8" becomes
  // "text/html".
  for (char c : content_type.substr(0, content_type.find(';'))) {
    if (!Blank(c)) type.push_back(Lower(c));
  }
  return type;
}

bool Authorization::Is(std::string_view name) const {
  if (scheme.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (Lower(scheme[i]) != Lower(name[i])) return false;
  }
  return true;
}

// "Bearer  abc " gives "Bearer" and "abc"; blanks inside the credentials stay. Without a blank the
// credentials are empty.
Authorization SplitAuthorization(std::string_view value) {
  Authorization out;
  size_t end = 0;
  while (end < value.size() && !Blank(value[end])) ++end;
  out.scheme = value.substr(0, end);
  size_t start = end;
  while (start < value.size() && Blank(value[start])) ++start;
  size_t stop = value.size();
  while (stop > start && Blank(value[stop - 1])) --stop;
  out.credentials = value.substr(start, stop - start);
  return out;
}

}  // namespace keywarden::base
