#include <limits>
#include <string_view>

#include "base/decimal.h"
#include "db.h"
#include "oauth_db.h"
#include "support.h"

namespace KOVAOAUTHSERVER {
namespace {

using store::Connection;
using store::Error;
using store::Status;

constexpr std::string_view kTable = "oauth_log";

// The page a log option text asks for.
struct Page {
  bool ordered = false;  // newest first
  int64_t limit = -1;    // negative: no limit
  int64_t offset = 0;
};

// A decimal int64: an optional '-', then digits only, within range.
bool ParseInt(std::string_view text, int64_t* value) {
  return keywarden::base::ParseDecimal(text, std::numeric_limits<int64_t>::min(),
                                       std::numeric_limits<int64_t>::max(), value);
}

bool Consume(std::string_view* text, std::string_view prefix) {
  if (text->substr(0, prefix.size()) != prefix) return false;
  text->remove_prefix(prefix.size());
  return true;
}

// Accepts exactly "", "order by timestamp desc", and that followed by
// " limit N" or " limit N offset M".
bool ParseOption(std::string_view option, Page* page) {
  *page = Page();
  if (option.empty()) return true;
  if (!Consume(&option, "order by timestamp desc")) return false;
  page->ordered = true;
  if (option.empty()) return true;
  if (!Consume(&option, " limit ")) return false;
  size_t blank = option.find(' ');
  if (!ParseInt(option.substr(0, blank), &page->limit)) return false;
  if (blank == std::string_view::npos) return true;
  option.remove_prefix(blank);
  if (!Consume(&option, " offset ")) return false;
  return ParseInt(option, &page->offset);
}

// The columns of the log selects, in their order.
constexpr store::RecordColumn kLogColumns[] = {{"timestamp", true}, {"msg", false}, {"id", true}};

const store::RecordShape& LogShape() {
  static const store::RecordShape shape(kLogColumns);
  return shape;
}

// The condition is compared as bytes. On SQLite, instr() on text steps over
// whole UTF-8 characters and so misses a match that starts inside an invalid
// sequence, hence the casts to blobs; PostgreSQL's texts are valid in the
// database's encoding, where strpos() finds exactly the byte matches.
Status ReadLog(const std::string& condition, const Page& page, Json::Value* out) {
  Connection* c = nullptr;
  Status s = store::ThreadConnection(&c);
  if (!s.ok()) return s;
  const bool sqlite = c->engine() == store::Engine::kSqlite;
  if (!page.ordered) {
    return store::ReadRecords(
        sqlite ? "SELECT timestamp, msg, id FROM oauth_log "
                 "WHERE ?1 = '' OR instr(CAST(msg AS BLOB), CAST(?1 AS BLOB)) > 0 "
                 "ORDER BY id"
               : "SELECT timestamp, msg, id FROM oauth_log "
                 "WHERE ?1 = '' OR strpos(msg, ?1) > 0 ORDER BY id",
        LogShape(), out, condition);
  }
  // No limit is the largest one, which both engines take.
  return store::ReadRecords(
      sqlite ? "SELECT timestamp, msg, id FROM oauth_log "
               "WHERE ?1 = '' OR instr(CAST(msg AS BLOB), CAST(?1 AS BLOB)) > 0 "
               "ORDER BY timestamp DESC, id DESC LIMIT ?2 OFFSET ?3"
             : "SELECT timestamp, msg, id FROM oauth_log "
               "WHERE ?1 = '' OR strpos(msg, ?1) > 0 "
               "ORDER BY timestamp DESC, id DESC LIMIT ?2 OFFSET ?3",
      LogShape(), out, condition,
      page.limit < 0 ? std::numeric_limits<int64_t>::max() : page.limit,
      page.offset < 0 ? int64_t{0} : page.offset);
}

}  // namespace

namespace store {

Status AppendLog(Connection& c, std::string_view msg, int64_t log_max) {
  Status st = Run(c, "INSERT INTO oauth_log(timestamp, msg) VALUES (?1, ?2)", Now(), msg);
  int64_t entries = 0;
  if (st.ok()) st = Count(c, "SELECT count(*) FROM oauth_log", &entries);
  const int64_t excess = entries - log_max;
  if (st.ok() && excess > 0) {
    st = Run(c,
             "DELETE FROM oauth_log WHERE id IN "
             "(SELECT id FROM oauth_log ORDER BY timestamp, id LIMIT ?1)",
             excess);
  }
  return st;
}

}  // namespace store

OAUTHDBLog::OAUTHDBLog(const std::string& table) : OAUTHDBBasic(table) {}

bool OAUTHDBLog::Add(const std::string& msg) {
  if (table() != kTable) return Finish(kErrWrongTable, store::ErrorText(kErrWrongTable));
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) {
    return Finish(read.code, std::move(read.message));
  }
  Status s = store::InTransactionQueued(
      "oauth_log", [&](Connection& c) { return store::AppendLog(c, msg, settings.log_max); });
  return Finish(s.code, std::move(s.message));
}

bool OAUTHDBLog::Del() {
  if (table() != kTable) return Finish(kErrWrongTable, store::ErrorText(kErrWrongTable));
  Status s = store::InTransaction([](Connection& c) { return store::Run(c, "DELETE FROM oauth_log"); });
  return Finish(s.code, std::move(s.message));
}

bool OAUTHDBLog::Get(const std::string& condition, const std::string& option, Json::Value* out) {
  Status s = [&]() -> Status {
    if (table() != kTable) return Error(kErrWrongTable);
    Page page;
    if (!ParseOption(option, &page)) return Error(kErrBadOption);
    return ReadLog(condition, page, out);
  }();
  return Finish(s.code, std::move(s.message));
}

}  // namespace KOVAOAUTHSERVER
