#include "http_types.h"

#include "base/oauth_error_body.h"
#include "webapi/host.h"

namespace webapi::front {
namespace {

HostCode HostCodeFor(int status) {
  switch (status) {
    case 404: return kHostNotFound;
    case 405: return kHostMethodNotAllowed;
    case 413: return kHostTooLarge;
    case 500:
    case 503: return kHostInternal;
    default: return kHostMalformed;
  }
}

const char* OAuthErrorFor(int status) {
  if (status == 503) return "temporarily_unavailable";
  if (status >= 500) return "server_error";
  return "invalid_request";
}

// The base library's one writer of the OAuth error body, which the OAuth
// endpoints use too.
std::string OAuthErrorBody(int status, const std::string& detail) {
  return keywarden::base::OAuthErrorBody(OAuthErrorFor(status), detail);
}

}  // namespace

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view TargetQuery(std::string_view target) {
  const size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

void WriteHead(const Response& response, std::string* out) {
  out->assign("HTTP/1.1 ");
  const unsigned version = response.version();
  (*out)[5] = static_cast<char>('0' + version / 10 % 10);
  (*out)[7] = static_cast<char>('0' + version % 10);
  const unsigned status = response.result_int();
  out->push_back(static_cast<char>('0' + status / 100 % 10));
  out->push_back(static_cast<char>('0' + status / 10 % 10));
  out->push_back(static_cast<char>('0' + status % 10));
  out->push_back(' ');
  out->append(response.reason()).append("\r\n");
  for (const auto& field : response) {
    out->append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  out->append("\r\n");
}

Response FrontRefusal(int status, std::string_view path, const std::string& detail,
                      unsigned version) {
  Response response(static_cast<http::status>(status), version);
  response.set(http::field::content_type, "application/json; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  if (status == 503) response.set(http::field::retry_after, "1");
  if (path.starts_with("/webapi")) {
    response.body() = webapi::Refusal(HostCodeFor(status), detail).body + "\n";
  } else {
    response.body() = OAuthErrorBody(status, detail);
  }
  return response;
}

}  // namespace webapi::front
