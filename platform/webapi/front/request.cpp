// Request decoding for the HTTP worker.
#include "request.h"

#include <charconv>

#include "base/form_text.h"
#include "base/strict_json.h"

namespace webapi::front {
namespace {

// True when every member name and every string inside `value` is valid
// UTF-8. A strict JSON reader passes raw bytes through, and a lone escaped
// surrogate ("\udc00") comes out as bytes that are not UTF-8 either; text
// stored from such a body would make every later JSON reply that shows it
// unreadable to strict clients.
bool AllTextIsUtf8(const Json::Value& value) {
  // A JSON string may hold a NUL byte; the begin and end pointers cover the bytes behind it as
  // well.
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    return keywarden::base::IsUtf8(std::string_view(begin, static_cast<size_t>(end - begin)));
  }
  if (value.isArray()) {
    for (const Json::Value& item : value) {
      if (!AllTextIsUtf8(item)) return false;
    }
  } else if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const char* name_end = nullptr;
      const char* name = it.memberName(&name_end);
      if (!keywarden::base::IsUtf8(std::string_view(name, static_cast<size_t>(name_end - name))) ||
          !AllTextIsUtf8(*it)) {
        return false;
      }
    }
  }
  // Numbers, booleans and null carry no text and pass, as do empty arrays and objects.
  return true;
}

// A version is a decimal integer: digits only, within int.
std::optional<int> ParseVersion(std::string_view text) {
  int value = 0;
  // from_chars would accept a leading minus, so the first character is tested here and -1 is
  // refused. Leading zeros pass: 007 gives 7.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text left over is refused, as in 2x, where the parse stops after the 2. So is a number beyond
  // int, which sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool IsRoutingKey(const std::string& name) {
  return name == "api" || name == "version" || name == "method";
}

Refused Malformed(std::string detail) { return Refused{kHostMalformed, std::move(detail)}; }

// Routing keys found so far; what is missing is reported by Finish.
struct Route {
  // An optional tells a key that was not given from one given empty, so FromForm notices a second
  // api even when the first was "api=".
  std::optional<std::string> api;
  std::optional<std::string> version;  // the decimal text
  std::optional<std::string> method;
};

// Both decoders end here, so forms and JSON bodies meet the same rules. A missing key is reported
// before a bad version, and params is moved into the call.
std::variant<ApiCall, Refused> Finish(const Route& route, Json::Value params) {
  if (!route.api || !route.version || !route.method) {
    return Malformed("api, version and method are required");
  }
  std::optional<int> version = ParseVersion(*route.version);
  if (!version) return Malformed("version must be a decimal integer");
  ApiCall call;
  call.api = *route.api;
  call.version = *version;
  call.method = *route.method;
  call.params = std::move(params);
  return call;
}

// Decodes a GET query or a form body. From api=users&version=1&method=get&id=5 the first three
// pairs fill the route and id becomes a parameter.
std::variant<ApiCall, Refused> FromForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string error;
  if (!ParseForm(text, &pairs, &error)) return Malformed(error);
  Route route;
  Json::Value params(Json::objectValue);
  for (auto& [name, value] : pairs) {
    // Tested before anything is stored, since the assignments below would let the last value win:
    // a=1&a=2 is refused, not read as 2.
    const bool given = name == "api"       ? route.api.has_value()
                       : name == "version" ? route.version.has_value()
                       : name == "method"  ? route.method.has_value()
                                           : params.isMember(name);
    if (given) return Malformed("parameter " + name + " given twice");
    if (name == "api") {
      route.api = std::move(value);
    } else if (name == "version") {
      route.version = std::move(value);
    } else if (name == "method") {
      route.method = std::move(value);
    } else {
      // Only parameters go through DecodeParam; the routing keys stay text, and ParseVersion
      // judges the version in Finish.
      params[name] = DecodeParam(value);
    }
  }
  return Finish(route, std::move(params));
}

// Decodes a JSON body into the same route and parameters as FromForm. It has no test for repeated
// names, because a Json::Value object holds each name once.
std::variant<ApiCall, Refused> FromJson(const std::string& body) {
  Json::Value object;
  std::string error;
  if (!keywarden::base::ParseStrictJson(body, &object, &error)) return Malformed("the body is not valid JSON");
  // Must come before getMemberNames, which jsoncpp allows only on an object or null.
  if (!object.isObject()) return Malformed("the JSON body must be one object");
  if (!AllTextIsUtf8(object)) return Malformed("the JSON body holds text that is not valid UTF-8");
  Route route;
  Json::Value params(Json::objectValue);
  for (const std::string& name : object.getMemberNames()) {
    const Json::Value& value = object[name];
    if (!IsRoutingKey(name)) {
      // A parameter keeps the type the body gave it, so 5 and "5" stay apart and DecodeParam is
      // not needed.
      params[name] = value;
      continue;
    }
    std::string text;
    if (value.isString()) {
      text = value.asString();
    } else if (name == "version" && (value.type() == Json::intValue || value.type() == Json::uintValue) && value.isUInt()) {
      // The type test keeps out 2.0, which isUInt alone would accept as a whole number, and isUInt
      // keeps out negative ones. 3000000000 still passes here, and ParseVersion then refuses it as
      // beyond a 32-bit int.
      text = std::to_string(value.asUInt());
    } else {
      return Malformed(name == "version" ? "version must be a decimal integer"
                                         : name + " must be a string");
    }
    (name == "api" ? route.api : name == "version" ? route.version : route.method) = text;
  }
  return Finish(route, std::move(params));
}

}  // namespace

bool ParseForm(std::string_view text, std::vector<std::pair<std::string, std::string>>* out,
               std::string* error) {
  return keywarden::base::ParseForm(text, {}, out, error);
}

// A null header, a scheme other than bearer and empty credentials all give nullopt, so a key that
// is returned is never empty.
std::optional<std::string> BearerKey(const char* authorization) {
  if (authorization == nullptr) return std::nullopt;
  const keywarden::base::Authorization header = keywarden::base::SplitAuthorization(authorization);
  if (!header.Is("bearer") || header.credentials.empty()) return std::nullopt;
  return std::string(header.credentials);
}

// RouteRefusal lets exactly these names through on GET, so a name added here can be called from a
// plain URL. The comparison is case-sensitive.
bool IsReadOnlyMethod(std::string_view method) {
  return method == "get" || method == "list" || method == "export";
}

// Judges a call that ParseApiCall has already decoded, which is why its refusals can carry the
// api, method and version. The served test comes first: an unknown method sent by GET is reported
// as not found, not as needing POST.
std::optional<Refused> RouteRefusal(const ApiCall& call, std::string_view http_method,
                                    bool served) {
  if (!served) {
    return Refused{kHostNotFound, "no such api, version or method", call.api, call.method,
                   call.version};
  }
  if (http_method == "GET" && !IsReadOnlyMethod(call.method)) {
    return Refused{kHostMethodNotAllowed, "method " + call.method + " needs POST", call.api,
                   call.method, call.version};
  }
  return std::nullopt;
}

// For GET only the query is read, and a body or content type is ignored. For POST the media type
// picks the decoder.
std::variant<ApiCall, Refused> ParseApiCall(const HttpRequest& request) {
  if (request.method == "GET") {
    return FromForm(request.query);
  }
  if (request.method != "POST") {
    return Refused{kHostMethodNotAllowed, "only GET and POST are served"};
  }
  // One source of parameters per request: with two, a method in the URL could contradict the one
  // in the body.
  if (!request.query.empty()) {
    return Malformed("a POST request carries its parameters in the body, not the URL");
  }
  std::string type = MediaType(request.content_type);
  if (type == "application/x-www-form-urlencoded") return FromForm(request.body);
  if (type == "application/json") return FromJson(request.body);
  return Malformed("the body must be application/x-www-form-urlencoded or application/json");
}

}  // namespace webapi::front

