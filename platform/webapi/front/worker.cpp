// The FastCGI worker loop.
#include "worker.h"

#include <fcgiapp.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "authserver/authserver.h"
#include "base/strict_json.h"
#include "log_line.h"
#include "request.h"
#include "webapi/admin_key.h"
#include "webapi/host.h"

namespace webapi::front {
namespace {

constexpr char kProgram[] = "keywarden-worker";
constexpr size_t kChunk = 64 * 1024;

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    default: return status >= 500 ? "Internal Server Error" : "Error";
  }
}

std::string Param(FCGX_Request& request, const char* name) {
  const char* value = FCGX_GetParam(name, request.envp);
  return value != nullptr ? value : "";
}

void Put(FCGX_Stream* out, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), kChunk);
    if (FCGX_PutStr(bytes.data(), static_cast<int>(n), out) < 0) return;  // client gone
    bytes.remove_prefix(n);
  }
}

// One envelope reply with the API's headers; `extra` is a header line with its
// CR LF, or empty.
void PutEnvelope(FCGX_Stream* out, int status, const std::string& body, const std::string& extra) {
  std::string head = "Status: " + std::to_string(status) + " " + StatusText(status) +
                     "\r\n"
                     "Content-Type: application/json; charset=utf-8\r\n"
                     "Cache-Control: no-store\r\n"
                     "X-Content-Type-Options: nosniff\r\n" +
                     extra + "\r\n";
  Put(out, head);
  Put(out, body);
  if (body.empty() || body.back() != '\n') Put(out, "\n");
}

// What the worker needs of one request, and where it has got.
class Exchange {
 public:
  explicit Exchange(FCGX_Request& request) : request_(request) {
    http_method_ = Param(request, "REQUEST_METHOD");
  }

  void Refuse(HostCode code, const std::string& detail, const std::string& api = "-",
              const std::string& method = "-", int version = -1) {
    Answer(Refusal(code, detail), detail, api, method, version);
  }

  // Sends `reply`; a refusal is also logged with `reason` and the routing
  // keys as far as they are known ("-" for a missing name or version).
  void Answer(const Reply& reply, const std::string& reason, const std::string& api = "-",
              const std::string& method = "-", int version = -1) {
    if (reply.raw) {
      Put(request_.out, reply.body);  // the handler's own bytes, headers and all
      return;
    }
    std::string extra;
    if (reply.http_status == 401) extra = "WWW-Authenticate: Bearer\r\n";
    if (reply.http_status == 405) {
      extra = http_method_ == "GET" ? "Allow: POST\r\n" : "Allow: GET, POST\r\n";
    }
    PutEnvelope(request_.out, reply.http_status, reply.body, extra);
    if (reply.http_status != 200) {
      WriteLogLine(2, kProgram,
                   "refused " + std::to_string(reply.http_status) + ": " + LogSafe(reason) +
                       " (" + LogSafe(http_method_, 10) + " api=" + LogSafe(api) +
                       " version=" + (version < 0 ? std::string("-") : std::to_string(version)) +
                       " method=" + LogSafe(method) + " from " +
                       LogSafe(Param(request_, "REMOTE_ADDR"), 64) + ")");
    }
  }

  const std::string& http_method() const { return http_method_; }

 private:
  FCGX_Request& request_;
  std::string http_method_;
};

// The request's path: REQUEST_URI up to its query.
std::string Path(FCGX_Request& request) {
  std::string uri = Param(request, "REQUEST_URI");
  return uri.substr(0, uri.find('?'));
}

// Reads exactly `length` body bytes; false when the stream ends first.
bool ReadBody(FCGX_Stream* in, size_t length, std::string* body) {
  body->resize(length);
  size_t done = 0;
  while (done < length) {
    int want = static_cast<int>(std::min(length - done, kChunk));
    int n = FCGX_GetStr(body->data() + done, want, in);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads and drops what is left of the body, so that the web server is never
// cut off in the middle of sending it. The web server bounds its length.
void Drain(FCGX_Stream* in) {
  char buffer[16 * 1024];
  while (FCGX_GetStr(buffer, sizeof buffer, in) > 0) {
  }
}

// The body's length from CONTENT_LENGTH (0 when absent, SIZE_MAX when past
// size_t); false when it is not a decimal number.
bool ContentLength(FCGX_Request& request, size_t* length) {
  std::string text = Param(request, "CONTENT_LENGTH");
  *length = 0;
  if (text.empty()) return true;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *length);
  if (ec == std::errc::result_out_of_range) {
    *length = SIZE_MAX;
    return true;
  }
  return ec == std::errc() && end == text.data() + text.size();
}

// An OAuth endpoint's request, answered by the authorization server. Its
// replies are its own (RFC 6749 error bodies); only server failures are
// logged here, failed client authentications go to the activity log.
void ServeOAuth(FCGX_Request& request, const std::string& path,
                const keywarden::authserver::Options& options) {
  keywarden::authserver::Request oauth;
  oauth.method = Param(request, "REQUEST_METHOD");
  oauth.path = path;
  oauth.query = Param(request, "QUERY_STRING");
  oauth.content_type = Param(request, "CONTENT_TYPE");
  oauth.authorization = Param(request, "HTTP_AUTHORIZATION");
  oauth.cookie = Param(request, "HTTP_COOKIE");
  oauth.peer = Param(request, "REMOTE_ADDR");
  keywarden::authserver::Response reply;
  size_t length = 0;
  if (!ContentLength(request, &length) || length > kMaxBodyBytes ||
      (length > 0 && !ReadBody(request.in, length, &oauth.body))) {
    reply.status = length > kMaxBodyBytes ? 413 : 400;
    reply.headers = {{"Content-Type", "application/json; charset=utf-8"},
                     {"Cache-Control", "no-store"}};
    reply.body = R"({"error":"invalid_request","error_description":"unreadable or too large body"})";
  } else {
    reply = keywarden::authserver::Handle(options, oauth);
  }
  std::string head = "Status: " + std::to_string(reply.status) + " " + StatusText(reply.status) +
                     "\r\nX-Content-Type-Options: nosniff\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  Put(request.out, head);
  Put(request.out, reply.body);
  if (reply.status >= 500) {
    WriteLogLine(2, kProgram,
                 "oauth " + std::to_string(reply.status) + ": " + LogSafe(reply.body) + " (" +
                     LogSafe(oauth.method, 10) + " " + LogSafe(path) + " from " +
                     LogSafe(oauth.peer, 64) + ")");
  }
}

void Serve(FCGX_Request& request, const PluginHost& host, const AdminKeyCheck& key,
           const keywarden::authserver::Options& oauth) {
  Exchange exchange(request);
  const std::string path = Path(request);
  if (path != "/webapi") {
    if (keywarden::authserver::Serves(path)) {
      ServeOAuth(request, path, oauth);
    } else {
      exchange.Refuse(kHostNotFound, "no such path");
    }
    return;
  }
  // Nothing of the request is looked at before the credential checks out.
  std::optional<std::string> presented = BearerKey(FCGX_GetParam("HTTP_AUTHORIZATION", request.envp));
  if (!presented || !key.Matches(*presented)) {
    exchange.Refuse(kHostUnauthorized, presented ? "wrong admin key" : "no admin key presented");
    return;
  }
  HttpRequest http;
  http.method = exchange.http_method();
  if (http.method != "GET" && http.method != "POST") {
    exchange.Refuse(kHostMethodNotAllowed, "only GET and POST are served");
    return;
  }
  size_t length = 0;
  if (!ContentLength(request, &length)) {
    exchange.Refuse(kHostMalformed, "bad Content-Length");
    return;
  }
  if (length > kMaxBodyBytes) {
    exchange.Refuse(kHostTooLarge,
                    "the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
    return;
  }
  if (http.method == "POST" && !ReadBody(request.in, length, &http.body)) {
    exchange.Refuse(kHostMalformed, "the body ended before its Content-Length");
    return;
  }
  http.query = Param(request, "QUERY_STRING");
  http.content_type = Param(request, "CONTENT_TYPE");

  std::variant<ApiCall, Refused> parsed = ParseApiCall(http);
  if (const Refused* refused = std::get_if<Refused>(&parsed)) {
    exchange.Refuse(refused->code, refused->detail, refused->api, refused->method,
                    refused->version);
    return;
  }
  const ApiCall& call = std::get<ApiCall>(parsed);
  bool served = host.Find(call.api, call.version, call.method) != nullptr;
  if (std::optional<Refused> refused = RouteRefusal(call, http.method, served)) {
    exchange.Refuse(refused->code, refused->detail, refused->api, refused->method,
                    refused->version);
    return;
  }
  Reply reply = host.Dispatch(call.api, call.version, call.method, call.params);
  std::string reason;
  if (reply.http_status != 200) {
    // The host's own detail names no parameter value.
    Json::Value envelope;
    std::string ignored;
    if (keywarden::base::ParseStrictJson(reply.body, &envelope, &ignored)) {
      reason = envelope["error"]["detail"].asString();
    }
  }
  exchange.Answer(reply, reason, call.api, call.method, call.version);
}

}  // namespace

int RunFastCgiWorker(const WorkerOptions& options) {
  if (FCGX_Init() != 0) {
    WriteLogLine(2, kProgram, "cannot initialise the FastCGI library");
    return kWorkerStartFailed;
  }
  PluginHost host;
  std::string error;
  if (!host.Load(options.plugin_dirs, &error)) {
    WriteLogLine(2, kProgram, "cannot start: " + error);
    return kWorkerStartFailed;
  }
  AdminKeyCheck key;
  if (!key.Load(options.admin_key_path, &error)) {
    WriteLogLine(2, kProgram, "cannot start: " + error);
    return kWorkerStartFailed;
  }
  const keywarden::authserver::Options oauth{options.issuer};
  FCGX_Request request;
  if (FCGX_InitRequest(&request, options.listen_fd, 0) != 0) {
    WriteLogLine(2, kProgram, "cannot set up a FastCGI request");
    return kWorkerStartFailed;
  }
  while (FCGX_Accept_r(&request) >= 0) {
    Serve(request, host, key, oauth);
    Drain(request.in);
    FCGX_Finish_r(&request);
  }
  FCGX_Free(&request, 1);
  return 0;
}

}  // namespace webapi::front
