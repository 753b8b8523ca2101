// The OAuth 2.0 authorization server's and OpenID provider's HTTP
// endpoints, served by the worker beside /webapi:
//   GET  /.well-known/oauth-authorization-server   RFC 8414 metadata
//   GET  /.well-known/openid-configuration         the same document (discovery)
//   POST /oauth/token                              RFC 6749 sections 3.2, 4.4, 6
//   POST /oauth/introspect                         RFC 7662
//   POST /oauth/revoke                             RFC 7009
//   GET, POST /oauth/authorize                     RFC 6749 section 4.1, sign-in and consent
//   POST /oauth/device_authorization               RFC 8628 section 3.1
//   GET, POST /oauth/device                        RFC 8628 section 3.3, the user's page
//   GET  /oauth/jwks                               the published signing keys
//   GET  /oauth/userinfo (or POST)                 the account's claims, Bearer
//   GET  /oauth/logout (or POST)                   ends the sign-in session
// Each path is spelt once, in src/paths.h, from which the dispatch, the
// metadata and Serves() are built. It uses the OAuth store and never the
// plug-in. The worker hands over the
// request as the web server passed it and writes back the response whole,
// no sooner than its not_before.
//
// Threads: Handle may run on any thread; each thread uses its own store
// connection. Nothing here keeps state between requests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keywarden::authserver {

// What an endpoint needs of one HTTP request, undecoded.
struct Request {
  std::string method;         // "GET", "POST", ...
  std::string path;           // without the query
  std::string query;          // after '?', empty when none
  std::string content_type;   // the Content-Type header, empty when none
  std::string authorization;  // the Authorization header, empty when none
  std::string cookie;         // the Cookie header, empty when none
  std::string peer;           // the client's address
  std::string body;
  bool tls = false;  // it came over TLS (https); last, so that positional
                     // initialisers of the fields above stay valid
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // without Status
  std::string body;
  // The reply leaves no sooner than this (a refused sign-in's floor); the
  // default sends it at once. The caller holds the reply until then without
  // holding its thread, so one slow answer never stalls other requests.
  std::chrono::steady_clock::time_point not_before{};
};

struct Options {
  // The issuer identifier: what clients use to reach this server, such as
  // "http://127.0.0.1:8080" or "https://appliance.example/kw" (no query,
  // fragment or trailing '/'). Metadata and endpoint URLs are built from it
  // byte for byte.
  std::string issuer;
};

// True when the issuer can be used; otherwise `*why` says what is wrong.
bool ValidIssuer(std::string_view issuer, std::string* why);

// The issuer for a server listening on ADDR:PORT: http://ADDR:PORT, with
// 127.0.0.1 for the unspecified address 0.0.0.0.
std::string DefaultIssuer(const std::string& bind, int port);

// True for the paths these endpoints answer (any method): every path under
// /oauth/ and /.well-known/, including those no endpoint serves, which get a
// JSON 404. The worker routes them here instead of refusing them.
bool Serves(std::string_view path);

// Where clients find the server's metadata document (RFC 8414 section 3.1):
// the issuer's origin, the well-known name, then the issuer's own path.
std::string MetadataUrl(std::string_view issuer);

// Answers one request to a path that Serves() accepts. Never throws. A
// failure of the server's side (the store, the random source, an exception)
// is answered with an RFC 6749 error (server_error, or
// temporarily_unavailable for a full store) and never mistaken for a
// client's fault; its cause goes to the error log (SetErrorLog).
Response Handle(const Options& options, const Request& request);

// Where the endpoints write what a reply leaves out: for every failure of
// the server's side one line (without its line end) naming the endpoint's
// path, the client_id the request named ("-" for none), and the cause (the
// store's error code and message, or an exception's text). The default
// writes "TIME keywarden-oauth[PID]: LINE" to standard error, which the
// server points at its error log. SetErrorLog installs `sink` for the whole
// process (nullptr restores the default) and returns the one it replaces;
// `sink` may be called from any thread that calls Handle.
using ErrorLogSink = void (*)(std::string_view line);
ErrorLogSink SetErrorLog(ErrorLogSink sink);

}  // namespace keywarden::authserver
