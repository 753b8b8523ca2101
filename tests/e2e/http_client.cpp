/*
 * Speaks HTTP to a server on the loopback interface over blocking IPv4 sockets. SendFrom does the
 * whole exchange: it connects, writes the serialized request, collects bytes until the peer
 * closes, then splits them into status, headers and body. Failures come back as a response whose
 * status is still 0, so callers check that before trusting the body. ConnectFrom stops after
 * connecting and hands over the bare descriptor for tests that drive the bytes themselves.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/errno_text.h"

namespace keywarden::e2e {
namespace {

HttpResponse Failed(const std::string& why) {
  HttpResponse response;
  response.body = keywarden::base::ErrnoText(why);
  return response;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, so each pass resumes at `done`. MSG_NOSIGNAL turns a
    // write to a closed peer into an error return instead of a SIGPIPE that would kill the test
    // process.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int ConnectFrom(const char* source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  // The port stays 0, so bind fixes only the address and the kernel picks a free port.
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

// Tells an absent header from one with an empty value, which Header reports alike.
bool HttpResponse::HasHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

HttpResponse Send(int port, const HttpRequest& request) { return SendFrom("", port, request); }

HttpResponse SendFrom(const std::string& source, int port, const HttpRequest& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed("socket");
  // Closes the socket on every return path, after the returned response has been built.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return Failed("bind " + source);
    }
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Failed("connect");
  }
  std::string bytes = request.method + " " + request.target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  for (const std::string& header : request.headers) bytes += header + "\r\n";
  if (!request.body.empty()) bytes += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  bytes += "\r\n" + request.body;
  // A server may answer and close before it has read a large body.
  bool sent = SendAll(fd, bytes);
  std::string raw;
  char buffer[64 * 1024];
  // A receive error ends the loop just as a close does, and what arrived before it is still
  // parsed.
  while (true) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  HttpResponse response;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) {
    response.body = std::string("no HTTP reply") + (sent ? "" : " (sending failed)") + ": " + raw;
    return response;
  }
  size_t line_end = raw.find("\r\n");
  // In "HTTP/1.1 404 Not Found" the space is at 8, so atoi reads from 9 and stops after 404.
  response.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  size_t at = line_end + 2;
  // The last header's CRLF starts at `end`, so `at` then becomes end + 2 and the loop stops.
  // Without headers it starts there.
  while (at < end) {
    size_t next = raw.find("\r\n", at);
    std::string line = raw.substr(at, next - at);
    size_t colon = line.find(':');
    // A line without a colon becomes a name with an empty value.
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    response.headers.emplace_back(line.substr(0, colon), value);
    at = next + 2;
  }
  response.body = raw.substr(end + 4);
  return response;
}

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char is invalid for isalnum and would index before kHex. Byte
  // 0xE9 gives digits 14 and 9, hence "%E9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace keywarden::e2e
