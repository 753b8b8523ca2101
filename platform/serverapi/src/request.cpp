/*
 * Turns the loosely typed parameters of a request into optionals and finds the client a request
 * names. The readers test presence first and the JSON type second, so a caller can tell an absent
 * parameter (flag untouched) from a mistyped one (flag set). NamedClient builds on them and on a
 * table lookup.
 */
#include "request.h"

#include "api_request.h"
#include "api_response.h"
#include "oauth_db.h"

namespace keywarden::serverapi {
namespace {

// The parameter, or null when absent.
Json::Value Get(const KOVA::APIRequest& request, const char* name) {
  if (!request.HasParam(name)) return Json::Value();
  return request.GetParam(name, Json::Value());
}

// The parameter as a T when `is` holds for it; nullopt when absent, and
// also, with `*wrong` set, when it is another JSON type.
template <typename T>
std::optional<T> TypedParam(const KOVA::APIRequest& request, const char* name, bool* wrong,
                            bool (Json::Value::*is)() const, T (Json::Value::*as)() const) {
  // Asked before the type test because Get returns a JSON null for an absent parameter, which
  // would fail that test and be reported as wrong.
  if (!request.HasParam(name)) return std::nullopt;
  const Json::Value value = Get(request, name);
  // `is` has to be the strict test for the type `as` returns: jsoncpp's conversions are lenient,
  // and asString would turn the number 5 into "5".
  if (!(value.*is)()) {
    *wrong = true;
    return std::nullopt;
  }
  return (value.*as)();
}

}  // namespace

std::optional<std::string> StringParam(const KOVA::APIRequest& request, const char* name,
                                       bool* wrong) {
  return TypedParam<std::string>(request, name, wrong, &Json::Value::isString,
                                 &Json::Value::asString);
}

std::optional<int64_t> IntParam(const KOVA::APIRequest& request, const char* name, bool* wrong) {
  if (!request.HasParam(name)) return std::nullopt;
  const Json::Value value = Get(request, name);
  // isInt64 also holds for a double with a whole value (5.0); only integers count.
  if (!value.isIntegral() || !value.isInt64() || value.isBool()) {
    *wrong = true;
    return std::nullopt;
  }
  // The value fits here: isInt64 has already refused an unsigned number above the int64_t maximum.
  return value.asInt64();
}

std::optional<bool> BoolParam(const KOVA::APIRequest& request, const char* name, bool* wrong) {
  return TypedParam<bool>(request, name, wrong, &Json::Value::isBool, &Json::Value::asBool);
}

// All or nothing: ["a", 5] gives nullopt with the flag set, not a list of "a". An empty array
// gives a present, empty list, which is not the same as absent.
std::optional<std::vector<std::string>> StringListParam(const KOVA::APIRequest& request,
                                                        const char* name, bool* wrong) {
  if (!request.HasParam(name)) return std::nullopt;
  const Json::Value value = Get(request, name);
  if (!value.isArray()) {
    *wrong = true;
    return std::nullopt;
  }
  std::vector<std::string> list;
  for (const Json::Value& item : value) {
    if (!item.isString()) {
      *wrong = true;
      return std::nullopt;
    }
    list.push_back(item.asString());
  }
  return list;
}

std::optional<std::string> NamedClient(const KOVA::APIRequest& request,
                                       KOVA::APIResponse* response) {
  bool wrong = false;
  std::optional<std::string> client_id = StringParam(request, "client_id", &wrong);
  // Returned as it came, without a lookup, so an unknown client_id is left for the handler's store
  // call to discover. Only the `id` path below reads the table.
  if (client_id && !client_id->empty()) return client_id;
  // A mistyped or empty client_id does not refuse the request by itself: client_id=5 with id=3
  // names the client of row 3.
  wrong = false;
  const std::optional<int64_t> id = IntParam(request, "id", &wrong);
  if (!id || *id < 1) {
    ReplyBadParameter(response);
    return std::nullopt;
  }
  KOVAOAUTHSERVER::OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value rows;
  if (!clients.Get(*id, &rows)) {
    ReplyStoreError(response, {clients.GetErrCode(), clients.GetErrMsg()});
    return std::nullopt;
  }
  // Get succeeding with no rows means the id is unused. Without this check rows[0] would create a
  // null element and the client_id would come out as "".
  if (rows.empty()) {
    ReplyStoreError(response, {KOVAOAUTHSERVER::kErrNoSuchClient, "no such client"});
    return std::nullopt;
  }
  return rows[0]["client_id"].asString();
}

void ReplyBadParameter(KOVA::APIResponse* response) {
  response->SetError(kCodeBadParameter, Json::Value("Bad Parameter"));
}

void ReplyStoreError(KOVA::APIResponse* response, const KOVAOAUTHSERVER::ServerStatus& status) {
  response->SetError(status.code, Json::Value(status.message));
}

}  // namespace keywarden::serverapi
