/*
 * Holds one API call's name, version, method and parameters; the constructor replaces parameters
 * that are not an object with an empty object, which the lookups by name depend on.
 */
#include "api_request.h"

#include <utility>

namespace KOVA {

APIRequest::APIRequest(std::string api, int version, std::string method, Json::Value params)
    : api_(std::move(api)),
      version_(version),
      method_(std::move(method)),
      params_(params.isObject() ? std::move(params) : Json::Value(Json::objectValue)) {}

bool APIRequest::HasParam(const std::string& name) const { return params_.isMember(name); }

// Returns a copy. A member that is present but null comes back as null, not as the fallback.
Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& fallback) const {
  const Json::Value* found = params_.find(name.data(), name.data() + name.size());
  return found != nullptr ? *found : fallback;
}

}  // namespace KOVA
