/*
 * Carries the engine-independent half of the store's connections: it picks the database, keeps a
 * connection per thread, lends out its cached statements and groups a request's reads under one
 * snapshot. A read goes through ReadConnection, which opens the thread's connection if necessary
 * and lets BeginRead open or renew the snapshot. A write passes BeforeWrite, which ends that
 * snapshot and changes the stamp that cached data is checked against. Settings and the retry
 * counter are shared by the process through atomics; the connection, the request flag and injected
 * collisions belong to the thread.
 */
#include "db.h"

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <sys/stat.h>

#include "base/steady_ms.h"
#include "base/strict_json.h"
#include "keywarden/paths.h"

namespace KOVAOAUTHSERVER::store {
namespace {

using keywarden::base::SteadyMs;

std::atomic<int> g_busy_timeout_ms{5000};
std::atomic<uint64_t> g_write_retries{0};
std::atomic<int64_t> g_read_snapshot_ms{kReadSnapshotMs};

thread_local std::unique_ptr<Connection> t_connection;
thread_local int t_injected_collisions = 0;
thread_local std::function<void()> t_between_attempts;
thread_local bool t_run_between = false;
thread_local bool t_in_request = false;

// The pause between a request's snapshot that ended for its age and the next.
constexpr int kRenewPauseUs = 500;

}  // namespace

std::string ErrorText(int code) {
  switch (code) {
    case kErrNone: return "";
    case kErrOpen: return "database cannot be opened";
    case kErrBusy: return "database is busy";
    case kErrDatabase: return "database error";
    case kErrWrongTable: return "wrong table for this object";
    case kErrBadOption: return "unsupported option text";
    case kErrNoSuchClient: return "no such client";
    case kErrNoSuchToken: return "no such token";
    case kErrBadDisplayName: return "display name is empty";
    case kErrBadRedirectUri:
      return "redirect URI must be an https URI (http only to a loopback host) that a browser "
             "reads as written, without userinfo, wildcard or fragment";
    case kErrClientLimit: return "too many clients";
    case kErrTokenLimit: return "too many tokens";
    case kErrClientShare: return "the client holds its share of the tokens";
    case kErrClientRate: return "the client issues tokens too fast";
    case kErrClientUnusable: return "client unknown or disabled";
    case kErrRandom: return "random source failed";
    case kErrScopeNotAllowed: return "scope outside the allowed scope";
    case kErrClientAuthFailed: return "client authentication failed";
    case kErrGrantInvalid: return "refresh token invalid";
    case kErrGrantReplayed: return "refresh token reused; its token line is revoked";
    case kErrSettings: return "settings unavailable";
    case kErrGrantCodeUnknown: return "grant code invalid";
    case kErrGrantCodeReplayed: return "grant code reused; its tokens are revoked";
    case kErrGrantCodeMismatch: return "grant code does not fit the request";
    case kErrGrantCodeLimit: return "too many grant codes";
    case kErrSessionUnknown: return "sign-in session unknown or expired";
    case kErrDeviceCodeLimit: return "too many device codes";
    case kErrDeviceCodeUnknown: return "device code unknown, decided or expired";
    case kErrPolicyGrant: return "unknown grant type";
    case kErrPolicyPublicGrant: return "a public client cannot use client_credentials";
    case kErrPolicyPublicRole: return "a public client cannot be a resource server";
    case kErrPolicyTooManyUris: return "too many redirect URIs";
    case kErrPolicyBadGrace: return "grace period must be 0 to 2592000 seconds";
    case kErrPolicyPublicSecret: return "a public client has no secret";
    case kErrTokenUnknown: return "token unknown";
    case kErrTokenExpired: return "token expired";
    case kErrTokenRevoked: return "token revoked";
    case kErrClientDisabled: return "client disabled";
    default: return "store error";
  }
}

std::string SqlForMessage(std::string_view sql) {
  if (sql.size() <= kSqlInMessage) return std::string(sql);
  // Three characters are given up for the dots, so a text of 121 characters becomes its first 117
  // and "...", 120 in all, while one of exactly 120 stays whole.
  std::string shown(sql.substr(0, kSqlInMessage - 3));
  shown += "...";
  return shown;
}

uint64_t WriteRetries() { return g_write_retries.load(); }
void CountWriteRetry() { g_write_retries.fetch_add(1); }

// With a count of 2, the next two bodies that succeed are each turned into a collision; `between`
// runs after both and is dropped after the second, once RunBetweenAttempts finds the count at 0.
void InjectCollisions(int count, std::function<void()> between) {
  t_injected_collisions = count;
  t_between_attempts = count > 0 ? std::move(between) : std::function<void()>();
  t_run_between = false;
}

bool TakeInjectedCollision() {
  if (t_injected_collisions <= 0) return false;
  --t_injected_collisions;
  t_run_between = true;
  return true;
}

Status InjectedCollision() {
  Status s = Fail(kErrBusy, ErrorText(kErrBusy) + " (injected collision)");
  // The retry loop looks at this flag and not at the code: a plain kErrBusy would be returned to
  // the caller at once.
  s.retry = true;
  return s;
}

void RunBetweenAttempts() {
  if (!t_run_between) return;
  t_run_between = false;
  if (t_between_attempts) t_between_attempts();
  if (t_injected_collisions <= 0) t_between_attempts = nullptr;
}

void BackOff(int attempt) {
  // 100 us times the attempt's square, and up to as much again, from a
  // per-thread sequence seeded by the thread's address.
  thread_local uint64_t state = reinterpret_cast<uintptr_t>(&state) | 1;
  // These shifts and XORs would stay at zero forever from a zero state, hence the `| 1` in the
  // seed.
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  const uint64_t base = 100u * static_cast<uint64_t>(attempt) * static_cast<uint64_t>(attempt);
  // Attempt 2 has a base of 400 us and asks for 400 to 800 us; attempt 12 has 14400 us and asks
  // for 14.4 to 28.8 ms.
  std::this_thread::sleep_for(std::chrono::microseconds(base + state % (base + 1)));
}

// ---- Statement

void Statement::Release() noexcept {
  // The cursor is reset while the entry is still marked busy, and each pointer is nulled, so a
  // moved-from or already released Statement does nothing here.
  if (cursor_ != nullptr) {
    cursor_->Reset();
    cursor_ = nullptr;
  }
  if (in_use_ != nullptr) {
    *in_use_ = false;
    in_use_ = nullptr;
  }
  if (borrowed_ != nullptr) {
    --*borrowed_;
    borrowed_ = nullptr;
  }
}

Status Statement::Run() {
  bool row = true;
  Status s;
  while (s.ok() && row) s = Step(&row);
  return s;
}

// ---- Connection

Status Connection::Prepare(std::string_view sql, Statement* out) {
  // The Statement keeps a pointer to this entry's flag. That holds while other SQL is added,
  // because an unordered_map leaves its elements in place when it rehashes.
  Cached& entry = cache_[sql];
  if (!entry.cursor) {
    Status s = NewCursor(sql, &entry.cursor);
    if (!s.ok()) {
      cache_.erase(sql);
      return s;
    }
  }
  // `*out` is released only by the assignment below, so preparing the same SQL into the Statement
  // that still holds it fails here.
  if (entry.in_use) return Fail(kErrDatabase, "statement already in use: " + std::string(sql));
  entry.in_use = true;
  ++borrowed_;
  *out = Statement(entry.cursor.get(), &entry.in_use, &borrowed_);
  return {};
}

Status Connection::BeginRead() {
  if (!t_in_request) return {};
  // With a limit of 20 ms, a snapshot aged 19 ms is reused and one aged 20 ms is ended, unless a
  // Statement is held.
  const int64_t now = SteadyMs();
  // A statement still held may be stepping in the snapshot: keep it.
  if (read_open_ && (borrowed_ > 0 || now - read_began_ms_ < g_read_snapshot_ms.load())) {
    return {};
  }
  if (read_open_) {
    EndRead();
    // A SQLite checkpoint that waits for this snapshot's end polls for it;
    // without a pause the next snapshot would take the same read slot again
    // at once.
    if (engine() == Engine::kSqlite) {
      std::this_thread::sleep_for(std::chrono::microseconds(kRenewPauseUs));
    }
  }
  Status s = Run(*this, ReadBegin());
  read_open_ = s.ok();
  read_began_ms_ = now;
  stamp_known_ = false;
  // A failed BEGIN leaves every statement its own read transaction, as
  // outside a request: still correct, only dearer.
  return {};
}

void Connection::EndRead() {
  if (!read_open_) return;
  read_open_ = false;
  stamp_known_ = false;
  // A read transaction has nothing to keep; should COMMIT fail, ROLLBACK
  // still ends it (and does nothing when the transaction already ended).
  if (!Run(*this, "COMMIT").ok()) Rollback();
}

void Connection::BeforeWrite() {
  EndRead();
  // Counted before the outcome is known, so a write that rolls back also makes older stamps
  // unequal, at the price of a fresh read. A queued write passes here twice and adds 2, which does
  // no harm as stamps are compared only for equality.
  ++writes_;
}

Status Connection::Stamp(DataStamp* out) {
  if (!(read_open_ && stamp_known_)) {
    int64_t version = 0;
    Status s = DataVersion(&version);
    if (!s.ok()) return s;
    stamp_.data_version = version;
    stamp_known_ = read_open_;
  }
  stamp_.writes = writes_;
  *out = stamp_;
  return {};
}

Status Count(Connection& c, std::string_view sql, int64_t* value) {
  *value = 0;
  Statement stmt;
  bool row = false;
  Status s = QueryRow(c, sql, &stmt, &row);
  if (s.ok() && row) *value = stmt.Int(0);
  return s;
}

// ---- Which database

Status ReadDatabaseChoice(DatabaseChoice* out) {
  *out = DatabaseChoice();
  out->sqlite_path = keywarden::kDatabasePath;
  struct stat st {};
  // lstat looks at the name itself, so a dangling symbolic link does not count as a missing file
  // and does not silently select SQLite.
  if (::lstat(keywarden::kDatabaseConfigPath, &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(kErrOpen, ErrorText(kErrOpen) + ": cannot read " +
                              keywarden::kDatabaseConfigPath);
  }
  Json::Value root;
  std::string error;
  // isObject comes before the lookups because JsonCpp's operator[] with a key does not accept an
  // array or a scalar.
  if (!keywarden::base::ReadStrictJsonFile(keywarden::kDatabaseConfigPath, &root, &error) ||
      !root.isObject() || root["engine"] != "postgresql" || !root["conninfo"].isString() ||
      root["conninfo"].asString().empty()) {
    return Fail(kErrOpen, ErrorText(kErrOpen) + ": " + keywarden::kDatabaseConfigPath +
                              " does not name a PostgreSQL database");
  }
  out->engine = Engine::kPostgres;
  out->conninfo = root["conninfo"].asString();
  if (::lstat(keywarden::kDatabasePassfilePath, &st) == 0) {
    out->passfile = keywarden::kDatabasePassfilePath;
  }
  return {};
}

Status OpenChoice(const DatabaseChoice& choice, bool create, std::unique_ptr<Connection>* out) {
  if (choice.engine == Engine::kPostgres) return OpenPostgres(choice, out);
  return OpenSqlite(choice.sqlite_path, create, out);
}

// ---- The thread's connection

Status ThreadConnection(Connection** out) {
  if (t_connection && t_connection->lost()) t_connection.reset();
  if (!t_connection) {
    DatabaseChoice choice;
    Status s = ReadDatabaseChoice(&choice);
    if (s.ok()) s = OpenChoice(choice, true, &t_connection);
    if (!s.ok()) {
      // The slot must be empty after a failure, because an empty slot is what makes the next call
      // try again.
      t_connection.reset();
      return s;
    }
  }
  *out = t_connection.get();
  return {};
}

// BeginRead returns success even when its BEGIN fails, so an error from here means that no
// connection could be had.
Status ReadConnection(Connection** out) {
  Status s = ThreadConnection(out);
  if (s.ok()) s = (*out)->BeginRead();
  return s;
}

// Opens nothing yet: the snapshot starts with the first ReadConnection, so a request that never
// reads costs no transaction.
void BeginRequest() { t_in_request = true; }

void EndRequest() {
  t_in_request = false;
  if (t_connection) t_connection->EndRead();
}

// No Statement may still be held here: its release would write to the destroyed cache entry and
// count.
void CloseThread() { t_connection.reset(); }

void SetReadSnapshotMs(int64_t ms) { g_read_snapshot_ms.store(ms); }

void SetBusyTimeoutMs(int ms) { g_busy_timeout_ms.store(ms); }
int BusyTimeoutMs() { return g_busy_timeout_ms.load(); }

}  // namespace KOVAOAUTHSERVER::store
