// Case tables for the pure decisions of the authorization endpoint: PKCE
// S256, the exact redirect URI match and the authorization request check.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "authorize_request.h"
#include "form.h"
#include "oauth_error.h"
#include "pkce.h"
#include "redirect_uri.h"

namespace keywarden::authserver {
namespace {

// RFC 7636 Appendix B.
constexpr char kVerifier[] = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// SHA-256 yields 32 bytes, which base64url writes as 43 characters without '=' padding. The
// authorization request tests reuse this string as their well-formed challenge.
constexpr char kChallenge[] = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST(Pkce, S256ChallengeOfTheRfcExample) { EXPECT_EQ(S256Challenge(kVerifier), kChallenge); }

// Rows with a malformed verifier pair it with the challenge computed from that same verifier. The
// hashes agree, so the refusal has to come from the check on length (43 to 128) and alphabet: 42
// 'a's with their own S256 challenge must still give false.
TEST(Pkce, S256CheckCases) {
  const std::string v43(43, 'a');
  const std::string v128(128, '~');
  struct Case {
    const char* name;
    std::string verifier;
    // Must match as text, not as decoded bytes. The last of the 43 characters carries 4 hash bits
    // and 2 spare ones; M (001100) and N (001101) differ only in a spare bit, so a lenient decoder
    // would accept the row ending in N.
    std::string challenge;
    bool matches;
  } kCases[] = {
      {"rfc example", kVerifier, kChallenge, true},
      {"shortest verifier", v43, S256Challenge(v43), true},
      {"longest verifier", v128, S256Challenge(v128), true},
      {"every unreserved character", "AZaz09-._~" + std::string(33, 'x'),
       S256Challenge("AZaz09-._~" + std::string(33, 'x')), true},
      {"verifier one short", std::string(42, 'a'), S256Challenge(std::string(42, 'a')), false},
      {"verifier one long", std::string(129, 'a'), S256Challenge(std::string(129, 'a')), false},
      {"verifier with a blank", std::string(42, 'a') + " ",
       S256Challenge(std::string(42, 'a') + " "), false},
      {"verifier with '+'", std::string(42, 'a') + "+", S256Challenge(std::string(42, 'a') + "+"),
       false},
      {"verifier with a non-ASCII byte", std::string(42, 'a') + "\xc3",
       S256Challenge(std::string(42, 'a') + "\xc3"), false},
      {"other verifier", std::string(43, 'b'), kChallenge, false},
      {"challenge one character off", kVerifier, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cN",
       false},
      {"challenge with padding", kVerifier, std::string(kChallenge) + "=", false},
      {"plain: the verifier as its own challenge", kVerifier, kVerifier, false},
      {"empty challenge", kVerifier, "", false},
      {"empty verifier", "", S256Challenge(""), false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(PkceS256Matches(c.verifier, c.challenge), c.matches) << c.name;
  }
}

// The match is on the raw string, with no URL normalisation. Equivalent spellings are refused too:
// %63 decodes to 'c', yet /%63b does not match /cb, and a URI without a port does not match one
// that spells out :443.
TEST(RedirectUri, ExactMatchCases) {
  const std::string registered = "http://127.0.0.1:9999/cb";
  struct Case {
    const char* name;
    // nullopt is a parameter that was not sent and an empty string one sent without a value; both
    // fall back to the registered URI.
    std::optional<std::string> requested;
    std::string registered;
    // nullopt means refused. An empty registration always gives that, even when nothing was
    // requested, so there is no fallback to an empty URI.
    std::optional<std::string> resolved;
  } kCases[] = {
      {"equal", registered, registered, registered},
      {"omitted means the registered one", std::nullopt, registered, registered},
      {"empty counts as omitted", std::string(), registered, registered},
      {"one character off at the end", "http://127.0.0.1:9999/cc", registered, std::nullopt},
      {"trailing slash", registered + "/", registered, std::nullopt},
      {"other port", "http://127.0.0.1:9998/cb", registered, std::nullopt},
      {"default port spelled out", "https://app.example/cb", "https://app.example:443/cb",
       std::nullopt},
      {"upper-case scheme", "HTTP://127.0.0.1:9999/cb", registered, std::nullopt},
      {"upper-case host", "http://APP.example/cb", "http://app.example/cb", std::nullopt},
      {"added query", registered + "?next=/", registered, std::nullopt},
      {"percent-encoded path", "http://127.0.0.1:9999/%63b", registered, std::nullopt},
      {"prefix of the registered one", "http://127.0.0.1:9999/", registered, std::nullopt},
      {"no registered URI", registered, "", std::nullopt},
      {"no registered URI, none requested", std::nullopt, "", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ResolveRedirectUri(c.requested, c.registered), c.resolved) << c.name;
  }
}

// The separator depends on the URI: '?' when it has no query, '&' after an existing one, nothing
// after a bare trailing '?'. A fragment is dropped, since parameters behind '#' would not reach
// the server. A parameter with an empty value is left out. Values are percent-encoded byte by
// byte, a blank as %20 and not '+', so "a b&c=d" becomes a%20b%26c%3Dd.
TEST(RedirectUri, ReplyParametersJoinTheQuery) {
  struct Case {
    const char* uri;
    std::vector<std::pair<std::string, std::string>> params;
    const char* expected;
  } kCases[] = {
      {"http://127.0.0.1:9999/cb",
       {{"code", "abc"}, {"state", "a b&c=d"}},
       "http://127.0.0.1:9999/cb?code=abc&state=a%20b%26c%3Dd"},
      {"https://app.example/cb?x=1", {{"code", "abc"}}, "https://app.example/cb?x=1&code=abc"},
      {"https://app.example/cb?", {{"code", "abc"}}, "https://app.example/cb?code=abc"},
      {"https://app.example/cb#frag",
       {{"error", "access_denied"}, {"state", ""}},
       "https://app.example/cb?error=access_denied"},
      {"com.example.app:/cb",
       {{"iss", "http://127.0.0.1:8080"}},
       "com.example.app:/cb?iss=http%3A%2F%2F127.0.0.1%3A8080"},
      {"http://h/cb", {{"state", "\xc3\xa9~._-"}}, "http://h/cb?state=%C3%A9~._-"},
  };
  for (const Case& c : kCases) EXPECT_EQ(WithQuery(c.uri, c.params), c.expected) << c.uri;
}

// The result is scheme, host and port without path or query, or just the scheme and its colon when
// no "//" follows. An empty string means no usable source. It is required for ';' and ',' in the
// host, because these separate directives and policies in a CSP header and could add a rule of
// their own, and also for user info or an empty host.
TEST(RedirectUri, FormTargetAsCspSource) {
  struct Case {
    const char* uri;
    const char* source;
  } kCases[] = {
      {"http://127.0.0.1:9999/cb", "http://127.0.0.1:9999"},
      {"https://app.example/cb?x=1", "https://app.example"},
      {"https://[::1]:8443/cb", "https://[::1]:8443"},
      {"com.example.app:/cb", "com.example.app:"},
      {"http://a;script-src:*/cb", ""},
      {"http://a,b/cb", ""},
      {"http://user@host/cb", ""},
      {"http:///cb", ""},
      {"nocolon", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(CspSource(c.uri), c.source) << c.uri;
}

TEST(RedirectUri, HostShownOnConsent) {
  struct Case {
    const char* uri;
    const char* host;
  } kCases[] = {
      {"http://127.0.0.1:9999/cb", "127.0.0.1:9999"},
      {"https://app.example/cb?x=1", "app.example"},
      {"https://user@app.example#f", "app.example"},
      {"com.example.app://callback", "callback"},
      {"no-scheme", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(RedirectHost(c.uri), c.host) << c.uri;
}

// The request check against registered clients, with the server's scope
// rule.
class AuthorizeCheckTest : public ::testing::Test {
 protected:
  // A query that does not decode is a mistake in the test's own string, so it is reported with the
  // query. EXPECT is used because gtest's ASSERT macros cannot return from a function that yields
  // a value.
  AuthorizeCheck Check(const std::string& query) {
    Form params;
    EXPECT_FALSE(DecodeForm(query, &params).has_value()) << query;
    return CheckAuthorizeRequest(params, lookup_);
  }

  // `extra` is appended straight after the challenge, so it has to start with '&' or it would
  // become part of the challenge.
  static std::string Valid(const std::string& extra = "") {
    return "response_type=code&client_id=app&code_challenge_method=S256&code_challenge=" +
           std::string(kChallenge) + extra;
  }

  std::map<std::string, ClientEntry> clients_{
      {"app", {"app", true, "http://127.0.0.1:9999/cb", "read write", "App"}},
      {"off", {"off", false, "http://127.0.0.1:9999/cb", "read", "Off"}},
  };
  // Reads clients_ through `this` at call time. A disabled client is returned like any other,
  // which leaves its refusal to CheckAuthorizeRequest; nullopt stands only for an unknown id.
  ClientLookup lookup_ = [this](const std::string& id) -> std::optional<ClientEntry> {
    auto it = clients_.find(id);
    if (it == clients_.end()) return std::nullopt;
    return it->second;
  };
};

TEST_F(AuthorizeCheckTest, ValidRequest) {
  AuthorizeCheck check =
      Check(Valid("&scope=read&state=a%20b%26c&redirect_uri=http%3A%2F%2F127.0.0.1%3A9999%2Fcb"));
  ASSERT_EQ(check.verdict, AuthorizeVerdict::kValid) << check.description;
  EXPECT_EQ(check.request.client_id, "app");
  EXPECT_EQ(check.request.redirect_uri, "http://127.0.0.1:9999/cb");
  // Kept apart from the URI itself, which is filled in either way: RFC 6749 makes the token
  // request repeat redirect_uri only if the authorization request carried it.
  EXPECT_TRUE(check.request.redirect_uri_given);
  EXPECT_EQ(check.request.scope, "read");
  EXPECT_EQ(check.request.state, "a b&c");
  EXPECT_EQ(check.request.code_challenge, kChallenge);
  EXPECT_EQ(check.client.display_name, "App");

  check = Check(Valid());
  ASSERT_EQ(check.verdict, AuthorizeVerdict::kValid) << check.description;
  EXPECT_FALSE(check.request.redirect_uri_given);
  EXPECT_EQ(check.request.redirect_uri, "http://127.0.0.1:9999/cb");
  EXPECT_EQ(check.request.scope, "read write") << "omitted scope is the registered one";

  // Upper boundary, inclusive. FailureCases sends one byte more and gets the error page.
  check = Check(Valid("&state=" + std::string(kMaxParameterBytes, 's')));
  EXPECT_EQ(check.verdict, AuthorizeVerdict::kValid) << "the longest state goes back";

  // Each '+' decodes to a blank, giving "write  read write". The doubled blank and the repeated
  // word disappear and the order of first appearance stays, hence "write read".
  check = Check(Valid("&scope=write++read+write"));
  ASSERT_EQ(check.verdict, AuthorizeVerdict::kValid) << check.description;
  EXPECT_EQ(check.request.scope, "write read") << "the scope as the server stores it";
  EXPECT_EQ(check.request.state, std::nullopt);
}

// Until client and redirect URI are settled, an error has to stay on the server's own page, as
// redirecting would send the browser to an unverified address. Later errors go back to the client
// by redirect. An overlong state is the exception: it gets the page although the redirect URI is
// good. Most rows keep their other parameters valid, so that one defect decides the answer.
TEST_F(AuthorizeCheckTest, FailureCases) {
  // Complete apart from the client being disabled, so nothing else in the query can cause the
  // refusal.
  const std::string off =
      "response_type=code&client_id=off&code_challenge_method=S256&code_challenge=" +
      std::string(kChallenge);
  struct Case {
    const char* name;
    std::string query;
    AuthorizeVerdict verdict;
    const char* error;
  } kCases[] = {
      {"no client", "response_type=code", AuthorizeVerdict::kErrorPage, "invalid_request"},
      {"unknown client", "client_id=nobody&response_type=code", AuthorizeVerdict::kErrorPage,
       "unauthorized_client"},
      {"disabled client", off, AuthorizeVerdict::kErrorPage, "unauthorized_client"},
      {"redirect one character off", Valid("&redirect_uri=http%3A%2F%2F127.0.0.1%3A9999%2Fcc"),
       AuthorizeVerdict::kErrorPage, "invalid_request"},
      {"bad redirect beats a bad response type",
       "client_id=app&response_type=token&redirect_uri=http%3A%2F%2Fevil%2F",
       AuthorizeVerdict::kErrorPage, "invalid_request"},
      {"no response type",
       "client_id=app&code_challenge_method=S256&code_challenge=" + std::string(kChallenge),
       AuthorizeVerdict::kErrorRedirect, "invalid_request"},
      {"implicit grant",
       "client_id=app&response_type=token&code_challenge_method=S256&code_challenge=" +
           std::string(kChallenge),
       AuthorizeVerdict::kErrorRedirect, "unsupported_response_type"},
      {"no challenge", "client_id=app&response_type=code", AuthorizeVerdict::kErrorRedirect,
       "invalid_request"},
      {"plain",
       "client_id=app&response_type=code&code_challenge_method=plain&code_challenge=" +
           std::string(kVerifier),
       AuthorizeVerdict::kErrorRedirect, "invalid_request"},
      {"no method means plain",
       "client_id=app&response_type=code&code_challenge=" + std::string(kChallenge),
       AuthorizeVerdict::kErrorRedirect, "invalid_request"},
      {"method in lower case",
       "client_id=app&response_type=code&code_challenge_method=s256&code_challenge=" +
           std::string(kChallenge),
       AuthorizeVerdict::kErrorRedirect, "invalid_request"},
      {"short challenge",
       "client_id=app&response_type=code&code_challenge_method=S256&code_challenge=abc",
       AuthorizeVerdict::kErrorRedirect, "invalid_request"},
      {"state too long to go back", Valid("&state=" + std::string(kMaxParameterBytes + 1, 's')),
       AuthorizeVerdict::kErrorPage, "invalid_request"},
      {"scope outside", Valid("&scope=admin"), AuthorizeVerdict::kErrorRedirect, "invalid_scope"},
      {"one word outside", Valid("&scope=read+admin"), AuthorizeVerdict::kErrorRedirect,
       "invalid_scope"},
      {"malformed scope", Valid("&scope=read%22"), AuthorizeVerdict::kErrorRedirect,
       "invalid_scope"},
  };
  for (const Case& c : kCases) {
    AuthorizeCheck check = Check(c.query);
    EXPECT_EQ(check.verdict, c.verdict) << c.name;
    EXPECT_EQ(check.error, c.error) << c.name;
    EXPECT_FALSE(check.description.empty()) << c.name;
    // Most redirected rows send no redirect_uri, so this also shows that the registered one is
    // filled in before the later checks fail.
    if (check.verdict == AuthorizeVerdict::kErrorRedirect) {
      EXPECT_EQ(check.request.redirect_uri, "http://127.0.0.1:9999/cb") << c.name;
    }
  }
  EXPECT_EQ(Check(Valid("&state=s1&scope=admin")).request.state, "s1")
      << "a redirected error carries the state back";
}

}  // namespace
}  // namespace keywarden::authserver
