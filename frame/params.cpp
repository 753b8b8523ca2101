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
