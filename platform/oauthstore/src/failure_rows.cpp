/*
 * Reads and writes one failure state per key, in either of two tables that keep the same three
 * values. SqlOf picks the statement pair and both functions bind the subject as its key. Nothing
 * is counted here: a caller reads the state, works out the next one and writes it back, so an
 * exact count needs both calls in one transaction.
 */
#include "failure_rows.h"

namespace KOVAOAUTHSERVER::store {
namespace {

// One table's statements; the two tables differ only in their key column.
struct FailureSql {
  const char* select;
  const char* upsert;
};

// The select's column order is the field order that ReadFailure fills by position, and ?1 to ?4
// follow the order of WriteFailure's arguments.
constexpr FailureSql kSignInSql = {
    "SELECT failures, first_time, blocked_until FROM oauth_signin_failure WHERE subject = ?1",
    "INSERT INTO oauth_signin_failure(subject, failures, first_time, blocked_until) "
    "VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(subject) DO UPDATE SET failures = excluded.failures, "
    "first_time = excluded.first_time, blocked_until = excluded.blocked_until"};

constexpr FailureSql kClientSql = {
    "SELECT failures, first_time, blocked_until FROM oauth_client_failure WHERE address = ?1",
    "INSERT INTO oauth_client_failure(address, failures, first_time, blocked_until) "
    "VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(address) DO UPDATE SET failures = excluded.failures, "
    "first_time = excluded.first_time, blocked_until = excluded.blocked_until"};

const FailureSql& SqlOf(FailureTable table) {
  return table == FailureTable::kSignIn ? kSignInSql : kClientSql;
}

}  // namespace

std::string AddressSubject(std::string_view address) { return "address " + std::string(address); }

Status ReadFailure(Connection& c, FailureTable table, std::string_view subject,
                   FailureState* state) {
  Statement find;
  bool row = false;
  Status s = QueryRow(c, SqlOf(table).select, &find, &row, subject);
  *state = row && s.ok() ? FailureState{find.Int(0), find.Int(1), find.Int(2)} : FailureState{};
  return s;
}

// Overwrites all three values and adds nothing to the old ones, so the caller passes the whole new
// state.
Status WriteFailure(Connection& c, FailureTable table, std::string_view subject,
                    const FailureState& state) {
  return Run(c, SqlOf(table).upsert, subject, state.failures, state.first_time,
             state.blocked_until);
}

}  // namespace KOVAOAUTHSERVER::store
