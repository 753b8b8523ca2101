// The FastCGI worker loop.
#include "worker.h"

#include <fcgiapp.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <charconv>
#include <cstring>
#include <functional>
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
// A FastCGI connection on which nothing arrives (or from which nothing is
// read) for this long is dropped. The web server sends a whole request at
// once, so only a stalled or hostile peer comes near it.
constexpr int kConnectionIdleSeconds = 5;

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
      Put(request_.out, reply.body);  // what is left of the handler's own bytes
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

void Serve(FCGX_Request& request, const PluginHost& host, AdminKeyCheck& key,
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
  // A reset of the key replaces its file; the check follows it here, so the
  // old key stops working with the next request.
  std::string key_error;
  if (!key.Refresh(&key_error)) WriteLogLine(2, kProgram, "admin key: " + key_error);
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
  // A download goes out as it is read back from the capture, in chunks.
  const std::function<void(std::string_view)> to_client = [&request](std::string_view chunk) {
    Put(request.out, chunk);
  };
  Reply reply = host.Dispatch(call.api, call.version, call.method, call.params, &to_client);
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

// A request that built something large (a log export reads the whole log)
// leaves that memory free inside the heap, where the allocator keeps it:
// the worker would stay at its largest size for good. Once more than this
// lies free, it is handed back to the system.
constexpr size_t kFreeHeapToKeep = 4 << 20;

void GiveBackFreedMemory() {
  struct mallinfo2 info = mallinfo2();
  if (info.fordblks > kFreeHeapToKeep) malloc_trim(0);
}

double MonotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The next connection on `listen_fd`, with a receive and a send timeout of
// kConnectionIdleSeconds: a peer that sends nothing, or reads nothing of the
// reply, for that long makes the read or write fail instead of holding the
// worker. -1 when accepting fails for good (errno set).
int AcceptWithTimeouts(int listen_fd) {
  while (true) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A connection that went away while queued: take the next. A signal
      // (the library turns SIGTERM and SIGUSR1 into a request to stop)
      // ends the worker, as does a socket that fails.
      if (errno == ECONNABORTED || errno == EPROTO) continue;
      return -1;
    }
    timeval timeout{kConnectionIdleSeconds, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
      WriteLogLine(2, kProgram, "cannot set a timeout on a FastCGI connection: " +
                                    std::string(std::strerror(errno)));
      close(fd);
      continue;
    }
    return fd;
  }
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
  const keywarden::authserver::Options oauth{options.issuer};
  // The library is given no listening socket: the worker accepts each
  // connection itself (below), so the library never waits on one it has not
  // been handed.
  FCGX_Request request;
  if (FCGX_InitRequest(&request, -1, 0) != 0) {
    WriteLogLine(2, kProgram, "cannot set up a FastCGI request");
    return kWorkerStartFailed;
  }
  while (true) {
    int connection = AcceptWithTimeouts(options.listen_fd);
    if (connection < 0) break;
    // The library reads the request from this connection; were it left to
    // close it before reading, it would first end the (absent) previous one.
    request.ipcFd = connection;
    request.keepConnection = 1;
    double started = MonotonicSeconds();
    int accepted = FCGX_Accept_r(&request);
    // The library closes a connection itself when its first record does not
    // come (then it fails); when the parameters stop coming, it returns with
    // an error on the input stream, and the worker drops the connection
    // unanswered.
    int stream_error = accepted >= 0 ? FCGX_GetError(request.in) : 0;
    if (accepted < 0 || stream_error != 0) {
      bool silent = stream_error == EAGAIN || stream_error == EWOULDBLOCK ||
                    (accepted < 0 && MonotonicSeconds() - started >= kConnectionIdleSeconds - 0.5);
      WriteLogLine(2, kProgram,
                   silent ? "dropped a FastCGI connection that sent nothing for " +
                                std::to_string(kConnectionIdleSeconds) + " s"
                          : std::string("dropped a FastCGI connection that sent no valid request"));
      FCGX_Free(&request, 1);
      request.ipcFd = -1;
      continue;
    }
    Serve(request, host, key, oauth);
    Drain(request.in);
    // The web server reaches the workers over a Unix socket, where a plain
    // close still delivers every byte written before it. libfcgi's graceful
    // close (shutdown, a poll, a read to end of file) guards TCP peers against
    // a reset and would cost three system calls per request here; a detached
    // request is closed plainly.
    FCGX_Detach(&request);
    FCGX_Finish_r(&request);
    GiveBackFreedMemory();
    if (request.ipcFd >= 0) {  // the web server asked to keep it; this loop does not
      close(request.ipcFd);
      request.ipcFd = -1;
    }
  }
  if (errno != EINTR) {
    WriteLogLine(2, kProgram, "stopped: cannot accept on the FastCGI socket: " +
                                  std::string(std::strerror(errno)));
  }
  FCGX_Free(&request, 1);
  return 0;
}

}  // namespace webapi::front
