// The front's listeners as a client meets them: TLS (versions, HSTS, a
// certificate reload under an open connection, a key that does not match),
// several listeners with IPv6, replies that are complete or visibly cut,
// the front's own refusals in the OAuth endpoints' JSON, and the access log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "http_client.h"
#include "keywarden/paths.h"
#include "oauthstore/admin.h"
#include "server.h"
#include "webapi/admin_key.h"

namespace keywarden::e2e {
namespace {

namespace fs = std::filesystem;

// A TCP connection to `host`:`port` (an IPv4 or IPv6 literal); -1 on failure.
int Connect(const std::string& host, int port, int receive_buffer = 0) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
  } else {
    return -1;
  }
  int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}


// Reads `fd` until `done(what was read)` holds, the peer closes it or
// `seconds` pass; what was read.
template <typename Done>
std::string ReadUntil(int fd, double seconds, Done done) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done(got) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[16384];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Everything `fd` yields until the peer closes it or `seconds` pass.
std::string ReadAll(int fd, double seconds) {
  return ReadUntil(fd, seconds, [](const std::string&) { return false; });
}

// One HTTP reply on `fd`: everything up to the end of its body (by its
// Content-Length), or until the peer closes or `seconds` pass. A server
// that keeps the connection open after a reply is not waited for.
std::string ReadReply(int fd, double seconds) {
  return ReadUntil(fd, seconds, [](const std::string& got) {
    const size_t head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const size_t at = got.find("Content-Length: ");
    return at != std::string::npos && at < head_end &&
           got.size() >= head_end + 4 + std::stoul(got.substr(at + 16));
  });
}

// One TLS client connection, verifying nothing (the test checks what it
// needs itself) and speaking only the versions from `min` to `max`.
class TlsClient {
 public:
  TlsClient(int port, int min, int max) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    // Level 0 lets the client offer old versions: the refusal must be the
    // server's.
    SSL_CTX_set_security_level(ctx_.get(), 0);
    SSL_CTX_set_min_proto_version(ctx_.get(), min);
    SSL_CTX_set_max_proto_version(ctx_.get(), max);
    fd_ = Connect("127.0.0.1", port);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    handshake_ = fd_ >= 0 && SSL_connect(ssl_.get()) == 1;
    if (!handshake_) {
      char text[256] = "";
      ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
      failure_ = std::string(fd_ < 0 ? "no connection" : "handshake: ") + text;
    }
    ERR_clear_error();
  }
  ~TlsClient() {
    ssl_.reset();
    if (fd_ >= 0) close(fd_);
  }
  bool handshake() const { return handshake_; }
  // Why the handshake failed; empty when it succeeded.
  const std::string& failure() const { return failure_; }
  // The SHA-256 of the certificate the server sent.
  std::string PeerFingerprint() const {
    X509* cert = SSL_get1_peer_certificate(ssl_.get());
    if (cert == nullptr) return "";
    unsigned char digest[32];
    unsigned int size = sizeof digest;
    X509_digest(cert, EVP_sha256(), digest, &size);
    X509_free(cert);
    return std::string(reinterpret_cast<char*>(digest), size);
  }
  // Sends `request` and reads one reply of Content-Length bytes (or to the
  // close when it has none).
  HttpResponse Exchange(const std::string& request) {
    HttpResponse response;
    if (!handshake_ || SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) <= 0) {
      return response;
    }
    std::string got;
    char buffer[16384];
    size_t head_end = std::string::npos;
    size_t want = std::string::npos;
    while (want == std::string::npos || got.size() < want) {
      int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
      head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos && want == std::string::npos) {
        const size_t at = got.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) {
          want = head_end + 4 + std::stoul(got.substr(at + 16));
        }
      }
    }
    ERR_clear_error();
    if (head_end == std::string::npos || got.compare(0, 5, "HTTP/") != 0) return response;
    response.status = std::stoi(got.substr(9, 3));
    size_t at = got.find("\r\n") + 2;
    while (at < head_end) {
      size_t end = got.find("\r\n", at);
      const std::string line = got.substr(at, end - at);
      const size_t colon = line.find(':');
      response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      at = end + 2;
    }
    response.body = got.substr(head_end + 4);
    return response;
  }

 private:
  struct FreeCtx {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  std::unique_ptr<SSL_CTX, FreeCtx> ctx_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
  int fd_ = -1;
  bool handshake_ = false;
  std::string failure_;
};

const std::string kMetadata =
    "GET /.well-known/oauth-authorization-server HTTP/1.1\r\nHost: x\r\n\r\n";

class Listeners : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(kEtcDir);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(std::string(kDatabasePath) + suffix);
    std::string error;
    ASSERT_TRUE(KOVAOAUTHSERVER::CreateDatabase(kDatabasePath, &error)) << error;
    ASSERT_TRUE(webapi::CreateAdminKey(kWebapiSettingsPath, &key_, &error)) << error;
  }
  void TearDown() override { server_.Interrupt(); }

  // A self-signed certificate and key as `keywarden init` makes them, moved
  // to `dir` (init makes a new pair whenever etc/tls/ has none).
  static void MakeCertificate(const std::string& dir) {
    fs::remove_all(kTlsDir);
    std::string output;
    ASSERT_EQ(RunKeywarden({"init"}, &output), 0) << output;
    fs::create_directories(dir);
    fs::copy_file(kTlsCertPath, dir + "/cert.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(kTlsKeyPath, dir + "/key.pem", fs::copy_options::overwrite_existing);
  }

  std::string key_;
  Server server_;
};

TEST_F(Listeners, TlsServesOnlyCurrentVersionsAndEveryReplyCarriesHsts) {
  const std::string dir = std::string(kTargetDir) + "/tls-a";
  MakeCertificate(dir);
  std::string error;
  ASSERT_TRUE(server_.Start(2, &error, {"--tls-cert", dir + "/cert.pem", "--tls-key", dir + "/key.pem"}))
      << error;
  struct Case {
    const char* name;
    int min, max;
    bool served;
  } kCases[] = {
      {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, false},
      {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, false},
      {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, true},
      {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, true},
  };
  for (const Case& c : kCases) {
    TlsClient client(server_.public_port(), c.min, c.max);
    EXPECT_EQ(client.handshake(), c.served) << c.name << ": " << client.failure();
    if (!c.served) continue;
    HttpResponse metadata = client.Exchange(kMetadata);
    EXPECT_EQ(metadata.status, 200) << c.name << ": " << metadata.body;
    EXPECT_EQ(metadata.Header("Strict-Transport-Security"), "max-age=31536000") << c.name;
    // The issuer that clients are told is the https one.
    EXPECT_NE(metadata.body.find("\"issuer\":\"https://127.0.0.1:" +
                                 std::to_string(server_.public_port()) + "\""),
              std::string::npos)
        << metadata.body;
  }
  // The front's own refusals and the admin listener's replies carry it too.
  TlsClient admin(server_.port(), TLS1_2_VERSION, TLS1_3_VERSION);
  HttpResponse refused = admin.Exchange("GET /webapi HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Header("Strict-Transport-Security"), "max-age=31536000");
  TlsClient big(server_.public_port(), TLS1_2_VERSION, TLS1_3_VERSION);
  HttpResponse too_large = big.Exchange(
      "POST /oauth/token HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n");
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.Header("Strict-Transport-Security"), "max-age=31536000");

  // Plain HTTP on the TLS port gets no HTTP reply.
  int fd = Connect("127.0.0.1", server_.public_port());
  ASSERT_GE(fd, 0);
  send(fd, kMetadata.data(), kMetadata.size(), MSG_NOSIGNAL);
  const std::string plain = ReadAll(fd, 3);
  close(fd);
  EXPECT_EQ(plain.find("HTTP/1.1 200"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("issuer"), std::string::npos) << plain;
}

// SIGHUP loads the certificate again: new connections get the new one, and a
// connection open across the reload keeps being served.
TEST_F(Listeners, ACertificateReloadKeepsOpenConnections) {
  const std::string live = std::string(kTargetDir) + "/tls-live";
  const std::string next = std::string(kTargetDir) + "/tls-next";
  MakeCertificate(live);
  MakeCertificate(next);
  std::string error;
  ASSERT_TRUE(server_.Start(1, &error, {"--tls-cert", live + "/cert.pem", "--tls-key", live + "/key.pem"}))
      << error;
  TlsClient open(server_.public_port(), TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_EQ(open.Exchange(kMetadata).status, 200);
  ASSERT_EQ(open.Exchange(kMetadata).status, 200) << "no second request on one connection";
  const std::string before = open.PeerFingerprint();
  fs::copy_file(next + "/cert.pem", live + "/cert.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(next + "/key.pem", live + "/key.pem", fs::copy_options::overwrite_existing);
  ASSERT_EQ(kill(server_.pid(), SIGHUP), 0);
  std::string after;
  for (int i = 0; i < 100 && (after.empty() || after == before); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TlsClient fresh(server_.public_port(), TLS1_2_VERSION, TLS1_3_VERSION);
    if (fresh.handshake()) after = fresh.PeerFingerprint();
  }
  EXPECT_NE(after, before) << "new connections still get the old certificate";
  EXPECT_EQ(open.Exchange(kMetadata).status, 200) << "the open connection was dropped";
}

TEST_F(Listeners, AKeyThatIsNotTheCertificatesStopsTheStart) {
  const std::string a = std::string(kTargetDir) + "/tls-a";
  const std::string b = std::string(kTargetDir) + "/tls-b";
  MakeCertificate(a);
  MakeCertificate(b);
  struct Case {
    const char* name;
    std::string cert, key;
    const char* says;
  } kCases[] = {
      {"another pair's key", a + "/cert.pem", b + "/key.pem", "is not the private key of the certificate"},
      {"no certificate file", a + "/missing.pem", a + "/key.pem", "--tls-cert"},
      {"a certificate as the key", a + "/cert.pem", a + "/cert.pem", "--tls-key"},
  };
  for (const Case& c : kCases) {
    std::string output;
    EXPECT_EQ(RunKeywarden({"serve", "--listen", "127.0.0.1:" + std::to_string(FreePort()),
                            "--admin-listen", "127.0.0.1:" + std::to_string(FreePort()),
                            "--tls-cert", c.cert, "--tls-key", c.key},
                           &output),
              1)
        << c.name;
    EXPECT_NE(output.find(c.says), std::string::npos) << c.name << ": " << output;
  }
}

// Several public listeners, one of them IPv6, are served at once.
TEST_F(Listeners, SeveralListenersWithIpv6AreServedAtOnce) {
  const int v4 = FreePort();
  const int v6 = FreePort();
  std::string error;
  ASSERT_TRUE(server_.Start(2, &error, {"--listen", "127.0.0.1:" + std::to_string(v4), "--listen",
                                        "[::1]:" + std::to_string(v6)}))
      << error;
  for (const auto& [host, port] : {std::pair<std::string, int>{"127.0.0.1", server_.public_port()},
                                   {"127.0.0.1", v4}, {"::1", v6}}) {
    int fd = Connect(host, port);
    ASSERT_GE(fd, 0) << host << " " << port;
    const std::string head = "GET /.well-known/oauth-authorization-server HTTP/1.0\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string reply = ReadAll(fd, 5);
    close(fd);
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.0 200"), 0) << host << " " << port << ": " << reply;
  }
}

// A worker killed while it sends a large Token list: the client sees a body
// shorter than the Content-Length it was promised and a closed connection,
// which every HTTP client reports as an error, never a whole 200.
TEST_F(Listeners, AReplyCutByAKilledWorkerIsSeenToBeCut) {
  // The list is made three times larger than the most that the kernel may
  // buffer on the worker's side of the connection (tcp_wmem's maximum; a
  // row lists in about 128 bytes), so that most of it is still unsent when
  // the worker dies, on this machine's settings whatever they are.
  long buffer_max = 4 << 20;
  std::sscanf(FileText("/proc/sys/net/ipv4/tcp_wmem").c_str(), "%*d %*d %ld", &buffer_max);
  const long rows = std::max(20000L, 3 * buffer_max / 128);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(kDatabasePath, &db), SQLITE_OK);
  const std::string fill =
      "INSERT INTO oauth_clientInfo (client_id, client_secret, display_name, "
      "redirect_uri, scope, enable) VALUES ('c1', 's', 'Big', "
      "'https://a.example/cb', 'read write', '1');"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
      std::to_string(rows) +
      ") INSERT INTO oauth_token (client_id, username, access_token, refresh_token, "
      "scope, flow_type, state, expired_time) SELECT 'c1', 'user' || i, "
      "hex(randomblob(32)), hex(randomblob(32)), 'read write', 'code', '', "
      "'4000000000' FROM c";
  ASSERT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  std::string error;
  ASSERT_TRUE(server_.Start(1, &error)) << error;
  const pid_t worker = server_.Workers().at(0);
  // A small receive buffer keeps most of the reply in the worker's hands.
  int fd = Connect("127.0.0.1", server_.port(), 4096);
  ASSERT_GE(fd, 0);
  const std::string head = "GET /webapi?api=KOVA.OAUTH.Token&version=1&method=list&limit=" +
                           std::to_string(rows) + " "
                           "HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ + "\r\n\r\n";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    char buffer[1024];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "no reply head";
    got.append(buffer, static_cast<size_t>(n));
  }
  ASSERT_EQ(got.compare(0, 12, "HTTP/1.1 200"), 0) << got.substr(0, 200);
  const size_t at = got.find("Content-Length: ");
  ASSERT_NE(at, std::string::npos) << "a 200 without its length";
  const size_t promised = std::stoul(got.substr(at + 16));
  ASSERT_EQ(kill(worker, SIGKILL), 0);
  got += ReadAll(fd, 5);
  close(fd);
  const size_t body = got.size() - (got.find("\r\n\r\n") + 4);
  std::printf("[cut] %ld rows: promised %zu bytes, received %zu before the close\n", rows, promised,
              body);
  EXPECT_LT(body, promised) << "the reply was complete before the kill: no test";
}

// Failures the front answers itself at the OAuth endpoints are RFC 6749
// error bodies, as the endpoints' own are.
TEST_F(Listeners, TheFrontsOwnRefusalsAtOAuthEndpointsAreJson) {
  std::string error;
  ASSERT_TRUE(server_.Start(2, &error, {"--conn-per-address", "1"})) << error;
  struct Case {
    const char* name;
    std::string head;
    const char* status;
    const char* error;
  } kCases[] = {
      {"body too large", "POST /oauth/token HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n",
       "HTTP/1.1 413", "invalid_request"},
      {"head too large", "GET /oauth/token?" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431", "invalid_request"},
      {"no such endpoint", "GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404", "invalid_request"},
  };
  // Each case from an address of its own: with a cap of 1, the previous
  // case's connection may still be closing.
  int source = 10;
  for (const Case& c : kCases) {
    const std::string from = "127.0.0." + std::to_string(source++);
    int fd = ConnectFrom(from.c_str(), server_.public_port());
    ASSERT_GE(fd, 0);
    send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL);
    const std::string reply = ReadReply(fd, 5);
    close(fd);
    EXPECT_EQ(reply.compare(0, 12, c.status), 0) << c.name << ": " << reply;
    EXPECT_NE(reply.find("Content-Type: application/json"), std::string::npos) << c.name;
    EXPECT_NE(reply.find(std::string("{\"error\":\"") + c.error + "\""), std::string::npos)
        << c.name << ": " << reply;
  }
  // Past the per-address cap (1 here): 503, temporarily_unavailable. From
  // an address of their own: the connections above may still be closing.
  int held = ConnectFrom("127.0.0.5", server_.public_port());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int over = ConnectFrom("127.0.0.5", server_.public_port());
  const std::string reply = ReadReply(over, 5);
  close(over);
  close(held);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 503"), 0) << reply;
  EXPECT_NE(reply.find("Retry-After: 1"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"error\":\"temporarily_unavailable\""), std::string::npos) << reply;
}

// A body that stops arriving is answered 408 once the body deadline has
// passed (in the form of the path: an RFC 6749 error at an OAuth endpoint,
// the envelope under /webapi), and the connection is closed after it.
TEST_F(Listeners, ABodyLateByItsDeadlineIs408AndTheConnectionCloses) {
  std::string error;
  ASSERT_TRUE(server_.Start(1, &error, {"--body-deadline", "1"})) << error;
  struct Case {
    const char* name;
    int port;
    const char* path;
    const char* json;  // a piece of the JSON error body
  } const kCases[] = {
      {"OAuth endpoint", server_.public_port(), "/oauth/token", "{\"error\":\"invalid_request\""},
      {"API", server_.port(), "/webapi", "\"success\":false"},
  };
  // Both requests stall at once: the test waits for one deadline, not two.
  int fds[2];
  const auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    fds[i] = ConnectFrom("127.0.0.1", kCases[i].port);
    ASSERT_GE(fds[i], 0);
    const std::string head = std::string("POST ") + kCases[i].path +
                             " HTTP/1.1\r\nHost: x\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: 40\r\n\r\n"
                             "grant_type=";
    ASSERT_EQ(send(fds[i], head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
  }
  for (int i = 0; i < 2; ++i) {
    const Case& c = kCases[i];
    // ReadAll returns at the server's close; its own limit is far longer.
    const std::string reply = ReadAll(fds[i], 8);
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    close(fds[i]);
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 408"), 0) << c.name << ": " << reply;
    EXPECT_NE(reply.find("Content-Type: application/json"), std::string::npos) << c.name;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name << ": " << reply;
    EXPECT_NE(reply.find(c.json), std::string::npos) << c.name << ": " << reply;
    EXPECT_GE(waited, 0.9) << c.name << ": answered before the deadline";
    EXPECT_LT(waited, 5) << c.name << ": the connection stayed open after the 408";
  }
}

// The admin listener's budget per worker is an option: past it a
// connection is answered 503 with Retry-After, and the public listener,
// whose budget is its own, still serves.
TEST_F(Listeners, TheAdminBudgetIsSetByItsOption) {
  std::string error;
  ASSERT_TRUE(server_.Start(1, &error, {"--admin-connections", "1"})) << error;
  int held = ConnectFrom("127.0.0.1", server_.port());
  ASSERT_GE(held, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int over = ConnectFrom("127.0.0.1", server_.port());
  ASSERT_GE(over, 0);
  const std::string reply = ReadAll(over, 5);
  close(over);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 503"), 0) << reply;
  EXPECT_NE(reply.find("Retry-After: 1"), std::string::npos) << reply;
  int public_fd = ConnectFrom("127.0.0.1", server_.public_port());
  ASSERT_GE(public_fd, 0);
  const std::string ask =
      "GET /.well-known/oauth-authorization-server HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  send(public_fd, ask.data(), ask.size(), MSG_NOSIGNAL);
  const std::string metadata = ReadAll(public_fd, 5);
  close(public_fd);
  close(held);
  EXPECT_EQ(metadata.compare(0, 12, "HTTP/1.1 200"), 0) << metadata;
}

// The access log is off unless asked for; SIGUSR1 makes the server write to
// a new file after the old one was moved away, as logrotate does.
TEST_F(Listeners, TheAccessLogIsReopenedOnSigusr1) {
  const std::string log = std::string(kTargetDir) + "/log/access.log";
  fs::remove(log);
  std::string error;
  ASSERT_TRUE(server_.Start(2, &error)) << error;
  Send(server_.port(), {"GET", "/?first", {}, ""});
  fs::rename(log, log + ".1");
  ASSERT_EQ(kill(server_.pid(), SIGUSR1), 0);
  std::string text;
  for (int i = 0; i < 100 && text.find("GET /?second") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Send(server_.port(), {"GET", "/?second", {}, ""});
    text = FileText(log);
  }
  EXPECT_NE(text.find("GET /?second"), std::string::npos) << "no new access.log after SIGUSR1";
  EXPECT_NE(FileText(log + ".1").find("GET /?first"), std::string::npos);
  server_.Interrupt();
  fs::remove(log);
  fs::remove(log + ".1");
}

}  // namespace
}  // namespace keywarden::e2e
