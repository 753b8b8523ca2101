// Parameter checks. Neither reads a parameter that the request lacks.
#pragma once

#include <string>

namespace KOVA {
class APIRequest;
}

// The parameter is present and its value is a JSON string (the empty string
// included).
bool ParamIsString(KOVA::APIRequest* request, const std::string& name);
// The parameter is present and its value is a JSON integer within the 32-bit
// signed range.
bool ParamIsInt(KOVA::APIRequest* request, const std::string& name);

namespace plugin_frame {

// The parameter's text when it passes ParamIsString, the empty text
// otherwise (absent, a number, a list...).
std::string StringParamOrEmpty(KOVA::APIRequest* request, const std::string& name);

}  // namespace plugin_frame
