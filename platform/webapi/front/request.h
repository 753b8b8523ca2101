// Turning one HTTP request to /webapi into an API call: the pure decisions of
// the HTTP worker, free of I/O so that tests call them directly.
//
// Every function here is thread-safe and keeps no state.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/form_text.h"
#include "base/http_fields.h"
#include "webapi/host.h"

namespace webapi::front {

// The parts of an HTTP request that routing needs, as the client sent
// them (query and body still encoded).
struct HttpRequest {
  std::string method;        // "GET", "POST", ...
  std::string query;         // after '?', without it; empty when none
  std::string content_type;  // the Content-Type header, empty when none
  std::string body;
};

// A request that routes: the row's keys and the decoded parameters (a JSON
// object without "api", "version" and "method").
struct ApiCall {
  std::string api;
  int version = 0;
  std::string method;
  Json::Value params{Json::objectValue};
};

// A refusal decided before dispatch: host code and a detail that names no
// parameter value (details are logged and shown).
struct Refused {
  HostCode code;
  std::string detail;
  std::string api = "-";     // for the log: the routing keys when known
  std::string method = "-";
  int version = -1;          // for the log: -1 when not known
};

// Decodes percent-escapes of urlencoded text (see base/form_text.h).
using keywarden::base::FormDecode;

// Splits urlencoded text at '&' into decoded (name, value) pairs, in order,
// by the base library's one form parser with its default rules (every pair
// kept). Empty pieces ("a=1&&b=2") are skipped; a piece without '=' has an
// empty value. False, with `*error` set, on a bad escape or an empty name.
bool ParseForm(std::string_view text, std::vector<std::pair<std::string, std::string>>* out,
               std::string* error);

// The key of an "Authorization: Bearer KEY" header value (split by
// base::SplitAuthorization: scheme without regard to case, then blanks);
// nullopt when the header is absent, of another scheme or carries no key.
std::optional<std::string> BearerKey(const char* authorization);

// True for the methods that change nothing and may be served over GET.
bool IsReadOnlyMethod(std::string_view method);

// The media type of a Content-Type value (see base/http_fields.h).
using keywarden::base::MediaType;

// Decides what `request` asks for: its API call, or the refusal it gets
// (kHostMalformed for an unreadable request, kHostMethodNotAllowed for an
// HTTP method other than GET and POST). Whether a row serves the call is
// RouteRefusal's. Authentication and the body limit are checked before this
// and are not repeated here.
//
// GET carries everything in the query string; POST carries everything in an
// urlencoded form or a JSON object body and no query string. Each form value
// is decoded with DecodeParam; JSON members are taken as they stand. All
// text, form or JSON, names and values alike, must be valid UTF-8
// (kHostMalformed otherwise).
std::variant<ApiCall, Refused> ParseApiCall(const HttpRequest& request);

// The refusal of a decoded call before dispatch, or nullopt when it may be
// dispatched. `served` tells whether a row of the loaded tables serves the
// call. A call that no row serves is kHostNotFound whatever the HTTP method,
// so a misspelt name is never answered with "needs POST"; only a served,
// state-changing method over GET is kHostMethodNotAllowed.
std::optional<Refused> RouteRefusal(const ApiCall& call, std::string_view http_method,
                                    bool served);

}  // namespace webapi::front
