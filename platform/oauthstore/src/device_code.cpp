// Device codes: the device's request, the user's entry and decision, the
// device's polls (the state machine of oauthstore/device.h).
#include <algorithm>
#include <cassert>

#include "base/random.h"
#include "base/sha256.h"
#include "db.h"
#include "failure_rows.h"
#include "oauthstore/clock.h"
#include "oauthstore/device.h"
#include "oauthstore/scope.h"
#include "oauthstore/signin.h"
#include "support.h"
#include "token_rows.h"

namespace KOVAOAUTHSERVER {
namespace {

using store::Connection;
using store::Error;
using store::Statement;
using store::Status;
using store::ToServer;

constexpr char kFlowType[] = "device_code";
constexpr char kPending[] = "pending";
constexpr char kApproved[] = "approved";
constexpr char kDenied[] = "denied";
constexpr char kRedeemed[] = "redeemed";

// Fresh user codes tried against the live ones before giving up: with 20^8
// codes and at most device_code_max live, a second try is already rare.
constexpr int kUserCodeTries = 8;

// The failed entries of one address count on its AddressSubject, where the
// sign-in throttle counts the address's failed sign-ins, so that either
// refuses both. A wrong code counts as one account's wrong password does
// (kPairPolicy): nobody who holds a real code mistypes it twenty times.
constexpr FailurePolicy kUserCodePolicy = kPairPolicy;

// A user code of kUserCodeLength letters, each uniform over the alphabet:
// bytes of 240 and above are drawn again (240 is 12 times 20).
Status RandomUserCode(std::string* out) {
  out->clear();
  while (out->size() < kUserCodeLength) {
    unsigned char bytes[16];
    if (!keywarden::base::RandomBytes(bytes, sizeof bytes)) return Error(kErrRandom);
    for (unsigned char b : bytes) {
      if (b < 240 && out->size() < kUserCodeLength) {
        out->push_back(kUserCodeAlphabet[b % kUserCodeAlphabet.size()]);
      }
    }
  }
  return {};
}

// Expired codes are kept one lifetime past their expiry (see the header).
Status PurgeCodes(Connection& c, int64_t now, int64_t lifetime) {
  return store::Run(c,
                    "DELETE FROM oauth_device_code WHERE digest IN (SELECT digest FROM "
                    "oauth_device_code WHERE expired_time <= ?1 LIMIT ?2)",
                    now - lifetime, store::kPurgePerIssue);
}

// The pending, live code with this user code digest and its enabled client.
Status FindPending(Connection& c, std::string_view user_digest, int64_t now, DeviceCodeRequest* out,
                   bool* found) {
  Statement find;
  Status s =
      store::QueryRow(c,
                      "SELECT d.client_id, c.display_name, d.scope FROM oauth_device_code d "
                      "JOIN oauth_clientInfo c ON c.client_id = d.client_id "
                      "WHERE d.user_code = ?1 AND d.status = 'pending' AND d.expired_time > ?2 "
                      "AND c.enable = '1'",
                      &find, found, user_digest, now);
  if (s.ok() && *found) {
    out->client_id = find.Text(0);
    out->display_name = find.Text(1);
    out->scope = find.Text(2);
  }
  return s;
}

// True when the scope holds the word openid.
bool HasOpenId(std::string_view scope) {
  return ScopeWithin("openid", scope).has_value();
}

// What a user code entry decided.
struct Entry {
  bool found = false;
  DeviceCodeRequest request;
  int64_t seconds_left = 0;
};

}  // namespace

std::string NormalUserCode(std::string_view typed) {
  std::string code;
  for (char ch : typed) {
    if (ch == '-' || ch == ' ' || ch == '\t') continue;
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (kUserCodeAlphabet.find(ch) == std::string_view::npos || code.size() == kUserCodeLength) {
      return {};
    }
    code.push_back(ch);
  }
  return code.size() == kUserCodeLength ? code : std::string();
}

std::string ShownUserCode(std::string_view normal) {
  return std::string(normal.substr(0, 4)) + "-" + std::string(normal.substr(4));
}

ServerStatus StartDeviceAuthorization(std::string_view client_id, std::string_view scope,
                                      DeviceAuthorization* out) {
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) return ToServer(read);
  std::string device_code;
  Status s = store::RandomHex(32, &device_code);
  if (!s.ok()) return ToServer(s);
  const std::string digest = keywarden::base::Sha256Hex(device_code);
  struct Started {
    std::string user_code;
    int64_t expires_in = 0;
    int64_t retry_after = 0;  // kErrClientShare: when the client's oldest code ends
  };
  using Result = store::Outcome<Started>;
  // Queued with the other writers of the table: the live count precedes the
  // insert.
  Result started = store::InTransactionQueued("oauth_device_code", [&](Connection& c) -> Result {
    std::string granted;
    {
      Statement client;
      bool row = false;
      Status t =
          store::QueryRow(c, "SELECT enable, scope FROM oauth_clientInfo WHERE client_id = ?1",
                          &client, &row, client_id);
      if (!t.ok()) return {t};
      if (!row || client.Int(0) != 1) return {Error(kErrClientUnusable)};
      std::optional<std::string> within =
          ScopeWithin(scope.empty() ? client.Text(1) : std::string(scope), client.Text(1));
      if (!within) return {Error(kErrScopeNotAllowed)};
      granted = *within;
    }
    const int64_t now = Now();
    Status t = PurgeCodes(c, now, settings.device_code_expired);
    int64_t live = 0;
    if (t.ok()) {
      Statement count;
      bool row = false;
      t = store::QueryRow(c, "SELECT count(*) FROM oauth_device_code WHERE expired_time > ?1",
                          &count, &row, now);
      if (t.ok() && row) live = count.Int(0);
    }
    if (!t.ok()) return {t};
    if (live >= settings.device_code_max) return {Error(kErrDeviceCodeLimit)};
    // The client's fair share of the live codes, as of the live tokens.
    const int64_t share = std::max<int64_t>(
        1, settings.device_code_max / 100 * settings.token_client_share +
               settings.device_code_max % 100 * settings.token_client_share / 100);
    {
      Statement mine;
      bool row = false;
      t = store::QueryRow(c,
                          "SELECT count(*), min(expired_time) FROM oauth_device_code "
                          "WHERE client_id = ?1 AND expired_time > ?2",
                          &mine, &row, client_id, now);
      if (!t.ok()) return {t};
      if (row && mine.Int(0) >= share) {
        Started refused;
        refused.retry_after = std::max<int64_t>(1, mine.Int(1) - now);
        return {Error(kErrClientShare), std::move(refused)};
      }
    }
    // A user code is never that of another row, live or kept: an entry must
    // find one code only.
    std::string user_code;
    for (int attempt = 0; attempt < kUserCodeTries && user_code.empty(); ++attempt) {
      t = RandomUserCode(&user_code);
      if (!t.ok()) return {t};
      int64_t taken = 0;
      Statement find;
      bool row = false;
      t = store::QueryRow(c, "SELECT count(*) FROM oauth_device_code WHERE user_code = ?1", &find,
                          &row, keywarden::base::Sha256Hex(user_code));
      if (!t.ok()) return {t};
      if (row) taken = find.Int(0);
      if (taken != 0) user_code.clear();
    }
    if (user_code.empty()) return {Error(kErrDeviceCodeLimit)};
    const int64_t expired_time = store::ExpiryFrom(now, settings.device_code_expired);
    t = store::Run(c,
                   "INSERT INTO oauth_device_code(digest, user_code, client_id, scope, status, "
                   "username, expired_time, poll_interval, last_poll) "
                   "VALUES (?1, ?2, ?3, ?4, 'pending', '', ?5, ?6, 0)",
                   digest, keywarden::base::Sha256Hex(user_code), client_id, granted, expired_time,
                   kDeviceInterval);
    Started started;
    started.user_code = std::move(user_code);
    started.expires_in = expired_time - now;
    return {t, std::move(started)};
  });
  if (!started.status.ok()) {
    ServerStatus refused = ToServer(started.status);
    refused.retry_after = started.value.retry_after;
    return refused;
  }
  out->device_code = std::move(device_code);
  out->user_code = std::move(started.value.user_code);
  out->expires_in = started.value.expires_in;
  out->interval = kDeviceInterval;
  return {};
}

ServerStatus EnterUserCode(std::string_view user_code, std::string_view address,
                           DeviceCodeRequest* out, bool* found, int64_t* seconds_left) {
  *found = false;
  *seconds_left = 0;
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) return ToServer(read);
  const std::string subject = store::AddressSubject(address);
  const std::string user_digest =
      user_code.empty() ? std::string() : keywarden::base::Sha256Hex(user_code);
  // A refused address costs no write: it is turned away before the write
  // transaction, which checks again (two entries racing past this read are
  // still counted one after the other there).
  {
    Connection* c = nullptr;
    Status r = store::ReadConnection(&c);
    FailureState state;
    if (r.ok()) r = store::ReadFailure(*c, store::FailureTable::kSignIn, subject, &state);
    if (!r.ok()) return ToServer(r);
    const int64_t now = Now();
    if (state.blocked_until > now) {
      *seconds_left = state.blocked_until - now;
      return {};
    }
  }
  using Result = store::Outcome<Entry>;
  // Queued with the log's other writers: a refusal appends to the log.
  Result done = store::InTransactionQueued("oauth_log", [&](Connection& c) -> Result {
    Entry entry;
    const int64_t now = Now();
    FailureState state;
    Status t = store::ReadFailure(c, store::FailureTable::kSignIn, subject, &state);
    if (!t.ok()) return {t};
    if (state.blocked_until > now) {
      entry.seconds_left = state.blocked_until - now;
      return {{}, std::move(entry)};
    }
    if (!user_digest.empty()) {
      t = FindPending(c, user_digest, now, &entry.request, &entry.found);
      if (!t.ok() || entry.found) return {t, std::move(entry)};
    }
    const FailureState after = AfterFailure(state, now, kUserCodePolicy);
    t = store::WriteFailure(c, store::FailureTable::kSignIn, subject, after);
    if (!t.ok()) return {t};
    entry.seconds_left = std::max<int64_t>(0, after.blocked_until - now);
    // One entry per burst: the failure that turns the address away.
    if (entry.seconds_left > 0) {
      t = store::AppendLog(c,
                           "OAuth Device Code Guessing[from " + LoggedText(address) + ", " +
                               std::to_string(after.failures) + " failed entries]",
                           settings.log_max);
    }
    return {t, std::move(entry)};
  });
  if (!done.status.ok()) return ToServer(done.status);
  Entry& entry = done.value;
  *found = entry.found;
  *seconds_left = entry.found ? 0 : entry.seconds_left;
  if (entry.found) *out = std::move(entry.request);
  return {};
}

ServerStatus DecideDeviceCode(std::string_view user_code, std::string_view username, bool allow,
                              std::string_view address, int64_t auth_time) {
  if (user_code.empty()) return ToServer(Error(kErrDeviceCodeUnknown));
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) return ToServer(read);
  const std::string user_digest = keywarden::base::Sha256Hex(user_code);
  // Queued with the log's other writers: every decision appends to the log.
  Status s = store::InTransactionQueued("oauth_log", [&](Connection& c) -> Status {
    DeviceCodeRequest request;
    bool found = false;
    Status t = FindPending(c, user_digest, Now(), &request, &found);
    if (!t.ok()) return t;
    if (!found) return Error(kErrDeviceCodeUnknown);
    t = store::Run(c,
                   "UPDATE oauth_device_code SET status = ?1, username = ?2 "
                   "WHERE user_code = ?3 AND status = 'pending'",
                   allow ? kApproved : kDenied, username, user_digest);
    if (!t.ok()) return t;
    // An approved OpenID code keeps the sign-in's time for its ID tokens, in
    // the row that grant codes use for theirs, keyed by the device code's
    // digest.
    if (allow && HasOpenId(request.scope)) {
      t = store::Run(c,
                     "INSERT INTO oauth_openid_grant(code, nonce, auth_time, expired_time) "
                     "SELECT digest, '', ?1, expired_time FROM oauth_device_code "
                     "WHERE user_code = ?2",
                     auth_time, user_digest);
      if (!t.ok()) return t;
    }
    const std::string client = ", client " + LoggedText(request.display_name) + " (" +
                               LoggedText(request.client_id) + ")";
    const std::string entry =
        allow ? "OAuth Device Approved[user " + LoggedText(username) + client + ", scope " +
                    LoggedText(request.scope) + ", from " + LoggedText(address) + "]"
              : "OAuth Device Denied[user " + LoggedText(username) + client + ", from " +
                    LoggedText(address) + "]";
    return store::AppendLog(c, entry, settings.log_max);
  });
  return ToServer(s);
}

PollStep DecidePoll(const DeviceCodeState& state, std::string_view client_id, int64_t now) {
  assert(state.status == kPending || state.status == kApproved || state.status == kDenied ||
         state.status == kRedeemed);
  assert(state.interval >= kDeviceInterval);
  // Another client learns nothing of the code and changes nothing of it.
  if (state.client_id != client_id) return PollStep::kRefuse;
  if (state.status == kRedeemed) return PollStep::kRefuse;
  if (now >= state.expired_time) return PollStep::kExpired;
  if (state.status == kDenied) return PollStep::kDenied;
  if (state.status == kApproved) return PollStep::kRedeem;
  if (state.last_poll != 0 && now - state.last_poll < state.interval) return PollStep::kSlowDown;
  return PollStep::kPending;
}

ServerStatus PollDeviceCode(std::string_view device_code, std::string_view client_id,
                            std::string_view ip, DevicePoll* outcome, IssuedToken* out) {
  store::StoreSettings settings;
  if (Status read = store::ReadSettings(&settings); !read.ok()) return ToServer(read);
  std::string access_token;
  std::string refresh_token;
  Status s = store::RandomHex(32, &access_token);
  if (s.ok()) s = store::RandomHex(32, &refresh_token);
  if (!s.ok()) return ToServer(s);
  const std::string digest = keywarden::base::Sha256Hex(device_code);
  struct Polled {
    DevicePoll outcome = DevicePoll::kInvalid;
    IssuedToken issued;
    int64_t retry_after = 0;  // the fair limits' refusals: when to poll again
  };
  using Result = store::Outcome<Polled>;
  // Queued with the token table's other writers: a redemption issues a token
  // (whose live count precedes its insert).
  Result done = store::InTransactionQueued("oauth_token", [&](Connection& c) -> Result {
    Polled polled;
    const int64_t now = Now();
    DeviceCodeState state;
    std::string username;
    std::string scope;
    {
      Statement find;
      bool row = false;
      Status t = store::QueryRow(
          c,
          "SELECT status, client_id, expired_time, poll_interval, last_poll, username, scope "
          "FROM oauth_device_code WHERE digest = ?1",
          &find, &row, digest);
      if (!t.ok() || !row) return {t, std::move(polled)};
      state = DeviceCodeState{find.Text(0), find.Text(1), find.Int(2), find.Int(3), find.Int(4)};
      username = find.Text(5);
      scope = find.Text(6);
    }
    switch (DecidePoll(state, client_id, now)) {
      case PollStep::kRefuse:
        return {{}, std::move(polled)};
      case PollStep::kExpired:
        polled.outcome = DevicePoll::kExpired;
        return {{}, std::move(polled)};
      case PollStep::kDenied:
        polled.outcome = DevicePoll::kDenied;
        return {{}, std::move(polled)};
      case PollStep::kSlowDown: {
        polled.outcome = DevicePoll::kSlowDown;
        Status t = store::Run(c,
                              "UPDATE oauth_device_code SET last_poll = ?1, poll_interval = ?2 "
                              "WHERE digest = ?3",
                              now, store::AddSeconds(state.interval, kSlowDownStep), digest);
        return {t, std::move(polled)};
      }
      case PollStep::kPending: {
        polled.outcome = DevicePoll::kPending;
        Status t = store::Run(c, "UPDATE oauth_device_code SET last_poll = ?1 WHERE digest = ?2",
                              now, digest);
        return {t, std::move(polled)};
      }
      case PollStep::kRedeem:
        break;
    }
    const IssueRequest request{std::string(client_id), username, scope, kFlowType, "",
                               std::string(ip), true};
    Status t = store::InsertToken(c, settings, request, access_token, refresh_token,
                                  &polled.issued, &polled.retry_after);
    if (!t.ok()) return {t, std::move(polled)};
    polled.outcome = DevicePoll::kIssued;
    polled.issued.username = username;
    {
      Statement openid;
      bool row = false;
      t = store::QueryRow(c, "SELECT nonce, auth_time FROM oauth_openid_grant WHERE code = ?1",
                          &openid, &row, digest);
      if (!t.ok()) return {t};
      if (row) polled.issued.openid = OpenIdLine{true, openid.Text(0), openid.Int(1)};
    }
    if (polled.issued.openid.openid) {
      // The line's ID tokens go on for as long as its refresh token can.
      t = store::Run(
          c, "UPDATE oauth_openid_grant SET token_id = ?1, expired_time = ?2 WHERE code = ?3",
          polled.issued.id,
          store::AddSeconds(polled.issued.expired_time, settings.refresh_token_expired), digest);
      if (!t.ok()) return {t};
    }
    t = store::Run(c,
                   "UPDATE oauth_device_code SET status = 'redeemed', last_poll = ?1, "
                   "token_id = ?2 WHERE digest = ?3 AND status = 'approved'",
                   now, polled.issued.id, digest);
    return {t, std::move(polled)};
  });
  if (!done.status.ok()) {
    ServerStatus refused = ToServer(done.status);
    refused.retry_after = done.value.retry_after;
    return refused;
  }
  Polled& polled = done.value;
  *outcome = polled.outcome;
  if (polled.outcome == DevicePoll::kIssued) {
    polled.issued.access_token = std::move(access_token);
    polled.issued.refresh_token = std::move(refresh_token);
    *out = std::move(polled.issued);
  }
  return {};
}

}  // namespace KOVAOAUTHSERVER
