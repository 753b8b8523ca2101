// The web API host: loads plug-ins, routes a request to the row of their API
// tables that serves it, and turns the handler's reply into the reply
// envelope. Used in-process by `keywarden call` and by every FastCGI worker.
//
// Threads: a loaded PluginHost is read-only and may dispatch from several
// threads, but Dispatch redirects file descriptor 1 while a handler runs, so
// a process dispatches one request at a time.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api_doc.h"
#include "api_table_entry.h"

namespace webapi {

// The host's own refusal codes. None equals a plug-in code (114, 117, -2) or a
// store code (kFirstStoreError..kLastStoreError of oauth_db.h, 1001..1999).
enum HostCode : int {
  kHostMalformed = 4000,         // HTTP 400: unreadable request or parameter
  kHostUnauthorized = 4010,      // HTTP 401: missing or wrong admin key
  kHostNotFound = 4040,          // HTTP 404: no row serves api/version/method
  kHostMethodNotAllowed = 4050,  // HTTP 405: a state-changing method over GET
  kHostTooLarge = 4130,          // HTTP 413: request body over the limit
  kHostInternal = 5000,          // HTTP 500: the handler threw
  kHostNoReply = 5001,           // HTTP 500: the handler set no reply
};

// What the host answers for one request.
struct Reply {
  int http_status = 200;  // 200 for every plug-in reply
  // False: `body` is the envelope, one line of JSON. True: the handler switched
  // output off and `body` holds exactly the bytes it wrote to standard output.
  bool raw = false;
  std::string body;
  // The envelope's "success"; for a raw reply, whether the handler answered
  // SetSuccess (the bytes are the response either way).
  bool success = false;
};

// Calls that a program wraps around every handler call, on the dispatching
// thread: `begin` just before the handler, `end` just after it on every path
// (also when it threw). The program ties in here the per-request state of a
// library it links (the OAuth store's one read transaction per request); the
// host itself knows no such library. Either may be null.
struct RequestHooks {
  void (*begin)() = nullptr;
  void (*end)() = nullptr;
};

class PluginHost {
 public:
  PluginHost() = default;
  ~PluginHost();  // unloads the plug-ins
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // dlopen()s every "*.so" in `dirs` (each folder's files in name order;
  // missing folders are passed over) and keeps the table of each library that
  // itself defines GetAPITable; other libraries (the platform's own) are
  // closed again. When two rows match a request, the one loaded first serves.
  // False, with `*error` set, when a library cannot be loaded or no plug-in
  // is found at all.
  bool Load(const std::vector<std::string>& dirs, std::string* error);

  // Replaces the hooks run around every handler call; set before the first
  // Dispatch (a loaded host is otherwise read-only).
  void SetRequestHooks(RequestHooks hooks) { hooks_ = hooks; }

  // The row whose api and method equal these and whose version equals
  // `version`; null when none does. A caller that needs the row before the
  // call (to pick a refusal) passes it to Dispatch, so that a request is
  // looked up once.
  const ApiTableEntry* Find(const std::string& api, int version, const std::string& method) const;

  // The documentation of a loaded row; null when its plug-in does not
  // describe it.
  const ApiMethodDoc* Doc(const ApiTableEntry& row) const;

  // One row of the loaded tables and its documentation (null when its plug-in
  // does not describe it).
  struct DescribedRow {
    const ApiTableEntry* row;
    const ApiMethodDoc* doc;
  };
  // Every row that can serve a request, table by table in load order and in
  // each table's own order. A row that an earlier table's row shadows (same
  // api, version and method) is left out, as Find never picks it.
  std::vector<DescribedRow> Rows() const;

  // Calls the row's handler with `params` (a JSON object or null) inside an
  // exception barrier, with fd 1 captured and restored on every path.
  // Replies: the handler's envelope (HTTP 200); with output switched off, the
  // captured bytes unchanged (raw); kHostNotFound when no row serves the
  // request, kHostMalformed when `params` is another JSON type or holds a
  // NUL character in any text (base::HoldsNul), kHostInternal
  // when the handler threw (the exception's text goes to the system log) or
  // the capture failed, kHostNoReply when it set no reply. While output is on,
  // whatever the handler wrote to standard output is discarded.
  //
  // With `raw_sink`, a reply with output switched off is not collected in
  // `body`: the captured bytes go to `raw_sink` in pieces, in order, straight
  // from the capture (the reply is then raw with an empty body), so a large
  // download is never held in memory twice.
  Reply Dispatch(const std::string& api, int version, const std::string& method,
                 const Json::Value& params,
                 const std::function<void(std::string_view)>* raw_sink = nullptr) const;
  // The same for a row that Find returned: the request is served by `row`
  // without looking it up again (never kHostNotFound).
  Reply Dispatch(const ApiTableEntry& row, const Json::Value& params,
                 const std::function<void(std::string_view)>* raw_sink = nullptr) const;

 private:
  // The documentation a plug-in placed in its kApiDocSection section.
  struct Docs {
    const ApiMethodDoc* first = nullptr;
    size_t count = 0;
  };

  std::vector<void*> handles_;
  std::vector<const ApiTableEntry*> tables_;
  RequestHooks hooks_;
  std::vector<Docs> docs_;  // one per table, empty for an undescribed plug-in
};

// The envelopes: {"success":true,"data":DATA} and
// {"success":false,"error":{"code":CODE,"detail":DETAIL}}, as one line.
std::string SuccessEnvelope(const Json::Value& data);
std::string ErrorEnvelope(int code, const Json::Value& detail);
// A host refusal as a Reply with its HTTP status.
Reply Refusal(HostCode code, const std::string& detail);

// One parameter's text: the strict JSON value it spells (the base library's
// strict grammar), otherwise the text itself as a JSON string.
Json::Value DecodeParam(const std::string& text);

// For a process that writes to fd 1 only inside handlers (an HTTP worker):
// fd 1 stays on the capture's memory file for good, so that a dispatch no
// longer redirects it and puts it back (four system calls a request). False,
// with `*error` set, when the memory file cannot be made; dispatch then
// redirects per call as before.
bool KeepStandardOutputCaptured(std::string* error);

// Where the host looks for plug-ins: the build tree's lib folder and the
// package root's lib folder.
std::vector<std::string> DefaultPluginDirs();

}  // namespace webapi
