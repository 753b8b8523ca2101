// fromFile and toFile: the settings file read and replaced whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <json/writer.h>

#include "settings/file_ops.h"
#include "strict_json.h"
#include "settings/settings.h"

namespace {

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and reports whether close succeeded (a deferred write error
  // may surface only here).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;  // -1 once closed or when the open failed
};

// The temporary file until it has been renamed over the target: unlinked when
// it goes out of scope, unless Keep() was called.
class TempPath {
 public:
  explicit TempPath(std::string path) : path_(std::move(path)) {}
  ~TempPath() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;  // empty once kept
};

bool ReadAll(int fd, std::string* text) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
}

bool WriteAll(const kova::FileOps& ops, int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ops.write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Serialise(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value) + "\n";
}

// The folder of `path` ("." for a bare name) and its last component.
void SplitPath(const std::string& path, std::string* dir, std::string* base) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

}  // namespace

namespace kova {

const FileOps kSystemFileOps = {::write, ::fsync, ::rename};

bool ToFileWith(const FileOps& ops, const Json::Value& value, const std::string& path) {
  std::string dir;
  std::string base;
  SplitPath(path, &dir, &base);

  // The new file keeps the old one's permissions; a first file is private.
  mode_t mode = 0600;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;

  std::string temp_name = dir + "/." + base + ".XXXXXX";
  Fd temp(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (!temp.ok()) return false;
  TempPath temp_path(temp_name);

  if (!WriteAll(ops, temp.get(), Serialise(value))) return false;
  if (::fchmod(temp.get(), mode) != 0) return false;
  if (ops.fsync(temp.get()) != 0) return false;
  if (!temp.Close()) return false;
  if (ops.rename(temp_name.c_str(), path.c_str()) != 0) return false;
  temp_path.Keep();

  // The rename is durable only once the folder is synced. The new content is
  // already in place here, but a caller told true may rely on it surviving a
  // power cut, so a failed folder sync is still a failure.
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.ok() && ops.fsync(folder.get()) == 0;
}

}  // namespace kova

bool fromFile(Json::Value& value, const std::string& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.ok()) return false;
  std::string text;
  if (!ReadAll(file.get(), &text)) return false;
  Json::Value parsed;
  if (!KOVA::ParseStrictJson(text, &parsed, nullptr)) return false;
  value.swap(parsed);
  return true;
}

bool toFile(const Json::Value& value, const std::string& path) {
  return kova::ToFileWith(kova::kSystemFileOps, value, path);
}
