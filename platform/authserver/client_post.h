// Requests for the authserver's tests that call Handle directly.
#pragma once

#include <string>

#include "authserver/authserver.h"

namespace keywarden::authserver {

// A form POST to `path` from loopback, as a confidential client sends it
// with its credentials in the body (client_secret_post): `form`, then
// client_id and client_secret.
inline Request ClientPost(const std::string& path, const std::string& form,
                          const std::string& client_id, const std::string& client_secret) {
  Request r;
  r.method = "POST";
  r.path = path;
  r.content_type = "application/x-www-form-urlencoded";
  r.peer = "127.0.0.1";
  r.body = form + "&client_id=" + client_id + "&client_secret=" + client_secret;
  return r;
}

}  // namespace keywarden::authserver
