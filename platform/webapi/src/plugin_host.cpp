// Plug-in loading and dispatch.
#include <dlfcn.h>
#include <link.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "api_request.h"
#include "api_response.h"
#include "elf_section.h"
#include "fd_capture.h"
#include "keywarden/paths.h"
#include "webapi/host.h"

#include "base/strict_json.h"

namespace webapi {
namespace {

namespace fs = std::filesystem;

// The "*.so" files directly in `dir`, sorted by name; none when the folder is
// missing or unreadable.
std::vector<fs::path> SharedLibrariesIn(const std::string& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return found;
  for (const fs::directory_entry& entry : it) {
    const fs::path& path = entry.path();
    if (path.extension() == ".so" && entry.is_regular_file(ec)) found.push_back(path);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Runs the request hooks around one handler call: begin on construction, end
// on destruction, so that a handler that throws still ends its request.
class HookScope {
 public:
  explicit HookScope(const RequestHooks& hooks) : end_(hooks.end) {
    if (hooks.begin != nullptr) hooks.begin();
  }
  ~HookScope() {
    if (end_ != nullptr) end_();
  }
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;

 private:
  void (*end_)();
};

// The documentation that the library loaded as `handle` from `path` placed in
// its kApiDocSection section; none when it has no such section or the
// section is not a whole number of entries. Documentation is only shown, so
// a library that cannot be read for it is still served.
std::pair<const ApiMethodDoc*, size_t> ReadDocs(void* handle, const fs::path& path) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {nullptr, 0};
  const void* start = nullptr;
  size_t size = 0;
  std::string error;
  if (!FindLoadedSection(path.string(), reinterpret_cast<const char*>(map->l_addr),
                         kApiDocSection, &start, &size, &error) ||
      size == 0 || size % sizeof(ApiMethodDoc) != 0) {
    return {nullptr, 0};
  }
  return {static_cast<const ApiMethodDoc*>(start), size / sizeof(ApiMethodDoc)};
}

}  // namespace

PluginHost::~PluginHost() {
  for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) dlclose(*it);
}

bool PluginHost::Load(const std::vector<std::string>& dirs, std::string* error) {
  for (const std::string& dir : dirs) {
    for (const fs::path& path : SharedLibrariesIn(dir)) {
      void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* why = dlerror();
        *error = "cannot load " + path.string() + ": " + (why != nullptr ? why : "unknown error");
        return false;
      }
      dlerror();
      void* symbol = dlsym(handle, kGetAPITableSymbol);
      // dlsym also searches the library's dependencies; only a library that
      // defines the entry itself is a plug-in.
      bool own = false;
      Dl_info info{};
      if (symbol != nullptr && dladdr(symbol, &info) != 0 && info.dli_fname != nullptr) {
        void* owner = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
        own = owner == handle;
        if (owner != nullptr) dlclose(owner);  // drop the reference RTLD_NOLOAD added
      }
      if (!own) {
        dlclose(handle);  // a platform library or another non-plug-in
        continue;
      }
      const ApiTableEntry* table = reinterpret_cast<GetAPITableFn>(symbol)();
      if (table == nullptr ||
          std::find(tables_.begin(), tables_.end(), table) != tables_.end()) {
        dlclose(handle);
        continue;
      }
      handles_.push_back(handle);
      tables_.push_back(table);
      auto [first, count] = ReadDocs(handle, path);
      docs_.push_back(Docs{first, count});
    }
  }
  if (tables_.empty()) {
    std::string where;
    for (const std::string& dir : dirs) where += (where.empty() ? "" : ", ") + dir;
    *error = "no plug-in found in " + (where.empty() ? std::string("(no folder)") : where);
    return false;
  }
  return true;
}

const ApiTableEntry* PluginHost::Find(const std::string& api, int version,
                                      const std::string& method) const {
  for (const ApiTableEntry* table : tables_) {
    for (const ApiTableEntry* row = table; row->api != nullptr; ++row) {
      if (row->handler != nullptr && row->method != nullptr && row->version == version &&
          api == row->api && method == row->method) {
        return row;
      }
    }
  }
  return nullptr;
}

std::vector<PluginHost::DescribedRow> PluginHost::Rows() const {
  std::vector<DescribedRow> rows;
  for (size_t t = 0; t < tables_.size(); ++t) {
    for (const ApiTableEntry* row = tables_[t]; row->api != nullptr; ++row) {
      if (row->handler == nullptr || row->method == nullptr) continue;
      if (Find(row->api, row->version, row->method) != row) continue;  // shadowed
      const ApiMethodDoc* doc = nullptr;
      for (size_t d = 0; d < docs_[t].count && doc == nullptr; ++d) {
        if (docs_[t].first[d].handler == row->handler) doc = &docs_[t].first[d];
      }
      rows.push_back({row, doc});
    }
  }
  return rows;
}

namespace {

// Calls the row's handler inside the request hooks and an exception barrier,
// with fd 1 captured and restored on every path. True when the handler
// returned and its output, where it is the reply (output switched off), was
// read back: into `*captured`, or into `raw_sink` piece by piece when one is
// given. False, logged, when the capture could not start or finish or the
// handler threw. Output written while output is on is dropped unread.
bool CallHandler(const ApiTableEntry& row, const RequestHooks& hooks, KOVA::APIRequest& request,
                 KOVA::APIResponse& response,
                 const std::function<void(std::string_view)>* raw_sink, std::string* captured) {
  FdCapture capture;
  if (!capture.active()) {
    syslog(LOG_ERR, "webapi: cannot capture output for %s %s: %s", row.api, row.method,
           capture.error().c_str());
    return false;
  }
  bool threw = false;
  try {
    HookScope scope(hooks);
    row.handler(&request, &response);
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "webapi: %s %s threw: %s", row.api, row.method, e.what());
    threw = true;
  } catch (...) {
    syslog(LOG_ERR, "webapi: %s %s threw a non-standard exception", row.api, row.method);
    threw = true;
  }
  const bool wanted = !response.output_enabled() && !threw;
  std::string error;
  const bool finished = wanted && raw_sink != nullptr
                            ? capture.Finish(*raw_sink, &error)
                            : capture.Finish(wanted ? captured : nullptr, &error);
  if (!finished && wanted) {
    syslog(LOG_ERR, "webapi: %s %s: %s", row.api, row.method, error.c_str());
    return false;
  }
  return !threw;
}

// The reply to a handler call that returned: the captured bytes when it
// switched output off, otherwise its envelope (kHostNoReply when it set no
// reply; the first of several replies stands).
Reply ReplyOf(const ApiTableEntry& row, KOVA::APIResponse& response, std::string captured) {
  if (response.reply_count() > 1) {
    syslog(LOG_WARNING, "webapi: %s %s set %d replies; the first stands", row.api, row.method,
           response.reply_count());
  }
  Reply reply;
  if (!response.output_enabled()) {
    reply.raw = true;
    reply.body = std::move(captured);
    reply.success = response.has_reply() && response.success();
    return reply;
  }
  if (!response.has_reply()) {
    syslog(LOG_ERR, "webapi: %s %s set no reply", row.api, row.method);
    return Refusal(kHostNoReply, "the handler set no reply");
  }
  reply.success = response.success();
  reply.body = response.success() ? response.TakeSuccessEnvelope()
                                  : ErrorEnvelope(response.code(), response.detail());
  return reply;
}

bool IsParamsObject(const Json::Value& params) { return params.isObject() || params.isNull(); }

}  // namespace

Reply PluginHost::Dispatch(const std::string& api, int version, const std::string& method,
                           const Json::Value& params,
                           const std::function<void(std::string_view)>* raw_sink) const {
  if (!IsParamsObject(params)) return Refusal(kHostMalformed, "parameters must be a JSON object");
  const ApiTableEntry* row = Find(api, version, method);
  if (row == nullptr) return Refusal(kHostNotFound, "no such api, version or method");
  return Dispatch(*row, params, raw_sink);
}

Reply PluginHost::Dispatch(const ApiTableEntry& row, const Json::Value& params,
                           const std::function<void(std::string_view)>* raw_sink) const {
  if (!IsParamsObject(params)) return Refusal(kHostMalformed, "parameters must be a JSON object");
  // However the parameters arrived (query, form or JSON body, `keywarden
  // call`), no text with a NUL reaches a handler or the store.
  if (keywarden::base::HoldsNul(params)) {
    return Refusal(kHostMalformed, "a parameter holds a NUL character");
  }
  KOVA::APIRequest request(row.api, row.version, row.method, params);
  KOVA::APIResponse response;
  std::string captured;
  if (!CallHandler(row, hooks_, request, response, raw_sink, &captured)) {
    return Refusal(kHostInternal, "internal error");
  }
  return ReplyOf(row, response, std::move(captured));
}

const ApiMethodDoc* PluginHost::Doc(const ApiTableEntry& row) const {
  for (size_t t = 0; t < tables_.size(); ++t) {
    for (size_t d = 0; d < docs_[t].count; ++d) {
      if (docs_[t].first[d].handler == row.handler) return &docs_[t].first[d];
    }
  }
  return nullptr;
}

std::vector<std::string> DefaultPluginDirs() {
  std::vector<std::string> dirs;
  for (const char* dir : {keywarden::kBuildLibDir, keywarden::kTargetLibDir}) {
    if (dir[0] == '\0') continue;  // an installed build has no build tree
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.emplace_back(dir);
  }
  return dirs;
}

bool KeepStandardOutputCaptured(std::string* error) {
  return FdCapture::KeepStandardOutputCaptured(error);
}

}  // namespace webapi
