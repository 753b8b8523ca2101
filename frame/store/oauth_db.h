// The OAuth store as the plug-in sees it: one class per table, each derived
// from OAUTHDBBasic. Implemented by libkovaoauthserver on SQLite.
//
// Threads: a store object is used by one thread at a time. Objects borrow a
// connection that the library opens once per process and thread and keeps, so
// constructing one costs nothing; any number of objects may exist at once.
//
// Every operation follows one contract: it returns true on success; on false
// the object's GetErrCode()/GetErrMsg() describe the failure until the next
// operation on the same object, and the database is left as it was before the
// call (every write is one transaction that either commits whole or rolls
// back). A successful operation resets the error to kErrNone and "".
//
// Records are JSON objects keyed by column name. `id` is a JSON 64-bit signed
// integer; `enable`, `expired_time` and `timestamp` are JSON integers although
// the first two columns are declared text; every other column is a string.
// A read (`Get`) appends one record per row to the array it is given (null or
// an empty array at the call); an empty array means no such row.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace KOVAOAUTHSERVER {

// Store error codes. None of them equals a code the plug-in answers with
// itself (114, 117, -2) or a code of the web API host.
enum StoreErrorCode : int {
  kErrNone = 0,
  kErrOpen = 1001,          // the database cannot be opened or its schema created
  kErrBusy = 1002,          // another writer held the database past the busy timeout
  kErrDatabase = 1003,      // any other database failure (I/O, full disk, corrupt file)
  kErrWrongTable = 1004,    // the object was constructed with a name that is not its table
  kErrBadOption = 1005,     // log option text of a form the store does not accept
  kErrNoSuchClient = 1006,  // Enable/Disable: no client has that id
  kErrNoSuchToken = 1007,   // Revoke: no token has that id
  kErrBadDisplayName = 1008,   // Add: the display name is empty
  kErrBadRedirectUri = 1009,   // Add: not an absolute http(s) URI without fragment
  kErrClientLimit = 1010,   // Add: the table already holds client_info_max clients
  kErrTokenLimit = 1011,    // Issue: the table already holds token_max tokens
  kErrClientUnusable = 1012,   // Issue: the client is unknown or disabled
  kErrRandom = 1013,        // the system's random source failed
  // Verify failures, also left in the verification value's err_code.
  kErrTokenUnknown = 1101,  // no stored token has that access token
  kErrTokenExpired = 1102,  // the token's expiry has passed
  kErrTokenRevoked = 1103,  // the token was revoked by the administrator
  kErrClientDisabled = 1104,   // the token's client is disabled
};

// Defaults for settings the store reads from the settings file when a key is
// missing or the file cannot be read.
inline constexpr int kDefaultTokenExpired = 3600;       // seconds
inline constexpr int kDefaultClientInfoMax = 1000;
inline constexpr int kDefaultTokenMax = 100000;
inline constexpr int kDefaultLogMax = 100000;

class OAUTHDBBasic {
 public:
  // `table` names the table the object works on; a subclass constructed with
  // any name other than its own table fails every operation with
  // kErrWrongTable.
  explicit OAUTHDBBasic(const std::string& table);
  virtual ~OAUTHDBBasic();
  OAUTHDBBasic(const OAUTHDBBasic&) = delete;
  OAUTHDBBasic& operator=(const OAUTHDBBasic&) = delete;

  int GetErrCode() const;
  std::string GetErrMsg() const;

 protected:
  const std::string& table() const { return table_; }
  void SetError(int code, std::string message);
  void ClearError();

 private:
  std::string table_;
  int err_code_ = kErrNone;
  std::string err_msg_;
};

// "oauth_clientInfo": registered OAuth client applications.
class OAUTHDBClientInfo : public OAUTHDBBasic {
 public:
  explicit OAUTHDBClientInfo(const std::string& table);

  // The id of the client whose client_id equals `client_id`; 0 when there is
  // none or the read fails (the error is then set).
  unsigned long GetIndex(const std::string& client_id);

  // All clients, in id order.
  bool Get(Json::Value* out);
  // The client with that id (empty list when none).
  bool Get(int64_t id, Json::Value* out);
  // The client with that client_id (empty list when none).
  bool Get(const std::string& client_id, Json::Value* out);

  // Registers a client, enabled, with a fresh client_id (128 random bits) and
  // client_secret (256 random bits), both lower-case hex. Refuses an empty
  // display name (kErrBadDisplayName), a redirect URI that is not an absolute
  // http or https URI or has a fragment (kErrBadRedirectUri), and a client
  // beyond client_info_max (kErrClientLimit), writing nothing. On success
  // `out` holds the new client's record: id, client_id, client_secret, enable,
  // redirect_uri, scope, display_name.
  bool Add(const std::string& redirect_uri, const std::string& scope,
           const std::string& display_name, Json::Value& out);

  // Switch a client on or off; kErrNoSuchClient when no client has that id.
  // Switching a client into the state it is already in succeeds.
  bool Enable(int64_t id);
  bool Disable(int64_t id);
  // Removes the client with its tokens and grant codes in one transaction.
  // An id that names no client succeeds: there is nothing to remove.
  bool Del(int64_t id);
};

// "oauth_token": issued tokens. Token strings are stored only as SHA-256
// digests (lower-case hex); records carry those digests in access_token and
// refresh_token, never the strings themselves.
class OAUTHDBToken : public OAUTHDBBasic {
 public:
  explicit OAUTHDBToken(const std::string& table);

  // All tokens, in id order.
  bool Get(Json::Value* out);
  // The token with that id (empty list when none).
  bool Get(int64_t id, Json::Value* out);

  // Deletes the token row and remembers its digest as revoked, so that a
  // later Verify of it answers kErrTokenRevoked. kErrNoSuchToken when no token
  // has that id.
  bool Revoke(int64_t id);

  // True for a stored, unexpired token of an enabled client; `out` then holds
  // {"active":true,"username":..,"client_id":..,"scope":..,"expired_time":N}.
  // On false `out` holds {"active":false,"err_code":N,"err_msg":".."} with the
  // same code and message as GetErrCode()/GetErrMsg(): kErrTokenUnknown,
  // kErrTokenExpired, kErrTokenRevoked, kErrClientDisabled, or a database
  // error.
  bool Verify(const std::string& access_token, Json::Value& out);

  // The server's side: issues a token for the enabled client `client_id`,
  // living token_expired seconds from now. Refuses an unknown or disabled
  // client (kErrClientUnusable) and a token beyond token_max
  // (kErrTokenLimit). On success `out` holds {"id":N,"access_token":"..",
  // "refresh_token":"..","expired_time":N}; the token strings exist only in
  // this value and are not kept.
  bool Issue(const std::string& client_id, const std::string& username,
             const std::string& scope, const std::string& flow_type,
             const std::string& state, const std::string& ip, Json::Value& out);
};

// "oauth_log": the activity log.
class OAUTHDBLog : public OAUTHDBBasic {
 public:
  explicit OAUTHDBLog(const std::string& table);

  // Stores an entry with that message and the current time, then drops the
  // oldest entries beyond log_max, in one transaction.
  bool Add(const std::string& msg);
  // Removes every entry.
  bool Del();
  // The entries whose msg contains `condition` as a plain substring (every
  // character, `%` and `_` included, matches itself; empty: every entry), in
  // the order and page of `option`, which must be one of:
  //   ""                                            no order, no page
  //   "order by timestamp desc"                     newest first, ties by id
  //   "order by timestamp desc limit N"             ... at most N entries
  //   "order by timestamp desc limit N offset M"    ... after skipping M
  // with N and M decimal integers (a leading '-' allowed; a negative limit
  // means no limit, a negative offset skips nothing). Any other text fails
  // with kErrBadOption.
  bool Get(const std::string& condition, const std::string& option, Json::Value* out);
};

}  // namespace KOVAOAUTHSERVER
