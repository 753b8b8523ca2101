// KOVA::APIRequest: one request as a handler sees it. The web API host owns
// the object; a handler uses it only during its call.
//
// Parameters are JSON values the host has already decoded (a text arrives as
// a JSON string, a whole number as a JSON integer, a list as a JSON array).
// `api`, `version` and `method` route the request and are not parameters.
#pragma once

#include <json/value.h>

#include <string>

namespace KOVA {

class APIRequest {
 public:
  // `params` must be a JSON object (or null for no parameters); each member is
  // one parameter.
  APIRequest(std::string api, int version, std::string method, Json::Value params);

  // True when the request carries the parameter `name`.
  bool HasParam(const std::string& name) const;
  // A copy of the parameter's value; `fallback` when the request does not
  // carry it.
  Json::Value GetParam(const std::string& name, const Json::Value& fallback) const;

  const std::string& api() const { return api_; }
  int version() const { return version_; }
  const std::string& method() const { return method_; }
  // Every parameter, as one JSON object.
  const Json::Value& params() const { return params_; }

 private:
  std::string api_;
  int version_;
  std::string method_;
  Json::Value params_;  // always a JSON object
};

}  // namespace KOVA
