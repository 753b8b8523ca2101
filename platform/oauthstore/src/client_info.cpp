/*
 * Manages the rows of oauth_clientInfo: reads them as JSON records, adds clients with generated
 * ids and secrets, switches them on and off, and deletes them together with their dependent rows.
 * Each operation checks that the object was built for this table and hands its status to Finish,
 * which supplies the bool result. Lookups by client_id go through a cache kept on the connection
 * and valid for one data stamp, while the other reads query the table each time. Changes that
 * touch several tables run in one transaction.
 */
#include <string_view>

#include "client_policy_rows.h"
#include "db.h"
#include "openid_rows.h"
#include "redirect_uri.h"
#include "oauth_db.h"
#include "support.h"
#include "token_rows.h"

namespace KOVAOAUTHSERVER {
namespace {

using store::Connection;
using store::Error;
using store::Fail;
using store::Statement;
using store::Status;

constexpr std::string_view kTable = "oauth_clientInfo";

// The three selects share one column list, and kClientColumns names the same columns in the same
// order. A column added or moved in one place has to change in all four, or values end up under
// the wrong JSON keys.
constexpr std::string_view kSelectAll =
    "SELECT enable, client_id, client_secret, redirect_uri, scope, display_name, id "
    "FROM oauth_clientInfo ORDER BY id";
constexpr std::string_view kSelectById =
    "SELECT enable, client_id, client_secret, redirect_uri, scope, display_name, id "
    "FROM oauth_clientInfo WHERE id = ?1";
constexpr std::string_view kSelectByClientId =
    "SELECT enable, client_id, client_secret, redirect_uri, scope, display_name, id "
    "FROM oauth_clientInfo WHERE client_id = ?1";

// The columns of kSelect..., in their order.
constexpr store::RecordColumn kClientColumns[] = {
    {"enable", true},        {"client_id", false},    {"client_secret", false},
    {"redirect_uri", false}, {"scope", false},        {"display_name", false},
    {"id", true},
};

// Built on the first call and shared from then on; the language makes the initialization of a
// local static safe between threads.
const store::RecordShape& ClientShape() {
  static const store::RecordShape shape(kClientColumns);
  return shape;
}

// At most this many client_ids are remembered per connection; past it the
// cache starts afresh. Bounds the memory of a connection that is asked for
// many distinct (or unknown) client_ids.
constexpr size_t kClientCacheEntries = 4096;

// The rows of kSelectByClientId for `client_id` (none or one, client_id being
// unique), appended to `*out`: served from the connection's cache while its
// stamp shows that nothing changed since they were read, otherwise read and
// remembered.
Status LookupByClientId(const std::string& client_id, Json::Value* out) {
  // Both checks come before any store access. A null JSON value is accepted and becomes a list
  // further down, after the read has succeeded, so a failed lookup leaves it null.
  if (out == nullptr) return Fail(kErrDatabase, "no output value given");
  if (!out->isArray() && !out->isNull()) return Fail(kErrDatabase, "output value is not a list");
  Connection* c = nullptr;
  Status s = store::ReadConnection(&c);
  store::DataStamp now;
  if (s.ok()) s = c->Stamp(&now);
  if (!s.ok()) return s;
  store::ClientCache& cache = c->client_cache();
  // The stamp is taken before the rows are read. If the data changes between the two, the cache
  // holds newer rows under an older stamp, and the next lookup merely discards them; the reverse
  // order could keep old rows under a new stamp.
  if (!(cache.stamp == now)) {
    cache.records.clear();
    cache.stamp = now;
  }
  auto it = cache.records.find(client_id);
  // An unknown client_id is remembered too, as an empty list, so repeated requests for it do not
  // query the table again. A failed read is not remembered.
  if (it == cache.records.end()) {
    Json::Value rows(Json::arrayValue);
    s = store::ReadRecords(kSelectByClientId, ClientShape(), &rows, client_id);
    if (!s.ok()) return s;
    // Clearing invalidates every iterator, including it, which is why it is set again from
    // emplace. The limit is tested before the insertion, so the map never exceeds
    // kClientCacheEntries.
    if (cache.records.size() >= kClientCacheEntries) cache.records.clear();
    it = cache.records.emplace(client_id, std::move(rows)).first;
  }
  if (out->isNull()) *out = Json::Value(Json::arrayValue);
  for (const Json::Value& row : it->second) out->append(row);
  return {};
}

// Shared by Enable and Disable. An id without a row is an error here, whereas Del accepts it.
// Disabling drops the client's consents in the same transaction as the flag, and enabling leaves
// consents alone.
Status SetEnable(int64_t id, int64_t value) {
  return store::InTransaction([&](Connection& c) -> Status {
    Statement find;
    bool row = false;
    Status s = store::QueryRow(c, "SELECT client_id FROM oauth_clientInfo WHERE id = ?1", &find,
                               &row, id);
    if (!s.ok()) return s;
    if (!row) return Error(kErrNoSuchClient);
    const std::string client_id = find.Text(0);
    // The text was copied out above; assigning an empty Statement lets go of the finished select
    // before the writes that follow.
    find = Statement();
    // A disabled client starts again from asking, when it is enabled again.
    if (value == 0) s = store::ForgetClientConsents(c, client_id);
    if (!s.ok()) return s;
    return store::Run(c, "UPDATE oauth_clientInfo SET enable = ?2 WHERE id = ?1", id,
                      std::to_string(value));
  });
}

}  // namespace

OAUTHDBClientInfo::OAUTHDBClientInfo(const std::string& table) : OAUTHDBBasic(table) {}

// Returns 0 both when the lookup fails and when no client matches, so a caller that must tell
// these apart has to look at the status left by Get.
unsigned long OAUTHDBClientInfo::GetIndex(const std::string& client_id) {
  Json::Value rows(Json::arrayValue);
  if (!Get(client_id, &rows)) return 0;
  if (rows.empty()) return 0;
  return static_cast<unsigned long>(rows[0]["id"].asInt64());
}

bool OAUTHDBClientInfo::Get(Json::Value* out) {
  if (table() != kTable) return Finish(kErrWrongTable, store::ErrorText(kErrWrongTable));
  Status s = store::ReadRecords(kSelectAll, ClientShape(), out);
  return Finish(s.code, std::move(s.message));
}

bool OAUTHDBClientInfo::Get(int64_t id, Json::Value* out) {
  if (table() != kTable) return Finish(kErrWrongTable, store::ErrorText(kErrWrongTable));
  Status s = store::ReadRecords(kSelectById, ClientShape(), out, id);
  return Finish(s.code, std::move(s.message));
}

bool OAUTHDBClientInfo::Get(const std::string& client_id, Json::Value* out) {
  if (table() != kTable) return Finish(kErrWrongTable, store::ErrorText(kErrWrongTable));
  Status s = LookupByClientId(client_id, out);
  return Finish(s.code, std::move(s.message));
}

bool OAUTHDBClientInfo::Add(const std::string& redirect_uri, const std::string& scope,
                            const std::string& display_name, Json::Value& out) {
  // The lambda lets each check leave early with its own status while Finish is called in one
  // place. Validation and key generation come before the transaction, so bad input never takes a
  // turn in the queue.
  Status s = [&]() -> Status {
    if (table() != kTable) return Error(kErrWrongTable);
    if (display_name.empty()) return Error(kErrBadDisplayName);
    if (!store::ValidRedirectUri(redirect_uri)) return Error(kErrBadRedirectUri);
    store::StoreSettings settings;
    if (Status read = store::ReadSettings(&settings); !read.ok()) return read;
    std::string client_id;
    std::string client_secret;
    Status st = store::RandomHex(16, &client_id);
    if (st.ok()) st = store::RandomHex(32, &client_secret);
    if (!st.ok()) return st;

    int64_t id = 0;
    st = store::InTransactionQueued("oauth_clientInfo", [&](Connection& c) -> Status {
      // Counting and inserting share one transaction, so the limit is judged on the state the row
      // is added to. With client_info_max 100, a table of 99 clients accepts one more and a table
      // of 100 refuses.
      int64_t clients = 0;
      Status t = store::Count(c, "SELECT count(*) FROM oauth_clientInfo", &clients);
      if (!t.ok()) return t;
      if (clients >= settings.client_info_max) return Error(kErrClientLimit);
      Statement insert;
      bool row = false;
      t = store::QueryRow(c,
                          "INSERT INTO oauth_clientInfo(enable, client_id, client_secret, "
                          "redirect_uri, scope, display_name) VALUES ('1', ?1, ?2, ?3, ?4, ?5) "
                          "RETURNING id",
                          &insert, &row, client_id, client_secret, redirect_uri, scope,
                          display_name);
      if (t.ok() && row) id = insert.Int(0);
      return t;
    });
    if (!st.ok()) return st;

    // Assembled from the values just inserted instead of reading the row back. It replaces out
    // with a single object, unlike the Get calls, which deliver lists, and out stays unchanged on
    // failure.
    Json::Value record(Json::objectValue);
    record["id"] = Json::Value(static_cast<Json::Int64>(id));
    record["client_id"] = client_id;
    record["client_secret"] = client_secret;
    record["enable"] = Json::Value(static_cast<Json::Int64>(1));
    record["redirect_uri"] = redirect_uri;
    record["scope"] = scope;
    record["display_name"] = display_name;
    out = std::move(record);
    return {};
  }();
  return Finish(s.code, std::move(s.message));
}

bool OAUTHDBClientInfo::Enable(int64_t id) {
  Status s = table() != kTable ? Error(kErrWrongTable) : SetEnable(id, 1);
  return Finish(s.code, std::move(s.message));
}

bool OAUTHDBClientInfo::Disable(int64_t id) {
  Status s = table() != kTable ? Error(kErrWrongTable) : SetEnable(id, 0);
  return Finish(s.code, std::move(s.message));
}

// The client row goes last because the dependent rows are found by its client_id, which is read
// from that row first. Tokens, grant codes and the client's other objects are removed in the same
// transaction.
bool OAUTHDBClientInfo::Del(int64_t id) {
  if (table() != kTable) return Finish(kErrWrongTable, store::ErrorText(kErrWrongTable));
  Status s = store::InTransaction([id](Connection& c) {
    Statement find;
    bool row = false;
    Status st = store::QueryRow(c, "SELECT client_id FROM oauth_clientInfo WHERE id = ?1", &find,
                                &row, id);
    if (!st.ok() || !row) return st;  // no such client: nothing to remove
    const std::string client_id = find.Text(0);
    find = Statement();
    st = store::EndClientTokens(c, client_id);
    if (st.ok()) st = store::Run(c, "DELETE FROM oauth_grantCode WHERE client_id = ?1", client_id);
    if (!st.ok()) return st;
    st = store::DeleteClientObjects(c, client_id);
    if (!st.ok()) return st;
    return store::Run(c, "DELETE FROM oauth_clientInfo WHERE id = ?1", id);
  });
  return Finish(s.code, std::move(s.message));
}

}  // namespace KOVAOAUTHSERVER
