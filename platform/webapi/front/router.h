// What a worker answers for one whole request: the API under /webapi (admin
// key first), the OAuth endpoints under /oauth/ and /.well-known/, the
// console's files at every other path of the admin listener (on the public
// one only its stylesheets and icon, which the sign-in pages use), and a
// JSON 404 for every other path of the public listener. Synchronous: the handler runs
// on the calling thread, and the reply is complete (its size known) when
// Answer returns; only its departure may be due later.
#pragma once

#include <chrono>

#include "authserver/authserver.h"
#include "http_types.h"
#include "key_watch.h"
#include "web_folder.h"
#include "webapi/host.h"

namespace webapi::front {

class Router {
 public:
  // Every pointer must outlive the router.
  Router(const PluginHost* host, KeyWatch* key, keywarden::authserver::Options oauth,
         const WebFolder* web)
      : host_(host), key_(key), oauth_(std::move(oauth)), web_(web) {}

  // The reply to `request`, without Content-Length, Connection or HSTS
  // (the connection adds those). `*not_before` is set to the earliest time
  // it may be sent (a refused sign-in's floor; the epoch, at once): the
  // connection holds it until then without holding the worker.
  Response Answer(const Request& request, const Origin& origin,
                  std::chrono::steady_clock::time_point* not_before);

 private:
  Response ServeApi(const Request& request, const Origin& origin);
  Response ServeOAuth(const Request& request, const Origin& origin,
                      std::chrono::steady_clock::time_point* not_before);
  Response ServeFile(const Request& request);

  const PluginHost* host_;
  KeyWatch* key_;
  keywarden::authserver::Options oauth_;
  const WebFolder* web_;
};

// The handler's own reply (output switched off): its header block (LF or
// CR LF lines, up to an empty line) and the bytes after it. The header
// lines become the reply's headers; a "Status: NNN ..." line sets the
// status. False when `raw` has no header block that parses as HTTP fields.
bool RawReply(std::string raw, unsigned version, Response* out);

}  // namespace webapi::front
