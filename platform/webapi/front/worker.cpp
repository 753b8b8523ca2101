// The FastCGI worker loop.
#include "worker.h"

#include <fcgiapp.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>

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
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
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

void Serve(FCGX_Request& request, const PluginHost& host, const AdminKeyCheck& key) {
  Exchange exchange(request);
  if (Path(request) != "/webapi") {
    exchange.Refuse(kHostNotFound, "no such path");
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
  std::string length_text = Param(request, "CONTENT_LENGTH");
  size_t length = 0;
  if (!length_text.empty()) {
    auto [end, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (ec == std::errc::result_out_of_range) length = SIZE_MAX;
    else if (ec != std::errc() || end != length_text.data() + length_text.size()) {
      exchange.Refuse(kHostMalformed, "bad Content-Length");
      return;
    }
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
  host.SetRequestHooks(options.request_hooks);
  AdminKeyCheck key;
  if (!key.Load(options.admin_key_path, &error)) {
    WriteLogLine(2, kProgram, "cannot start: " + error);
    return kWorkerStartFailed;
  }
  FCGX_Request request;
  if (FCGX_InitRequest(&request, options.listen_fd, 0) != 0) {
    WriteLogLine(2, kProgram, "cannot set up a FastCGI request");
    return kWorkerStartFailed;
  }
  while (FCGX_Accept_r(&request) >= 0) {
    Serve(request, host, key);
    Drain(request.in);
    // The web server reaches the workers over a Unix socket, where a plain
    // close still delivers every byte written before it. libfcgi's graceful
    // close (shutdown, a poll, a read to end of file) guards TCP peers against
    // a reset and would cost three system calls per request here; a detached
    // request is closed plainly.
    FCGX_Detach(&request);
    FCGX_Finish_r(&request);
  }
  FCGX_Free(&request, 1);
  return 0;
}

}  // namespace webapi::front
