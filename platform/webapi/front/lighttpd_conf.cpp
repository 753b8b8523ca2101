/*
 * Copies a template into the output piece by piece and looks up each {{name}} in a map. The scan
 * resumes behind the placeholder, so braces inside a value stay plain text.
 */
#include "lighttpd_conf.h"

namespace webapi::front {

bool RenderConf(const std::string& templ, const std::map<std::string, std::string>& values,
                std::string* out, std::string* error) {
  out->clear();
  size_t at = 0;
  while (true) {
    size_t open = templ.find("{{", at);
    if (open == std::string::npos) break;
    size_t close = templ.find("}}", open + 2);
    if (close == std::string::npos) {
      *error = "unclosed {{ in the lighttpd template";
      return false;
    }
    // For {{port}} at offset 0, close is 6 and the name is the 4 characters from offset 2. Blanks
    // inside the braces belong to the name.
    std::string name = templ.substr(open + 2, close - open - 2);
    auto it = values.find(name);
    if (it == values.end()) {
      *error = "the lighttpd template names an unknown value {{" + name + "}}";
      return false;
    }
    for (char c : it->second) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
        *error = "cannot put " + name + " \"" + it->second + "\" into the lighttpd configuration";
        return false;
      }
    }
    out->append(templ, at, open - at);
    out->append(it->second);
    at = close + 2;
  }
  out->append(templ, at);
  return true;
}

}  // namespace webapi::front
