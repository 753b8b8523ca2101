// The authorization server's pure decisions, as case tables: scope subsets,
// Basic credential decoding, which credentials a request presents, the form
// decoder's duplicate rule, the failure throttle, the issuer check, and the
// cookies' names and MACs, and the path table against what Handle answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "authserver/authserver.h"
#include "base/base64.h"
#include "client_auth.h"
#include "cookies.h"
#include "endpoints.h"
#include "form.h"
#include "oauthstore/scope.h"
#include "oauthstore/server.h"

namespace keywarden::authserver {
namespace {

using KOVAOAUTHSERVER::ScopeWithin;

TEST(Scope, WithinRegistered) {
  // The result keeps the order of the request and drops repeats, so "  read  read write " gives
  // "read write". Refusal is nullopt, which differs from the empty string granted for an empty
  // request. The tab, quote, backslash and non-ASCII cases have the same text on the allowed side,
  // so it is the character that gets them refused and not a missing scope.
  struct Case {
    const char* name;
    const char* requested;
    const char* allowed;
    std::optional<std::string> want;
  } kCases[] = {
      {"one of several", "read", "read write", "read"},
      {"all, reordered", "write read", "read write", "write read"},
      {"repeats and extra blanks collapse", "  read  read write ", "read write", "read write"},
      {"empty is within anything", "", "read", ""},
      {"empty within empty", "", "", ""},
      {"outside", "admin", "read write", std::nullopt},
      {"one inside, one outside", "read admin", "read write", std::nullopt},
      {"prefix of a token is not the token", "rea", "read", std::nullopt},
      {"token longer than a registered one", "reader", "read", std::nullopt},
      {"nothing registered", "read", "", std::nullopt},
      {"registered with odd blanks", "write", " read   write ", "write"},
      {"tab is not a separator", "read\twrite", "read write read\twrite", std::nullopt},
      {"quote is not a scope character", "a\"b", "a\"b", std::nullopt},
      {"backslash is not a scope character", "a\\b", "a\\b", std::nullopt},
      {"non-ASCII is not a scope character", "caf\xc3\xa9", "caf\xc3\xa9", std::nullopt},
      {"case matters", "READ", "read", std::nullopt},
      {"URL-like tokens", "https://api.example/read", "https://api.example/read x", "https://api.example/read"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ScopeWithin(c.requested, c.allowed), c.want) << c.name;
  }
}


TEST(ClientAuth, BasicDecoding) {
  // The text is split at the first colon and only then percent-decoded: "a%3Ab:s" gives the id
  // "a:b", and "abc:s:t" gives the secret "s:t". Another scheme counts as absent, while a Basic
  // header that cannot be read is malformed. "ab:cd" has five bytes and "ab:c" four, which gives
  // one and two padding characters. The last headers are written out because the encoder would not
  // produce them.
  struct Case {
    const char* name;
    std::string header;
    BasicParse want;
    const char* id = "";
    const char* secret = "";
  } kCases[] = {
      {"plain", "Basic " + base::Base64Encode("abc:s3cret"), BasicParse::kOk, "abc", "s3cret"},
      {"scheme in any case", "bAsIc " + base::Base64Encode("abc:s"), BasicParse::kOk, "abc", "s"},
      {"percent-encoded colon in the id", "Basic " + base::Base64Encode("a%3Ab:s"), BasicParse::kOk, "a:b", "s"},
      {"colon in the secret needs no encoding", "Basic " + base::Base64Encode("abc:s:t"), BasicParse::kOk,
       "abc", "s:t"},
      {"plus is a blank", "Basic " + base::Base64Encode("my+app:pa+ss"), BasicParse::kOk, "my app", "pa ss"},
      {"encoded plus and percent", "Basic " + base::Base64Encode("id:a%2Bb%25c"), BasicParse::kOk, "id", "a+b%c"},
      {"UTF-8 after decoding", "Basic " + base::Base64Encode("id:%C3%A9"), BasicParse::kOk, "id", "\xc3\xa9"},
      {"empty secret", "Basic " + base::Base64Encode("abc:"), BasicParse::kOk, "abc", ""},
      {"one padding", "Basic " + base::Base64Encode("ab:cd"), BasicParse::kOk, "ab", "cd"},
      {"two paddings", "Basic " + base::Base64Encode("ab:c"), BasicParse::kOk, "ab", "c"},
      {"no header", "", BasicParse::kAbsent},
      {"another scheme", "Bearer abc", BasicParse::kAbsent},
      {"scheme prefix only", "Basically " + base::Base64Encode("a:b"), BasicParse::kAbsent},
      {"scheme without credentials", "Basic", BasicParse::kMalformed},
      {"no colon", "Basic " + base::Base64Encode("abc"), BasicParse::kMalformed},
      {"empty id", "Basic " + base::Base64Encode(":secret"), BasicParse::kMalformed},
      {"bad escape", "Basic " + base::Base64Encode("a%zz:b"), BasicParse::kMalformed},
      {"escape cut short", "Basic " + base::Base64Encode("a:b%4"), BasicParse::kMalformed},
      {"escape of invalid UTF-8", "Basic " + base::Base64Encode("a:%ff"), BasicParse::kMalformed},
      {"escape of NUL", "Basic " + base::Base64Encode("a%00:b"), BasicParse::kMalformed},
      {"not base64", "Basic abc!def=", BasicParse::kMalformed},
      {"missing padding", "Basic YWI6Yw", BasicParse::kMalformed},
      {"data after padding", "Basic YQ==YWI6", BasicParse::kMalformed},
      {"blank inside", "Basic YWI6 Y2Q=", BasicParse::kMalformed},
  };
  for (const Case& c : kCases) {
    // The fields start with a marker text so that a parse which fails after storing part of its
    // result is noticed.
    BasicCredentials got{"unchanged", "unchanged"};
    EXPECT_EQ(ParseBasic(c.header, &got), c.want) << c.name;
    if (c.want == BasicParse::kOk) {
      EXPECT_EQ(got.client_id, c.id) << c.name;
      EXPECT_EQ(got.secret, c.secret) << c.name;
    } else {
      EXPECT_EQ(got.client_id, "unchanged") << c.name;
    }
  }
}

TEST(ClientAuth, PresentedMethod) {
  const std::string basic = "Basic " + base::Base64Encode("cid:sec");
  // The defaults describe the plain success case: Basic, no status, no challenge. A repeated
  // client_id in the body is accepted if it equals the one in the header, but a secret in the body
  // next to Basic is a second method and gives 400. Both 401 cases lack usable credentials, and
  // only the malformed Basic header is answered with a challenge.
  struct Case {
    const char* name;
    Form form;
    std::string header;
    const char* error;  // "" when credentials are presented
    int status = 0;
    bool challenge = false;
    Presented::Method method = Presented::Method::kBasic;
  } kCases[] = {
      {"Basic alone", {}, basic, ""},
      {"Basic with the same client_id in the body", {{"client_id", "cid"}}, basic, ""},
      {"post", {{"client_id", "cid"}, {"client_secret", "sec"}}, "", "", 0, false,
       Presented::Method::kPost},
      {"post beside a Bearer header", {{"client_id", "cid"}, {"client_secret", "sec"}},
       "Bearer xyz", "", 0, false, Presented::Method::kPost},
      {"two methods", {{"client_id", "cid"}, {"client_secret", "sec"}}, basic, "invalid_request", 400},
      {"Basic with a body secret alone", {{"client_secret", "sec"}}, basic, "invalid_request", 400},
      {"Basic with another client_id", {{"client_id", "other"}}, basic, "invalid_request", 400},
      {"secret without id", {{"client_secret", "sec"}}, "", "invalid_request", 400},
      {"client_id alone: a public client names itself", {{"client_id", "cid"}}, "", "", 0, false,
       Presented::Method::kNone},
      {"nothing", {}, "", "invalid_client", 401},
      {"malformed Basic", {}, "Basic !!!!", "invalid_client", 401, true},
  };
  for (const Case& c : kCases) {
    auto got = PresentedCredentials(c.form, c.header);
    if (*c.error == '\0') {
      // This has to be an ASSERT, since std::get throws when the variant holds the other type.
      ASSERT_TRUE(std::holds_alternative<Presented>(got)) << c.name;
      const Presented& p = std::get<Presented>(got);
      EXPECT_EQ(p.method, c.method) << c.name;
      EXPECT_EQ(p.client_id, "cid") << c.name;
      // A public client names itself without a secret, so the secret must be empty there and "sec"
      // for the other two methods.
      EXPECT_EQ(p.secret, c.method == Presented::Method::kNone ? "" : "sec") << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<OAuthError>(got)) << c.name;
      const OAuthError& e = std::get<OAuthError>(got);
      EXPECT_EQ(e.error, c.error) << c.name;
      EXPECT_EQ(e.status, c.status) << c.name;
      EXPECT_EQ(e.basic_challenge, c.challenge) << c.name;
    }
  }
}

TEST(Form, DecodingAndDuplicates) {
  // Names are compared after decoding, so "sc%6Fpe" repeats "scope". A parameter with an empty
  // value is dropped before that comparison, which is why "scope=&scope=x" is no duplicate. The
  // UTF-8 cases each break another rule: %C3 needs a continuation byte and %28 is not one, %C0%AF
  // spells a slash in two bytes instead of one, and %ED%A0%80 encodes the surrogate U+D800.
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    Form want = {};
  } kCases[] = {
      {"two parameters", "grant_type=client_credentials&scope=a+b",
       true, {{"grant_type", "client_credentials"}, {"scope", "a b"}}},
      {"escapes", "token=a%2Bb%3D%26c", true, {{"token", "a+b=&c"}}},
      {"empty pieces skipped", "&a=1&&b=2&", true, {{"a", "1"}, {"b", "2"}}},
      {"empty value counts as absent", "scope=&a=1", true, {{"a", "1"}}},
      {"an absent-valued repeat is no duplicate", "scope=&scope=x", true, {{"scope", "x"}}},
      {"name without value", "flag", true, {}},
      {"empty body", "", true, {}},
      {"duplicate", "scope=a&scope=b", false},
      {"duplicate with the same value", "scope=a&scope=a", false},
      {"duplicate through escapes", "scope=a&sc%6Fpe=b", false},
      {"empty name", "=x", false},
      {"bad escape", "a=%G1", false},
      {"escape cut short", "a=%4", false},
      {"invalid UTF-8", "a=%C3%28", false},
      {"overlong UTF-8", "a=%C0%AF", false},
      {"UTF-16 surrogate", "a=%ED%A0%80", false},
      {"NUL", "a=b%00c", false},
  };
  for (const Case& c : kCases) {
    Form got;
    std::optional<OAuthError> error = DecodeForm(c.body, &got);
    EXPECT_EQ(!error.has_value(), c.ok) << c.name;
    if (c.ok) {
      // The decoded form is compared only on success; what a failed decoding leaves in it is not
      // part of the check.
      EXPECT_EQ(got, c.want) << c.name;
    } else if (error) {
      EXPECT_EQ(error->error, "invalid_request") << c.name;
      EXPECT_EQ(error->status, 400) << c.name;
    }
  }
}

TEST(Form, PostChecks) {
  // The requests are filled by position: method, path, query and content type first, and the body
  // last. The query case has the right method and content type, so the parameters in the URL alone
  // cause its 400.
  struct Case {
    const char* name;
    Request request;
    int status;  // 0: accepted
  } kCases[] = {
      {"form POST", {"POST", "/oauth/token", "", "application/x-www-form-urlencoded", "", "", "", "a=1"}, 0},
      {"media type with charset and case", {"POST", "/oauth/token", "", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "", "", "", "a=1"}, 0},
      {"GET", {"GET", "/oauth/token", "", "", "", "", "", ""}, 405},
      {"JSON body", {"POST", "/oauth/token", "", "application/json", "", "", "", "{}"}, 400},
      {"no content type", {"POST", "/oauth/token", "", "", "", "", "", "a=1"}, 400},
      {"parameters in the query", {"POST", "/oauth/token", "grant_type=x", "application/x-www-form-urlencoded", "", "", "", ""}, 400},
  };
  for (const Case& c : kCases) {
    Form form;
    std::optional<OAuthError> error = DecodePost(c.request, &form);
    // DecodePost returns no error for an accepted request, which is mapped to the 0 used in the
    // table.
    EXPECT_EQ(error ? error->status : 0, c.status) << c.name;
  }
}

TEST(Throttle, FailureSequence) {
  using KOVAOAUTHSERVER::AfterFailure;
  using KOVAOAUTHSERVER::FailureState;
  using KOVAOAUTHSERVER::kFailureWindow;
  using KOVAOAUTHSERVER::kLockoutSeconds;
  // A fixed time is passed in, so the results do not depend on the clock.
  const int64_t t0 = 1'000'000;
  // The states read as failure count, time of the first failure and end of the block. The first
  // five failures cost nothing. The sixth at t0 + 10 blocks until t0 + 12 and the seventh at t0 +
  // 12 until t0 + 16, so the wait doubles. By the nineteenth, doubling would reach 16384 seconds,
  // but the cap makes it 60. The window has passed once exactly kFailureWindow seconds have gone
  // by, but a lockout that is still running keeps the old count.
  struct Case {
    const char* name;
    FailureState before;
    int64_t now;
    FailureState want;
  } kCases[] = {
      {"first failure", {}, t0, {1, t0, 0}},
      {"within the free failures", {4, t0, 0}, t0 + 10, {5, t0, 0}},
      {"first slowed failure waits 2 s", {5, t0, 0}, t0 + 10, {6, t0, t0 + 12}},
      {"then 4 s", {6, t0, t0 + 12}, t0 + 12, {7, t0, t0 + 16}},
      {"slowdown is capped at a minute", {18, t0, 0}, t0 + 100, {19, t0, t0 + 160}},
      {"the twentieth locks out", {19, t0, 0}, t0 + 200, {20, t0, t0 + 200 + kLockoutSeconds}},
      {"a window that passed starts afresh", {4, t0, 0}, t0 + kFailureWindow, {1, t0 + kFailureWindow, 0}},
      {"no fresh start while still locked out", {20, t0, t0 + 2 * kFailureWindow},
       t0 + kFailureWindow + 1, {21, t0, t0 + kFailureWindow + 1 + kLockoutSeconds}},
  };
  for (const Case& c : kCases) {
    FailureState got = AfterFailure(c.before, c.now);
    // The fields are compared one by one, so a failure shows which part of the state is wrong.
    EXPECT_EQ(got.failures, c.want.failures) << c.name;
    EXPECT_EQ(got.first_time, c.want.first_time) << c.name;
    EXPECT_EQ(got.blocked_until, c.want.blocked_until) << c.name;
  }
}

TEST(Issuer, Validity) {
  // Endpoint URLs are made by appending a path to the issuer, so a trailing slash would be
  // doubled, and a query or fragment would end up in the middle of the URL.
  struct Case {
    const char* name;
    const char* issuer;
    bool ok;
  } kCases[] = {
      {"http with port", "http://127.0.0.1:8080", true},
      {"https with a path", "https://appliance.example/kw", true},
      {"trailing slash", "https://appliance.example/", false},
      {"query", "https://appliance.example?x=1", false},
      {"fragment", "https://appliance.example#x", false},
      {"other scheme", "ftp://appliance.example", false},
      {"no host", "https:///path", false},
      {"blank", "https://appliance example", false},
      {"nothing", "", false},
  };
  for (const Case& c : kCases) {
    std::string why;
    EXPECT_EQ(ValidIssuer(c.issuer, &why), c.ok) << c.name;
    // The reason is filled in exactly when the issuer is refused, so a caller can show it without
    // a test of its own.
    EXPECT_EQ(why.empty(), c.ok) << c.name;
  }
  EXPECT_EQ(DefaultIssuer("0.0.0.0", 8080), "http://127.0.0.1:8080");
  EXPECT_EQ(DefaultIssuer("192.0.2.1", 80), "http://192.0.2.1:80");
}

// Every URL the metadata publishes, under the member name clients look for,
// is answered by an endpoint (a method it does not take is a 405 naming its
// methods, before any store access, never the 404 of an unknown path), and
// lies under a prefix the front hands over; paths beside the table are a
// JSON 404 or not the server's at all.
TEST(Paths, PublishedUrlsAreWhatTheServerAnswers) {
  const Options options{"http://127.0.0.1:8080"};
  const Json::Value metadata = ServerMetadata(options.issuer, false);
  // The Allow text is compared as a whole, so the order of the methods and the blank after the
  // comma matter too.
  struct Case {
    const char* member;
    const char* allow;
  } const kPublished[] = {
      {"authorization_endpoint", "GET, POST"}, {"token_endpoint", "POST"},
      {"introspection_endpoint", "POST"},      {"revocation_endpoint", "POST"},
      {"device_authorization_endpoint", "POST"}, {"jwks_uri", "GET, HEAD"},
      {"userinfo_endpoint", "GET, POST"},      {"end_session_endpoint", "GET, POST"},
  };
  for (const Case& c : kPublished) {
    const std::string url = metadata[c.member].asString();
    // The ASSERT guards the next step: substr throws if the URL is shorter than the issuer, as it
    // would be for a missing member.
    ASSERT_TRUE(url.starts_with(options.issuer + "/oauth/")) << c.member << ": " << url;
    const std::string path = url.substr(options.issuer.size());
    EXPECT_TRUE(Serves(path)) << c.member;
    // PUT appears in none of the Allow lists above, so one request shows for each path that it is
    // known, without running the endpoint itself.
    const Response reply = Handle(options, Request{"PUT", path, "", "", "", "", "", ""});
    EXPECT_EQ(reply.status, 405) << c.member;
    bool allow = false;
    // The flag stays true once a header has matched, so the position of Allow among the headers
    // does not matter.
    for (const auto& [name, value] : reply.headers) allow = allow || (name == "Allow" && value == c.allow);
    EXPECT_TRUE(allow) << c.member;
  }
  // The device page is published as the device authorization's
  // verification_uri, and served too.
  EXPECT_EQ(Handle(options, Request{"PUT", "/oauth/device", "", "", "", "", "", ""}).status, 405);
  EXPECT_EQ(DeviceVerificationUri(options.issuer), options.issuer + "/oauth/device");

  // Serves looks at the prefix and Handle at the exact path. These lie under a served prefix but
  // name no endpoint, so the server has to answer them itself, and "/oauth/token/" is not taken
  // for "/oauth/token".
  for (const char* path : {"/oauth/", "/oauth/tokens", "/oauth/token/", "/.well-known/x"}) {
    const Response reply = Handle(options, Request{"GET", path, "", "", "", "", "", ""});
    EXPECT_TRUE(Serves(path)) << path;
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_NE(reply.body.find("\"error\""), std::string::npos) << path;
  }
  // The closing slash belongs to the prefix: "/oauth" and "/.well-known" without it are not
  // served, and neither is "/oauthx/token", which merely starts with the same letters.
  for (const char* path : {"/oauth", "/oauthx/token", "/webapi", "/", "/.well-known"}) {
    EXPECT_FALSE(Serves(path)) << path;
  }
}

TEST(Paths, MetadataUrlFollowsTheIssuersPath) {
  // The well-known part goes between the host and the issuer's path, so "/kw" moves to the end of
  // the URL instead of standing in front.
  struct Case {
    const char* issuer;
    const char* url;
  } kCases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/.well-known/oauth-authorization-server"},
      {"https://appliance.example/kw",
       "https://appliance.example/.well-known/oauth-authorization-server/kw"},
  };
  for (const Case& c : kCases) EXPECT_EQ(MetadataUrl(c.issuer), c.url) << c.issuer;
}

TEST(Cookies, NamesAndScopeFollowTheIssuer) {
  // Browsers accept a __Host- cookie only with Secure and Path=/, so it suits an https issuer at
  // the root. An issuer with a path limits the cookie to that path and takes __Secure- instead.
  // Over plain http neither prefix can be used, because both require Secure.
  struct Case {
    const char* name;
    const char* issuer;
    const char* cookie;  // the start of the Set-Cookie value
    const char* attributes;
  } kCases[] = {
      {"http", "http://127.0.0.1:8080", "keywarden_csrf=v", "; Path=/oauth/; HttpOnly; SameSite"},
      {"https at the root", "https://appliance.example", "__Host-keywarden_csrf=v",
       "; Path=/; HttpOnly; Secure; SameSite"},
      {"https with a path", "https://appliance.example/kw", "__Secure-keywarden_csrf=v",
       "; Path=/kw/oauth/; HttpOnly; Secure; SameSite"},
  };
  for (const Case& c : kCases) {
    const std::string set = CsrfCookie(c.issuer, "v");
    // The text up to the first semicolon is the name and value alone; the attributes are looked
    // for separately in the next check.
    EXPECT_EQ(set.substr(0, set.find(';')), c.cookie) << c.name;
    EXPECT_NE(set.find(c.attributes), std::string::npos) << c.name << ": " << set;
    // Reads the cookie back from a header in which another cookie comes first, using the name
    // built for the same issuer.
    EXPECT_EQ(CookieValue(std::string("a=1; ") + c.cookie, CookieName(c.issuer, kCsrfCookie)), "v")
        << c.name;
  }
  // The plain name does not stand in for a prefixed one.
  EXPECT_EQ(CookieValue("keywarden_csrf=v", CookieName("https://a.example", kCsrfCookie)), "");
}

TEST(Cookies, FormValuesAreBoundOnTheServer) {
  const std::string key(64, 'k');
  // The checks below change one argument at a time, the key, the purpose, the cookie value and the
  // last text, and each change has to give another result.
  const std::string value = FormToken(key, "signin", "A", "");
  EXPECT_EQ(value.size(), 64u);
  EXPECT_NE(value, "A") << "a forged pair (cookie and field alike) never passes";
  // Equal inputs give the same value, so the server can compute it again when a form comes back
  // and compare.
  EXPECT_EQ(FormToken(key, "signin", "A", ""), value);
  EXPECT_NE(FormToken(key, "consent", "A", ""), value);
  EXPECT_NE(FormToken(key, "signin", "B", ""), value);
  EXPECT_NE(FormToken(key, "signin", "A", "s"), value);
  EXPECT_NE(FormToken(std::string(64, 'j'), "signin", "A", ""), value);
  EXPECT_EQ(FormToken(key, "signin", "", ""), "") << "no cookie, no value";
}

TEST(Cookies, DeviceCookieVouchesForOneAccountUntilItExpires) {
  const std::string key(64, 'k');
  // The time is an argument of DeviceNonce, so expiry is tested without waiting.
  const int64_t now = 1'000'000;
  const std::string good = DeviceCookieValue(key, "alice", "n0nce", now + 10);
  // The value has the form nonce, expiry and MAC, joined by dots. Taking what follows the last dot
  // gives a genuine MAC to attach to altered parts in the cases below.
  const std::string mac = good.substr(good.rfind('.') + 1);
  // An expiry equal to the current time already counts as expired. The signed expiry stands for
  // the same number as the genuine one and is refused all the same. The altered nonce and expiry
  // come with the MAC of the original value, which no longer fits them.
  struct Case {
    const char* name;
    std::string value;
    const char* username;
    const char* nonce;
  } kCases[] = {
      {"valid", good, "alice", "n0nce"},
      {"another account", good, "bob", ""},
      {"expired", DeviceCookieValue(key, "alice", "n0nce", now), "alice", ""},
      {"another key", DeviceCookieValue(std::string(64, 'j'), "alice", "n0nce", now + 10), "alice",
       ""},
      {"expiry changed", "n0nce." + std::to_string(now + 99) + "." + mac, "alice", ""},
      {"expiry with a sign", "n0nce.+" + std::to_string(now + 10) + "." + mac, "alice", ""},
      {"nonce changed", "other." + std::to_string(now + 10) + "." + mac, "alice", ""},
      {"no nonce", "." + std::to_string(now + 10) + "." + mac, "alice", ""},
      {"missing parts", "n0nce." + mac, "alice", ""},
      {"empty", "", "alice", ""},
  };
  for (const Case& c : kCases) {
    // The nonce comes back only for the valid cookie with its own account; every other case
    // expects an empty string.
    EXPECT_EQ(DeviceNonce(key, c.value, c.username, now), c.nonce) << c.name;
  }
}

}  // namespace
}  // namespace keywarden::authserver
