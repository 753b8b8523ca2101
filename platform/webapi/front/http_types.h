// The HTTP messages of the front, as Boost.Beast parses and writes them.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>

namespace webapi::front {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Which listener a connection came in on. The public one serves the OAuth
// endpoints; the admin one also serves /webapi and the console.
enum class Listener { kPublic, kAdmin };

// What the front knows of a request besides its message.
struct Origin {
  std::string peer;  // the client's address, as text
  bool tls = false;  // it came over TLS
  Listener listener = Listener::kPublic;
};

// Requests bodies above this many bytes are refused whole (413), never cut.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// The path of a request target (up to '?') and its query (after it).
std::string_view TargetPath(std::string_view target);
std::string_view TargetQuery(std::string_view target);

// Replaces `*out` with the head of `response` as it goes on the wire: the
// status line (its version, code and reason), every field in the order the
// message holds them, and the empty line; the bytes Beast's serializer
// writes before the body. Writing the head and the body as two buffers of one
// gathered write costs a small part of the serializer's buffer-sequence
// machinery for a reply whose size is known.
void WriteHead(const Response& response, std::string* out);

// A refusal that the front itself answers (before or instead of a
// handler): an envelope with the host's code under /webapi, an RFC 6749
// error body everywhere else, so an OAuth client always reads JSON it
// knows. `status` is 400, 404, 405, 408, 413, 431, 500 or 503.
Response FrontRefusal(int status, std::string_view path, const std::string& detail,
                      unsigned version);

}  // namespace webapi::front
