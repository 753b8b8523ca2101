// The OAuth store as the plug-in sees it: one class per table, each derived
// from OAUTHDBBasic. Implemented by libkovaoauthserver on the package root's
// SQLite file or, when the root names one (keywarden init --database), on a
// PostgreSQL database that several servers may share; the contract below is
// the same on both.
//
// Threads: a store object is used by one thread at a time. Objects borrow a
// connection that the library opens once per process and thread and keeps, so
// constructing one costs nothing; any number of objects may exist at once.
// The connection is opened on the first operation; a missing database file is
// then created (mode 0600), or the missing tables of a PostgreSQL database,
// with the whole schema in one transaction. A PostgreSQL connection found
// lost is opened again by the next operation. A SQLite connection stays
// open on the file it opened: a tool that removes or replaces the database
// file closes it first (CloseThreadConnection), and a process that forks
// execs before it uses the store.
//
// Every operation follows one contract: it returns true on success; on false
// the object's GetErrCode()/GetErrMsg() describe the failure until the next
// operation on the same object, and the database is left as it was before the
// call (every write is one transaction that either commits whole or rolls
// back: BEGIN IMMEDIATE on SQLite, SERIALIZABLE on PostgreSQL, where a write
// that collided with another server's is run again). A successful operation resets the error to kErrNone
// and "". Output values are written only on success (Verify: always).
//
// Records are JSON objects keyed by column name. `id` is a JSON 64-bit signed
// integer; `enable`, `expired_time` and `timestamp` are JSON integers although
// the first two columns are declared text (the stored text read as a number:
// a row holding enable '2' reads 2); every other column is a string.
// A read (`Get`) appends one record per row to the array it is given (null or
// an empty array at the call); an empty array means no such row.
//
// Settings: operations that need them use token_expired, client_info_max,
// token_max, log_max, refresh_token_expired, grantcode_expired,
// grantcode_max, device_code_expired and device_code_max of the package's
// settings file, read again whenever the file changes (a change applies to
// the next operation). A missing key takes its kDefault... value below. A file that cannot be read (missing, a folder,
// larger than 1 MiB, not one strict JSON object) or gives a known key a value
// that is not a non-negative integer is refused whole: the settings last read
// successfully stay in force, and the refusal is logged to the system log
// with its cause, once per change of the file. While no settings were ever
// read successfully, every operation that needs them fails with
// kErrSettings.
//
// Besides the five tables of oauth_schema.h the database holds objects of
// the store's own, described once with the five in the store's schema
// description (platform/oauthstore/src/schema.h, which also says how to add
// one). Among them the table "oauth_revoked" (digest, expired_time), the
// digests of revoked or replaced access tokens, kept until the token would
// have expired so that Verify can answer kErrTokenRevoked rather than
// kErrTokenUnknown (entries past their expiry are dropped by the next Revoke
// or Issue); the index "oauth_log_timestamp" on oauth_log(timestamp), so that
// a newest-first page reads only the rows it returns; and the tables and
// indexes of the OAuth server's side (oauthstore/server.h, signin.h).
// Issue purges, a bounded number per call, token rows that can no longer be
// used and expired grant codes.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace KOVAOAUTHSERVER {

// Store error codes, with the message GetErrMsg() gives for each. None of
// them equals a code the plug-in answers with itself (114, 117, -2) or a code
// of the web API host. Database failures (kErrOpen, kErrBusy, kErrDatabase)
// carry "database cannot be opened", "database is busy" or "database error"
// followed by the failing step and the database engine's own text (never a
// password).
enum StoreErrorCode : int {
  kErrNone = 0,
  kErrOpen = 1001,          // the database cannot be opened or its schema created
  kErrBusy = 1002,          // another writer held the database past the busy timeout
  //   (PostgreSQL: also its lock or statement timeout, or a collision that
  //   recurred on every attempt)
  kErrDatabase = 1003,      // any other database failure (I/O, full disk, corrupt file)
  kErrWrongTable = 1004,    // the object was constructed with a name that is not its table
  //   "wrong table for this object"
  kErrBadOption = 1005,     // log option text of a form the store does not accept
  //   "unsupported option text"
  kErrNoSuchClient = 1006,  // Enable/Disable: no client has that id
  //   "no such client"
  kErrNoSuchToken = 1007,   // Revoke: no token has that id
  //   "no such token"
  kErrBadDisplayName = 1008,   // Add: the display name is empty
  //   "display name is empty"
  kErrBadRedirectUri = 1009,   // Add: the redirect URI breaks the rule of Add
  //   "redirect URI must be an https URI (http only to a loopback host) that a
  //   browser reads as written, without userinfo, wildcard or fragment"
  kErrClientLimit = 1010,   // Add: the table already holds client_info_max clients
  //   "too many clients"
  kErrTokenLimit = 1011,    // Issue: the table already holds token_max tokens
  //   "too many tokens"
  kErrClientUnusable = 1012,   // Issue: the client is unknown or disabled
  //   "client unknown or disabled"
  kErrRandom = 1013,        // the system's random source failed
  //   "random source failed"
  kErrScopeNotAllowed = 1014,  // Issue, refresh: a scope token outside what the
  //   client registered (or, on refresh, what the token holds), or a scope
  //   that is not space-separated scope tokens
  //   "scope outside the allowed scope"
  // Codes of the OAuth server's side (oauthstore/server.h).
  kErrClientAuthFailed = 1015,  // unknown client, wrong secret or disabled client
  //   "client authentication failed"
  kErrGrantInvalid = 1016,  // refresh token unknown, past its life or another client's
  //   "refresh token invalid"
  kErrGrantReplayed = 1017,  // a refresh token used again after its rotation; the
  //   token line it belonged to is revoked
  //   "refresh token reused; its token line is revoked"
  kErrSettings = 1018,      // the settings file is refused and no settings were read before
  //   "settings unavailable" and the cause
  kErrClientShare = 1019,   // Issue through a grant: the client holds its share of token_max
  //   "the client holds its share of the tokens"
  kErrClientRate = 1020,    // Issue through a grant: the client issued its rate for this minute
  //   "the client issues tokens too fast"
  // Codes of the sign-in side (oauthstore/signin.h).
  kErrGrantCodeUnknown = 1201,   // a grant code unknown, past its life or another client's
  //   "grant code invalid"
  kErrGrantCodeReplayed = 1202,  // a grant code presented again after it was exchanged; the
  //   tokens issued from it are revoked
  //   "grant code reused; its tokens are revoked"
  kErrGrantCodeMismatch = 1203,  // the redirect URI or the PKCE verifier does not fit the
  //   code, which is used up
  //   "grant code does not fit the request"
  kErrGrantCodeLimit = 1204,     // the table already holds grantcode_max live codes
  //   "too many grant codes"
  kErrSessionUnknown = 1205,     // a sign-in session unknown or past its life
  //   "sign-in session unknown or expired"
  // Codes of the device authorization side (oauthstore/device.h).
  kErrDeviceCodeLimit = 1301,    // the table already holds device_code_max live device codes
  //   "too many device codes"
  kErrDeviceCodeUnknown = 1302,  // a user code that is not live and pending
  //   "device code unknown, decided or expired"
  // Codes of the server's client administration (oauthstore/client_admin.h).
  kErrPolicyGrant = 1501,        // a policy names a grant type the server does not know
  //   "unknown grant type"
  kErrPolicyPublicGrant = 1502,  // a public client allowed client_credentials
  //   "a public client cannot use client_credentials"
  kErrPolicyPublicRole = 1503,   // a public client given the resource-server role
  //   "a public client cannot be a resource server"
  kErrPolicyTooManyUris = 1504,  // more than kMaxPolicyUris URIs in one list
  //   "too many redirect URIs"
  kErrPolicyBadGrace = 1505,     // a secret's grace period below 0 or above 30 days
  //   "grace period must be 0 to 2592000 seconds"
  kErrPolicyPublicSecret = 1506,  // a secret rotation asked for a public client
  //   "a public client has no secret"
  // Verify failures, also left in the verification value's err_code.
  kErrTokenUnknown = 1101,  // no stored token has that access token
  //   "token unknown"
  kErrTokenExpired = 1102,  // the token's expiry has passed
  //   "token expired"
  kErrTokenRevoked = 1103,  // the token was revoked by the administrator
  //   "token revoked"
  kErrClientDisabled = 1104,   // the token's client is disabled or no longer exists
  //   "client disabled"
};

// Every store error code lies in this range, and a new one must too: the
// host's refusal codes (4000 and above) and the plug-in's own (114, 117, -2)
// lie outside it, so a caller tells a store failure by its code alone.
inline constexpr int kFirstStoreError = 1001;
inline constexpr int kLastStoreError = 1999;
inline constexpr bool IsStoreError(int code) {
  return code >= kFirstStoreError && code <= kLastStoreError;
}

// Defaults for settings the store reads from the settings file when a key is
// missing or the file cannot be read.
inline constexpr int kDefaultTokenExpired = 3600;       // seconds
inline constexpr int kDefaultClientInfoMax = 1000;
inline constexpr int kDefaultTokenMax = 100000;
inline constexpr int kDefaultLogMax = 100000;
// How long a refresh token stays usable after its access token expired.
inline constexpr int kDefaultRefreshTokenExpired = 14 * 24 * 3600;  // seconds
// Grant codes of the authorization code flow: lifetime and live codes at most.
inline constexpr int kDefaultGrantCodeExpired = 600;  // seconds
inline constexpr int kDefaultGrantCodeMax = 10000;
// Fair limits of issuance through the OAuth grants, per client:
// token_client_share, the percentage of token_max that one client's live
// tokens may take (so one client at its share leaves nine tenths to every
// other), and token_client_rate, the tokens one client may be issued per
// minute. The administrator's own issuance (OAUTHDBToken::Issue, `keywarden
// issue-token`) is held to neither, only to token_max.
inline constexpr int kDefaultTokenClientShare = 10;  // percent
inline constexpr int kDefaultTokenClientRate = 1200;  // per minute
// Device codes of the device authorization grant: lifetime and live codes at
// most.
inline constexpr int kDefaultDeviceCodeExpired = 600;  // seconds
inline constexpr int kDefaultDeviceCodeMax = 10000;
// How long a sign-in at the authorization server serves every application
// in the same browser without another password. Eight hours: one working
// day signs in once, and a browser left behind on a shared desk does not
// stay signed in overnight.
inline constexpr int kDefaultSessionExpired = 8 * 3600;  // seconds

// The store's integer settings keys, each spelt once here with its default
// (the value a missing key reads as), and whether the settings file of a new
// package root holds it (DefaultSettings in oauthstore/admin.h). The store
// reads exactly these keys (a field of the same name in its settings, row
// for row, checked when it is built). A new store setting is one row here,
// beside its kDefault... constant, and that field.
struct StoreSettingKey {
  const char* key;
  int default_value;
  bool in_new_file;
};
inline constexpr StoreSettingKey kStoreSettingKeys[] = {
    {"token_expired", kDefaultTokenExpired, true},
    {"refresh_token_expired", kDefaultRefreshTokenExpired, true},
    {"grantcode_expired", kDefaultGrantCodeExpired, true},
    {"client_info_max", kDefaultClientInfoMax, true},
    {"grantcode_max", kDefaultGrantCodeMax, true},
    {"token_max", kDefaultTokenMax, true},
    {"log_max", kDefaultLogMax, true},
    {"device_code_expired", kDefaultDeviceCodeExpired, false},
    {"device_code_max", kDefaultDeviceCodeMax, false},
    {"token_client_share", kDefaultTokenClientShare, false},
    {"token_client_rate", kDefaultTokenClientRate, false},
    {"session_expired", kDefaultSessionExpired, false},
};

// The latest expiry a token is issued with: 4294967295 (2106-02-07 06:28:15
// UTC), the largest time a listing shows, since records' times are read as
// unsigned 32-bit numbers where they are displayed.
inline constexpr int64_t kLatestExpiry = 4294967295;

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
  // Ends an operation: clears the error and returns true for kErrNone, else
  // keeps `code` and `message` and returns false.
  bool Finish(int code, std::string message);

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
  // client_secret (256 random bits), both lower-case hex from the system's
  // CSPRNG (kErrRandom if it fails). The texts are stored byte for byte.
  // Refuses, writing nothing and leaving `out` untouched: an empty display
  // name (kErrBadDisplayName); a redirect URI (kErrBadRedirectUri) unless it
  // is an "https" URI, or "http" to localhost, 127.0.0.0/8 or [::1] (RFC
  // 9700), that a WHATWG URL parser serializes as exactly the same text: a
  // lower-case host name, a canonical IPv4 or IPv6 address, no userinfo, a
  // port 1..65535 other than the default, a path from '/' without dot
  // segments, an optional query, no fragment; printable ASCII only, no '\'
  // or '*', at most 2000 bytes. Clients stored before this rule are kept
  // and served as they are. Also refused: a client when the table already holds
  // client_info_max (kErrClientLimit). On success `out` holds the new
  // client's record: id, client_id, client_secret, enable (1), redirect_uri,
  // scope, display_name, equal to what Get returns for it.
  bool Add(const std::string& redirect_uri, const std::string& scope,
           const std::string& display_name, Json::Value& out);

  // Switch a client on (enable 1) or off (enable 0); kErrNoSuchClient when
  // no client has that id. Switching a client into the state it is already in
  // succeeds. A disabled client's tokens fail Verify with kErrClientDisabled
  // and it gets no new token; enabling it again makes its tokens valid again.
  bool Enable(int64_t id);
  bool Disable(int64_t id);
  // Removes the client with its tokens and grant codes (the oauth_token and
  // oauth_grantCode rows naming its client_id) in one transaction. An id that
  // names no client succeeds: there is nothing to remove.
  bool Del(int64_t id);
};

// "oauth_token": issued tokens. Token strings are stored only as SHA-256
// digests (lower-case hex); records carry those digests in access_token and
// refresh_token, never the strings themselves.
class OAUTHDBToken : public OAUTHDBBasic {
 public:
  explicit OAUTHDBToken(const std::string& table);

  // All tokens, in id order. Read in chunks of rows, each chunk as it stood
  // when read, so a long listing holds no read snapshot for its whole length.
  bool Get(Json::Value* out);
  // The token with that id (empty list when none).
  bool Get(int64_t id, Json::Value* out);

  // Deletes the token row and remembers its digest as revoked, so that a
  // later Verify of it answers kErrTokenRevoked. kErrNoSuchToken when no token
  // has that id.
  bool Revoke(int64_t id);

  // True for a stored, unexpired token (expired_time after now) of an
  // enabled client, looked up by the SHA-256 digest of `access_token`; `out`
  // then holds exactly
  // {"active":true,"username":..,"client_id":..,"scope":..,"expired_time":N}.
  // On false `out` holds {"active":false,"err_code":N,"err_msg":".."} with the
  // same code and message as GetErrCode()/GetErrMsg(), checked in this order:
  // kErrTokenExpired (stored, expired_time <= now), kErrClientDisabled
  // (stored, its client disabled or gone), kErrTokenRevoked (not stored, but
  // revoked and not yet past its expiry), kErrTokenExpired again (not
  // stored, but purged after its expiry less than refresh_token_expired
  // ago), kErrTokenUnknown (anything else, the empty text included), or a
  // database error. Writes nothing.
  bool Verify(const std::string& access_token, Json::Value& out);

  // The server's side: issues a token for the enabled client `client_id`,
  // living token_expired seconds from now (read at this call), but expiring
  // no later than kLatestExpiry, with a refresh token that stays usable
  // refresh_token_expired seconds longer. The access
  // and refresh tokens are 256 random bits each from the system's CSPRNG, as
  // 64 lower-case hex characters; the row keeps only their SHA-256 digests,
  // and `ip` "None" when `ip` is empty. `scope` must be space-separated scope
  // tokens (RFC 6749 section 3.3), each of them in the client's registered
  // scope; it is stored with single blanks and without repeats. Before
  // counting, expired rows (no usable access or refresh token left) are
  // purged, a bounded number per call, and only live tokens count against
  // token_max. Refuses, writing nothing: an unknown or disabled client
  // (kErrClientUnusable), a scope outside the registered one
  // (kErrScopeNotAllowed), a token when the table already holds token_max
  // live tokens (kErrTokenLimit). On success `out` holds {"id":N,
  // "access_token":"..","refresh_token":"..","expired_time":N}; the token
  // strings exist only in this value and are not kept.
  bool Issue(const std::string& client_id, const std::string& username,
             const std::string& scope, const std::string& flow_type,
             const std::string& state, const std::string& ip, Json::Value& out);
};

// "oauth_log": the activity log.
class OAUTHDBLog : public OAUTHDBBasic {
 public:
  explicit OAUTHDBLog(const std::string& table);

  // Stores an entry with that message and the current time (seconds since
  // the epoch), then drops the oldest entries (smallest timestamp, then
  // smallest id) beyond log_max, in one transaction.
  bool Add(const std::string& msg);
  // Removes every entry.
  bool Del();
  // The entries whose msg contains `condition` as a plain, case-sensitive
  // substring (every character, `%`, `_`, quotes and `\` included, matches
  // itself; empty: every entry), in
  // the order and page of `option`, which must be one of:
  //   ""                                            id order, no page
  //   "order by timestamp desc"                     newest first, ties newest id first
  //   "order by timestamp desc limit N"             ... at most N entries
  //   "order by timestamp desc limit N offset M"    ... after skipping M
  // with single blanks as shown, N and M decimal 64-bit integers (digits with
  // an optional leading '-', nothing else; a negative limit means no limit, a
  // negative offset skips nothing). Any other text, case or spacing fails
  // with kErrBadOption and reads nothing.
  bool Get(const std::string& condition, const std::string& option, Json::Value* out);
};

}  // namespace KOVAOAUTHSERVER
