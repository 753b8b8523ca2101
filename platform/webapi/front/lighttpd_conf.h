// The web server's configuration, rendered from the template in
// platform/webapi/lighttpd.conf.in (compiled in).
#pragma once

#include <map>
#include <string>

namespace webapi::front {

// The template's text as it was when the program was built.
extern const char kLighttpdTemplate[];

// `templ` with every "{{name}}" replaced by values.at(name). False, with
// `*error` set, when the template names a value that is not given, or a value
// holds a double quote, a backslash or a control character (it would end or
// bend the quoted string it is put into).
bool RenderConf(const std::string& templ, const std::map<std::string, std::string>& values,
                std::string* out, std::string* error);

}  // namespace webapi::front
