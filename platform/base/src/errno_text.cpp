#include "base/errno_text.h"

#include <cstring>

namespace keywarden::base {

std::string ErrnoText(std::string_view what, int errnum) {
  const int saved = errno;
  char buffer[256];
  // The GNU strerror_r: returns the text, which may or may not be `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  std::string message(what);
  message += ": ";
  message += text;
  errno = saved;
  return message;
}

}  // namespace keywarden::base
