// A minimal HTTP/1.0 client for the end-to-end tests: one request per
// connection, read until the server closes, so that replies are never
// chunked and arrive byte for byte as the server sent them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace keywarden::e2e {

struct HttpResponse {
  int status = 0;  // 0 when no reply came
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  // The value of the first header named `name` (any case); empty when none.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// One request line and header lines (each without CR LF) and a body. A
// Content-Length header is added for a non-empty body.
struct HttpRequest {
  std::string method = "GET";
  std::string target;  // path and query
  std::vector<std::string> headers;
  std::string body;
};

// Sends `request` to 127.0.0.1:`port`. A failed connection or a reply that
// cannot be read gives status 0 and the reason in `body`.
HttpResponse Send(int port, const HttpRequest& request);
// The same from the client address `source`, a loopback one such as
// "127.0.0.9", so that the server sees a peer of that address.
HttpResponse SendFrom(const std::string& source, int port, const HttpRequest& request);

// A TCP connection from `source` (a loopback address) to 127.0.0.1:`port`;
// -1 on failure. The caller owns the descriptor.
int ConnectFrom(const char* source, int port);

// Percent-encodes every byte but unreserved characters.
std::string UrlEncode(const std::string& text);

}  // namespace keywarden::e2e
