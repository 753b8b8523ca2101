// The front's pure decisions and its shared table, without a server.
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/beast/http/write.hpp>

#include "access_log.h"
#include "address_cap.h"
#include "base/strict_json.h"
#include "http_types.h"
#include "listen_address.h"
#include "router.h"
#include "web_folder.h"

namespace webapi::front {
namespace {

namespace fs = std::filesystem;

TEST(ListenAddress, ReadsIpv4AndBracketedIpv6AndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* shown;     // Text() when ok
    const char* url_host;  // UrlHost() when ok
  } kCases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1:8080", "127.0.0.1"},
      {"0.0.0.0:80", true, "0.0.0.0:80", "127.0.0.1"},
      {"[::1]:8443", true, "[::1]:8443", "[::1]"},
      {"[::]:8443", true, "[::]:8443", "[::1]"},
      {"::1:8080", false, "", ""},          // IPv6 needs brackets
      {"localhost:8080", false, "", ""},    // no host names
      {"127.0.0.1", false, "", ""},         // no port
      {"127.0.0.1:0", false, "", ""},
      {"127.0.0.1:65536", false, "", ""},
      {"[::1:8080", false, "", ""},
      {"[127.0.0.1]:8080", false, "", ""},  // brackets hold IPv6 only
  };
  for (const Case& c : kCases) {
    ListenAddress address;
    std::string error;
    EXPECT_EQ(ParseListenAddress(c.text, &address, &error), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(address.Text(), c.shown) << c.text;
    EXPECT_EQ(address.UrlHost(), c.url_host) << c.text;
  }
}

TEST(WebFolder, ServesOnlyPlainFilesInsideTheFolder) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("web-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "js");
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "index.html") << "<p>console</p>";
  std::ofstream(dir / "js" / "app.js") << "1;";
  std::ofstream(dir / "sub" / "index.html") << "sub";
  std::ofstream(dir / "notes.txt~") << "backup";
  std::ofstream(dir / ".hidden") << "hidden";
  const fs::path secret = fs::path(::testing::TempDir()) / ("secret-" + std::to_string(getpid()));
  std::ofstream(secret) << "digest";
  fs::create_symlink(secret, dir / "key.json");
  fs::create_directory_symlink(dir / "js", dir / "linked");
  WebFolder web;
  std::string error;
  ASSERT_TRUE(web.Open(dir, &error)) << error;
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* type;
  } kCases[] = {
      {"GET", "/", 200, "<p>console</p>", "text/html; charset=utf-8"},
      {"HEAD", "/index.html", 200, "<p>console</p>", "text/html; charset=utf-8"},
      {"GET", "/js/app.js", 200, "1;", "text/javascript; charset=utf-8"},
      {"GET", "/sub/", 200, "sub", "text/html; charset=utf-8"},
      {"GET", "/sub", 200, "sub", "text/html; charset=utf-8"},
      {"GET", "/key.json", 404, "", ""},          // a link to a file outside
      {"GET", "/linked/app.js", 404, "", ""},     // a link to a folder on the way
      {"GET", "/js/../index.html", 404, "", ""},  // dot segments
      {"GET", "/./index.html", 404, "", ""},
      {"GET", "//index.html", 404, "", ""},
      {"GET", "/.hidden", 404, "", ""},
      {"GET", "/notes.txt~", 404, "", ""},
      {"GET", "/index%2ehtml", 404, "", ""},      // no escapes at all
      {"GET", "/missing.html", 404, "", ""},
      {"POST", "/index.html", 405, "", ""},
  };
  for (const Case& c : kCases) {
    WebFile file = web.Get(c.method, c.path);
    EXPECT_EQ(file.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(file.body, c.body) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_EQ(file.content_type, c.type) << c.path;
    }
  }
  fs::remove_all(dir);
  fs::remove(secret);
}

TEST(RawReply, TheHandlersHeaderBlockBecomesTheReplysHeaders) {
  Response response;
  ASSERT_TRUE(RawReply("Content-Type: application/octet-stream\nContent-Disposition: attachment; "
                       "filename=x.html\nContent-Length: 3\n\n<p>\n\nbody",
                       11, &response));
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(response[http::field::content_disposition], "attachment; filename=x.html");
  // The connection computes the length of what is really sent.
  EXPECT_EQ(response.count(http::field::content_length), 0u);
  EXPECT_EQ(response.body(), "<p>\n\nbody");

  ASSERT_TRUE(RawReply("Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnone", 10, &response));
  EXPECT_EQ(response.result_int(), 404);
  EXPECT_EQ(response.version(), 10u);
  EXPECT_EQ(response.body(), "none");

  for (const char* bad : {"no header block at all", "Bad Header Line\n\nbody", "Status: x\n\n",
                          ": empty name\n\nbody"}) {
    EXPECT_FALSE(RawReply(bad, 11, &response)) << bad;
  }
}

// The head the connection writes itself is byte for byte what Beast's
// serializer writes before the body.
TEST(WriteHead, IsTheHeadBeastsSerializerWrites) {
  struct Case {
    const char* name;
    Response response;
  };
  Response plain(http::status::ok, 11);
  plain.set(http::field::content_type, "application/json; charset=utf-8");
  plain.set("X-Content-Type-Options", "nosniff");
  plain.body() = "{\"success\":true}\n";
  plain.keep_alive(true);
  plain.prepare_payload();
  Response old_client(http::status::not_found, 10);
  old_client.insert("Set-Cookie", "a=1");
  old_client.insert("Set-Cookie", "b=2");  // repeated fields stay, in order
  old_client.body() = "not found\n";
  old_client.keep_alive(true);  // HTTP/1.0 says keep-alive itself
  old_client.prepare_payload();
  Response refused = FrontRefusal(503, "/oauth/token", "busy", 11);
  refused.keep_alive(false);
  refused.prepare_payload();
  Response named(http::status::ok, 11);
  named.reason("Fine");  // a reason of its own
  named.content_length(0);
  Response unknown(static_cast<http::status>(299), 11);
  unknown.content_length(0);
  Case cases[] = {{"json reply", plain},
                  {"HTTP/1.0 with repeated fields", old_client},
                  {"front refusal", refused},
                  {"own reason", named},
                  {"unknown status", unknown}};
  for (Case& c : cases) {
    std::ostringstream beast;
    beast << c.response;
    std::string head;
    WriteHead(c.response, &head);
    EXPECT_EQ(head + c.response.body(), beast.str()) << c.name;
  }
}

TEST(FrontRefusal, IsAnEnvelopeUnderWebapiAndAnOAuthErrorElsewhere) {
  struct Case {
    int status;
    const char* path;
    const char* oauth_error;  // null: an envelope with this host code
    int host_code;
  } kCases[] = {
      {413, "/webapi", nullptr, 4130},
      {408, "/webapi", nullptr, 4000},
      {413, "/oauth/token", "invalid_request", 0},
      {408, "/oauth/introspect", "invalid_request", 0},
      {503, "/.well-known/oauth-authorization-server", "temporarily_unavailable", 0},
      {503, "", "temporarily_unavailable", 0},  // before any path is known
      {500, "/oauth/token", "server_error", 0},
  };
  for (const Case& c : kCases) {
    Response response = FrontRefusal(c.status, c.path, "why", 11);
    EXPECT_EQ(response.result_int(), c.status) << c.path;
    EXPECT_EQ(response[http::field::content_type], "application/json; charset=utf-8") << c.path;
    Json::Value body;
    std::string error;
    ASSERT_TRUE(keywarden::base::ParseStrictJson(response.body(), &body, &error)) << response.body();
    if (c.oauth_error != nullptr) {
      EXPECT_EQ(body["error"], c.oauth_error) << c.path;
      EXPECT_EQ(body["error_description"], "why") << c.path;
    } else {
      EXPECT_EQ(body["success"], false) << c.path;
      EXPECT_EQ(body["error"]["code"], c.host_code) << c.path;
    }
    EXPECT_EQ(response.count(http::field::retry_after), c.status == 503 ? 1u : 0u) << c.path;
  }
}

PeerAddress Peer(const char* text) {
  ListenAddress address;
  std::string error;
  EXPECT_TRUE(ParseListenAddress(text, &address, &error)) << text;
  return PeerAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&address.address));
}

// The cap holds across workers (slots), and a dead worker's connections are
// given back with ClearSlot.
TEST(AddressCap, CountsEachAddressAcrossSlots) {
  AddressCap cap;
  std::string error;
  ASSERT_TRUE(cap.Create(3, &error)) << error;
  const PeerAddress a = Peer("127.0.0.2:1");
  const PeerAddress b = Peer("[::1]:1");
  EXPECT_TRUE(cap.Acquire(a, 0));
  EXPECT_TRUE(cap.Acquire(a, 1));
  EXPECT_TRUE(cap.Acquire(a, 1));
  EXPECT_FALSE(cap.Acquire(a, 2)) << "a fourth connection past the cap of 3";
  EXPECT_TRUE(cap.Acquire(b, 2)) << "another address has a cap of its own";
  EXPECT_EQ(cap.Count(a), 3);
  cap.Release(a, 0);
  EXPECT_TRUE(cap.Acquire(a, 2));
  cap.ClearSlot(1);
  EXPECT_EQ(cap.Count(a), 1);
  EXPECT_EQ(cap.Count(b), 1);
  cap.Release(a, 1);  // already cleared: nothing more is taken back
  EXPECT_EQ(cap.Count(a), 1);
  // Another process sees the same table through the inherited descriptor.
  AddressCap attached;
  ASSERT_TRUE(attached.Attach(dup(cap.fd()), &error)) << error;
  EXPECT_EQ(attached.Count(a), 1);
  EXPECT_TRUE(attached.Acquire(a, 5));
  EXPECT_EQ(cap.Count(a), 2);
}

TEST(AccessLogLine, NoValueCanEndItsField) {
  AccessEntry entry;
  entry.peer = "127.0.0.1";
  entry.host = "h";
  entry.method = "GET";
  entry.target = "/webapi?x=\"a\" 200 0 \"-\"\n127.0.0.9";
  entry.status = 200;
  entry.bytes = 12;
  entry.user_agent = "ua\\";
  entry.when = 0;
  EXPECT_EQ(AccessLogLine(entry),
            "127.0.0.1 h - [01/Jan/1970:00:00:00 +0000] \"GET /webapi?x=\\x22a\\x22 200 0 "
            "\\x22-\\x22\\x0a127.0.0.9 HTTP/1.1\" 200 12 \"-\" \"ua\\x5c\"\n");
}

}  // namespace
}  // namespace webapi::front
