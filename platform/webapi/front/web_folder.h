// The web console's static files, served from one folder (web/ of the
// package root, or of the source tree in a development build).
//
// Only regular files that lie in the folder are served: every path segment
// is opened relative to the folder with O_NOFOLLOW, so a symbolic link
// anywhere on the way (which could point at the package root's secrets) is
// refused, as are dot segments, empty segments, names outside a small
// character set and backup or include files ("~", ".inc").
#pragma once

#include <string>
#include <string_view>

#include "base/fd.h"

namespace webapi::front {

struct WebFile {
  int status = 200;          // 200, 404 or 405
  std::string content_type;  // for a 200
  std::string body;
};

// The media type served for a file name ("index.html" gives
// "text/html; charset=utf-8"); application/octet-stream when unknown.
std::string MediaTypeOf(std::string_view name);

// True when `path` (the request's path, without query) may name a file of
// the folder: see the rules above.
bool IsServablePath(std::string_view path);

class WebFolder {
 public:
  // Opens the folder; false, with `*error` set, when it cannot be opened.
  bool Open(const std::string& dir, std::string* error);
  // The file for a GET or HEAD of `path`; "/" and folders give their
  // index.html. 404 for anything not served, 405 for other methods.
  WebFile Get(std::string_view method, std::string_view path) const;

 private:
  keywarden::base::UniqueFd dir_;  // the folder, valid iff open
};

}  // namespace webapi::front
