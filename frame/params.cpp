/*
 * Tests presence before type, so a fallback value is never mistaken for a parameter.
 */
#include "frame/params.h"

#include "api_request.h"

bool ParamIsString(KOVA::APIRequest* request, const std::string& name) {
  if (!request->HasParam(name)) return false;
  return request->GetParam(name, Json::Value()).isString();
}

bool ParamIsInt(KOVA::APIRequest* request, const std::string& name) {
  if (!request->HasParam(name)) return false;
  return request->GetParam(name, Json::Value()).isInt();
}

namespace plugin_frame {

std::string StringParamOrEmpty(KOVA::APIRequest* request, const std::string& name) {
  // The type test comes first because asString would turn the number 5 into "5" and throws on an
  // array or object.
  if (!ParamIsString(request, name)) return std::string();
  return request->GetParam(name, Json::Value()).asString();
}

}  // namespace plugin_frame
