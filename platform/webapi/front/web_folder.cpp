/*
 * Answers a request path with a file's bytes and media type in two stages. The path is first
 * checked as text and cut into segments; then Get walks the segments one descriptor at a time,
 * starting from the folder that Open holds. Open must have succeeded before Get can find anything:
 * without it, GET and HEAD get a 404.
 */
#include "web_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/errno_text.h"

namespace webapi::front {
namespace {

using keywarden::base::UniqueFd;

// The console's files are small; anything larger is not one of them.
constexpr off_t kMaxFileBytes = 16 << 20;

const struct {
  const char* suffix;
  const char* type;
} kMediaTypes[] = {
    {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"}, {".svg", "image/svg+xml"},
    {".png", "image/png"}, {".ico", "image/x-icon"}, {".txt", "text/plain; charset=utf-8"},
};

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> segments;
  // Starts past the leading '/', which the caller has checked. "/js/app.js" gives "js" and
  // "app.js"; "/js/" gives just "js", and "/" gives nothing.
  size_t at = 1;
  while (at < path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    segments.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return segments;
}

// Opens `name` in `dir` without following a link; -1 when it is none.
UniqueFd OpenIn(int dir, const std::string& name) {
  // O_NOFOLLOW guards only the last component of a name, hence one call per segment. O_NONBLOCK
  // keeps a FIFO from hanging the open; ReadRegularFile then refuses it.
  return UniqueFd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

bool ReadRegularFile(UniqueFd fd, std::string* body) {
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) return false;
  // The size is fixed here: bytes appended later are left out, and a file cut short meanwhile
  // makes pread return 0 and the read fail.
  body->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < body->size()) {
    ssize_t n = pread(fd.get(), body->data() + done, body->size() - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string MediaTypeOf(std::string_view name) {
  for (const auto& entry : kMediaTypes) {
    if (name.ends_with(entry.suffix)) return entry.type;
  }
  return "application/octet-stream";
}

bool IsServablePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.ends_with("~") || path.ends_with(".inc")) return false;
  const std::vector<std::string> segments = Segments(path);
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& segment = segments[i];
    // A trailing '/' leaves one empty last segment: that folder's index.
    if (segment.empty() && i + 1 == segments.size()) continue;
    // The test for a leading dot covers "." and ".." as well as hidden files.
    if (segment.empty() || segment.front() == '.') return false;
    for (char c : segment) {
      if (!IsNameByte(c)) return false;
    }
  }
  return true;
}

bool WebFolder::Open(const std::string& dir, std::string* error) {
  dir_ = UniqueFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_.valid()) *error = keywarden::base::ErrnoText("cannot open the web folder " + dir);
  return dir_.valid();
}

WebFile WebFolder::Get(std::string_view method, std::string_view path) const {
  WebFile file;
  if (method != "GET" && method != "HEAD") {
    file.status = 405;
    return file;
  }
  file.status = 404;
  if (!dir_.valid() || !IsServablePath(path)) return file;
  std::vector<std::string> segments = Segments(path);
  // "/" has no segments and gets its index here; "/docs/" has the one segment "docs" and gets it
  // in the walk below.
  if (segments.empty() || segments.back().empty()) {
    if (!segments.empty()) segments.pop_back();
    segments.emplace_back("index.html");
  }
  // The walk replaces `at` on every step, so it works on a duplicate and dir_ stays open for later
  // requests.
  UniqueFd at(fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
  // The size is read again each round: for "/docs", finding a folder appends "index.html" and so
  // adds a round that opens it inside docs.
  for (size_t i = 0; i < segments.size() && at.valid(); ++i) {
    UniqueFd next = OpenIn(at.get(), segments[i]);
    struct stat st {};
    if (next.valid() && i + 1 == segments.size() && fstat(next.get(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      segments.emplace_back("index.html");  // a folder named without its '/'
    }
    at = std::move(next);
  }
  // A read that fails midway has already sized and partly filled the body, so it is emptied for
  // the 404.
  if (!at.valid() || !ReadRegularFile(std::move(at), &file.body)) {
    file.body.clear();
    return file;
  }
  file.status = 200;
  // Taken from the last segment after the walk, so "/docs" is typed as its index.html.
  file.content_type = MediaTypeOf(segments.back());
  return file;
}

}  // namespace webapi::front
