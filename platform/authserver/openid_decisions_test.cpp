// Case tables for the OpenID provider's pure decisions: the authentication
// request's parameters, prompt and max_age, claims by scope, what an ID
// token says, the logout redirect, and the JWS that carries it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "authorize_request.h"
#include "base/base64.h"
#include "base/strict_json.h"
#include "claims.h"
#include "id_token.h"
#include "jose.h"
#include "logout.h"
#include "oauthstore/openid.h"

namespace keywarden::authserver {
namespace {

// The value has 43 characters, the length of a SHA-256 digest in base64url without padding, which
// is the form an S256 code challenge takes.
constexpr char kChallenge[] = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// Runs CheckAuthorizeRequest on a request that is valid but for `extra`, with one enabled client
// in a map in place of the store. `extra` is appended to the query as it stands, so it must start
// with '&' and already be form-encoded, or be empty.
AuthorizeCheck Check(const std::string& extra) {
  const std::map<std::string, ClientEntry> clients = {
      {"app", {"app", true, "http://127.0.0.1:9999/cb", "openid profile", "App"}}};
  Form params;
  // DecodeForm's result tests true on a failure, hence EXPECT_FALSE. ASSERT_* cannot be used here,
  // because it returns without a value and this function returns one.
  EXPECT_FALSE(DecodeForm("response_type=code&client_id=app&code_challenge_method=S256&"
                          "code_challenge=" +
                              std::string(kChallenge) + extra,
                          &params));
  // An unknown id gives nullopt, as opposed to an entry that is there but disabled.
  return CheckAuthorizeRequest(params, [&](const std::string& id) -> std::optional<ClientEntry> {
    auto it = clients.find(id);
    if (it == clients.end()) return std::nullopt;
    return it->second;
  });
}

TEST(OpenIdRequest, ParametersAreReadOrRefusedNeverIgnored) {
  // The '+' is form encoding for a space, so prompt arrives as the two words "login consent" and
  // sets two flags.
  AuthorizeCheck check = Check("&nonce=n-0S6_WzA2Mj&prompt=login+consent&max_age=0&login_hint=bob");
  ASSERT_EQ(check.verdict, AuthorizeVerdict::kValid) << check.description;
  EXPECT_EQ(check.request.nonce, "n-0S6_WzA2Mj");
  EXPECT_TRUE(check.request.prompt_login);
  EXPECT_TRUE(check.request.prompt_consent);
  EXPECT_FALSE(check.request.prompt_none);
  // Zero is a real limit and must stay distinct from an absent max_age: in the step table below,
  // max_age=0 forces a new sign-in where a request without it goes on with the session.
  EXPECT_EQ(check.request.max_age, 0);
  EXPECT_EQ(check.request.login_hint, "bob");
  EXPECT_EQ(Check("&response_mode=query").verdict, AuthorizeVerdict::kValid);
  // This is the longest nonce that passes; the table below refuses one byte more, so the two
  // together pin the limit.
  EXPECT_EQ(Check("&nonce=" + std::string(kMaxNonceBytes, 'n')).verdict, AuthorizeVerdict::kValid);

  // Each row breaks one rule and must end in an error sent to the client, not in an error page.
  // Values that would not survive decoding are percent-encoded: "%2B5" reaches the check as "+5",
  // whereas a bare '+' would arrive as a space.
  struct Case {
    const char* name;
    std::string extra;
    const char* error;
  } const kCases[] = {
      {"nonce with a line feed", "&nonce=a%0Ab", "invalid_request"},
      {"nonce with DEL", "&nonce=a%7Fb", "invalid_request"},
      {"nonce too long", "&nonce=" + std::string(kMaxNonceBytes + 1, 'n'), "invalid_request"},
      {"request object", "&request=eyJhbGciOiJub25lIn0.e30.", "request_not_supported"},
      {"request_uri", "&request_uri=https%3A%2F%2Fapp.example%2Fr", "request_uri_not_supported"},
      {"claims", "&claims=%7B%7D", "invalid_request"},
      {"fragment response mode", "&response_mode=fragment", "invalid_request"},
      {"form_post response mode", "&response_mode=form_post", "invalid_request"},
      {"prompt none with login", "&prompt=none+login", "invalid_request"},
      {"prompt select_account", "&prompt=select_account", "invalid_request"},
      {"prompt given twice", "&prompt=login+login", "invalid_request"},
      {"negative max_age", "&max_age=-1", "invalid_request"},
      {"max_age not a number", "&max_age=soon", "invalid_request"},
      {"max_age with a sign", "&max_age=%2B5", "invalid_request"},
  };
  for (const Case& c : kCases) {
    // The state goes last, after the faulty parameter, and must still be read: the endpoint's
    // ErrorAnswer sends request.state back with the error, and without it the client could not
    // match the answer to its request.
    check = Check(c.extra + "&state=s1");
    EXPECT_EQ(check.verdict, AuthorizeVerdict::kErrorRedirect) << c.name;
    EXPECT_EQ(check.error, c.error) << c.name;
    EXPECT_EQ(check.request.state, "s1") << c.name;
  }
}

// The rows also show why SignIn in the authorize endpoint drops prompt=login and max_age from its
// redirect after a password check: prompt=login and max_age=0 ask for a sign-in even when the last
// one was 0 seconds ago, so keeping them would show the form again and again.
TEST(OpenIdRequest, PromptAndMaxAgeOutcomes) {
  // NextStep gets the time as a fact and the test reads no clock, so the boundary rows cannot
  // shift by a second while it runs.
  constexpr int64_t kNow = 1'000'000;
  struct Case {
    const char* name;
    const char* extra;
    bool signed_in;
    // Seconds between the sign-in and kNow. With max_age=30, an age of 31 is too old and an age of
    // 30 still passes. max_age=0 is a case of its own: an age of 0 does not exceed it, yet a new
    // sign-in is due.
    int64_t signed_in_ago;
    // Whether an earlier consent covers the request. The session is judged first: prompt=none
    // without a session gives kLoginRequired even when this is true.
    bool remembered;
    AuthorizeStep step;
  } const kCases[] = {
      {"no session", "", false, 0, false, AuthorizeStep::kSignIn},
      {"session, nothing remembered", "", true, 60, false, AuthorizeStep::kConsent},
      {"session and remembered consent", "", true, 60, true, AuthorizeStep::kIssue},
      {"prompt=login signs in again", "&prompt=login", true, 0, true, AuthorizeStep::kSignIn},
      {"prompt=consent asks again", "&prompt=consent", true, 60, true, AuthorizeStep::kConsent},
      {"prompt=none issues silently", "&prompt=none", true, 60, true, AuthorizeStep::kIssue},
      {"prompt=none without a session", "&prompt=none", false, 0, true,
       AuthorizeStep::kLoginRequired},
      {"prompt=none without consent", "&prompt=none", true, 60, false,
       AuthorizeStep::kConsentRequired},
      {"prompt=none, session too old", "&prompt=none&max_age=30", true, 60, true,
       AuthorizeStep::kLoginRequired},
      {"max_age passed", "&max_age=30", true, 31, true, AuthorizeStep::kSignIn},
      {"max_age exactly reached", "&max_age=30", true, 30, true, AuthorizeStep::kIssue},
      {"max_age=0 after an older sign-in", "&max_age=0", true, 1, true, AuthorizeStep::kSignIn},
      {"max_age=0 in the second of the sign-in", "&max_age=0", true, 0, true,
       AuthorizeStep::kSignIn},
      {"prompt=none with max_age=0", "&prompt=none&max_age=0", true, 0, true,
       AuthorizeStep::kLoginRequired},
  };
  for (const Case& c : kCases) {
    const AuthorizeCheck check = Check(c.extra);
    ASSERT_EQ(check.verdict, AuthorizeVerdict::kValid) << c.name << ": " << check.description;
    // A sign-in 31 seconds ago becomes the time 999,969. Rows without a session pass a time as
    // well, so signed_in has to decide there, not the time.
    const StepFacts facts{c.signed_in, kNow - c.signed_in_ago, kNow, c.remembered};
    EXPECT_EQ(NextStep(check.request, facts), c.step) << c.name;
  }
}

TEST(OpenIdClaims, ClaimsByScope) {
  const Account alice{"alice", 1001, "Alice Liddell", {"alice", "staff"}};
  // An account with nothing optional shows two different rules for empty data: an empty full name
  // leaves the "name" claim out, while an empty group list still gives "groups" as an empty array.
  const Account bare{"bob", 1002, "", {}};
  struct Case {
    const char* name;
    // A reference, so both accounts must be declared before the table and outlive it.
    const Account& account;
    const char* scope;
    // Empty means that no address can be formed, and the email scope then adds no claim. Otherwise
    // the address is the user name, '@' and this domain, marked as not verified.
    const char* mail_domain;
    const char* claims;  // as compact JSON, members in JsonCpp's order (sorted)
  } const kCases[] = {
      {"openid alone", alice, "openid", "", "{}"},
      {"profile", alice, "openid profile", "",
       R"({"name":"Alice Liddell","preferred_username":"alice"})"},
      {"profile without a full name", bare, "openid profile", "", R"({"preferred_username":"bob"})"},
      {"email without a mail domain", alice, "openid email", "", "{}"},
      {"email with a mail domain", alice, "openid email", "example.org",
       R"({"email":"alice@example.org","email_verified":false})"},
      {"groups", alice, "openid groups", "", R"({"groups":["alice","staff"]})"},
      {"groups of an account without any", bare, "groups", "", R"({"groups":[]})"},
      {"a word that only contains profile", alice, "openid profiles", "", "{}"},
      {"everything", alice, "groups email profile openid", "example.org",
       R"({"email":"alice@example.org","email_verified":false,"groups":["alice","staff"],)"
       R"("name":"Alice Liddell","preferred_username":"alice"})"},
  };
  for (const Case& c : kCases) {
    Json::Value expected;
    // Parsing the expected text compares JSON values, so spacing and escapes in the table do not
    // matter.
    ASSERT_TRUE(base::ParseStrictJson(c.claims, &expected, nullptr)) << c.name;
    EXPECT_EQ(ScopeClaims(c.account, c.scope, c.mail_domain), expected) << c.name;
  }
  // The flag adds "email" and changes nothing else. Vectors compare in order, so the place of each
  // scope is fixed here too.
  EXPECT_EQ(SupportedScopes(false), (std::vector<std::string>{"openid", "profile", "groups"}));
  EXPECT_EQ(SupportedScopes(true),
            (std::vector<std::string>{"openid", "profile", "email", "groups"}));
}

TEST(OpenIdToken, PayloadCarriesTheFactsAndTheScopeClaims) {
  IdTokenFacts facts;
  facts.issuer = "https://appliance.example";
  facts.sub = "5b2b0c0e3c1e4b5c9a0f1e2d3c4b5a69";
  facts.client_id = "app";
  facts.nonce = "n-0S6_WzA2Mj";
  // Set 1,000 seconds before `now`, so that a payload which mixed up auth_time and iat would fail
  // below.
  facts.auth_time = 999'000;
  facts.now = 1'000'000;
  facts.access_token = "token";
  facts.claims["preferred_username"] = "alice";
  facts.claims["sub"] = "forged";  // claims never replace the facts
  const Json::Value payload = IdTokenPayload(facts);
  EXPECT_EQ(payload["iss"], "https://appliance.example");
  EXPECT_EQ(payload["sub"], facts.sub);
  EXPECT_EQ(payload["aud"], "app");
  EXPECT_EQ(payload["iat"].asInt64(), 1'000'000);
  EXPECT_EQ(payload["exp"].asInt64(), 1'000'000 + KOVAOAUTHSERVER::kIdTokenSeconds);
  EXPECT_EQ(payload["auth_time"].asInt64(), 999'000);
  EXPECT_EQ(payload["nonce"], "n-0S6_WzA2Mj");
  EXPECT_EQ(payload["amr"].size(), 1u);
  EXPECT_EQ(payload["amr"][0], "pwd");
  EXPECT_EQ(payload["preferred_username"], "alice");
  facts.nonce.clear();
  EXPECT_FALSE(IdTokenPayload(facts).isMember("nonce")) << "no nonce asked, none given";

  // at_hash: the left half of SHA-256, base64url (the value computed apart,
  // with Python's hashlib and base64).
  EXPECT_EQ(AtHash("jHkWEdUXMU1BwAsC4vtUsZwnNQE"), "ua8qG_i69sZffxkNXo4bJQ");
}

TEST(OpenIdToken, SignedTokensVerifyOnlyUnchangedAndUnderTheirKey) {
  KOVAOAUTHSERVER::SigningKey stored;
  std::string why;
  ASSERT_TRUE(NewSigningKey(&stored, &why)) << why;
  // The key is read back from the stored PEM text, so the checks below also cover the way from the
  // store's form to a usable key.
  Pkey key = ReadPrivateKey(stored.private_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(stored.kid, Thumbprint(key.get()));
  // 32 bytes are 256 bits; at 6 bits a character that makes 42 full characters and a 43rd for the
  // rest, with no '=' padding.
  EXPECT_EQ(stored.kid.size(), 43u) << "base64url of 32 bytes";
  Json::Value jwk;
  ASSERT_TRUE(base::ParseStrictJson(stored.public_jwk, &jwk, nullptr));
  EXPECT_EQ(jwk["kty"], "RSA");
  EXPECT_EQ(jwk["e"], "AQAB");
  EXPECT_EQ(jwk["kid"], stored.kid);
  EXPECT_FALSE(jwk.isMember("d")) << "the public JWK holds no private part";
  std::string modulus;
  ASSERT_TRUE(base::Base64UrlDecode(jwk["n"].asString(), &modulus));
  // The modulus is measured in decoded bytes: 256 bytes make 2048 bits. A larger key passes as
  // well.
  EXPECT_GE(modulus.size() * 8, 2048u);

  Json::Value payload(Json::objectValue);
  payload["sub"] = "alice";
  const std::string jws = SignJws(key.get(), stored.kid, payload);
  Json::Value header;
  Json::Value read;
  ASSERT_TRUE(VerifyJws(key.get(), jws, &header, &read));
  EXPECT_EQ(read, payload);
  EXPECT_EQ(header["kid"], stored.kid);
  // JwsKid takes no key, so the kid it returns has not been verified; it can help to pick a key
  // but proves nothing about the token.
  EXPECT_EQ(JwsKid(jws), stored.kid);

  KOVAOAUTHSERVER::SigningKey other_stored;
  ASSERT_TRUE(NewSigningKey(&other_stored, &why)) << why;
  Pkey other = ReadPrivateKey(other_stored.private_pem);
  // A compact JWS is header.payload.signature. The first dot ends the header and the last one
  // starts the signature, so the forgeries below can replace one part and keep the others byte for
  // byte.
  const size_t dot = jws.find('.');
  const size_t last = jws.rfind('.');
  Json::Value changed = payload;
  changed["sub"] = "mallory";
  // Keeps the header with its dot, and the last dot with the genuine signature; the payload
  // between them is all that differs.
  const std::string forged_payload = jws.substr(0, dot + 1) +
                                     base::Base64UrlEncode(JsonText(changed)) + jws.substr(last);
  // The middle piece is the first dot and the payload; the final "." then leaves an empty third
  // part, so the token still has three parts and is not refused for its shape.
  const std::string none_header = base::Base64UrlEncode(std::string(R"({"alg":"none"})")) +
                                  jws.substr(dot, last - dot) + ".";
  struct Case {
    const char* name;
    std::string jws;
    // Borrowed from `key` and `other`, which must outlive the table. The row signed by `other`
    // still names stored.kid, so a matching kid must not be enough to pass.
    EVP_PKEY* key;
  } const kRefused[] = {
      {"payload changed", forged_payload, key.get()},
      {"another key's signature", SignJws(other.get(), stored.kid, payload), key.get()},
      {"checked against another key", jws, other.get()},
      {"alg none, no signature", none_header, key.get()},
      {"signature cut", jws.substr(0, last + 10), key.get()},
      {"two parts", jws.substr(0, last), key.get()},
  };
  for (const Case& c : kRefused) {
    EXPECT_FALSE(VerifyJws(c.key, c.jws, &header, &read)) << c.name;
  }
}

// Two rules meet here. A target may have any path when its origin is that of one of the client's
// redirect URIs, but a post-logout URI counts just as registered: third.example/signed-out passes
// and third.example/elsewhere does not.
TEST(Logout, RedirectRule) {
  ClientEntry app{"app", true, "https://app.example/cb", "openid", "App"};
  app.policy.redirect_uris = {"https://other.example/cb"};
  app.policy.post_logout_redirect_uris = {"https://third.example/signed-out"};
  // Copied after the policy is filled in, so that `enabled` is the one difference and the refusal
  // can have no other cause.
  ClientEntry off = app;
  off.enabled = false;
  struct Case {
    const char* name;
    std::optional<ClientEntry> client;
    const char* uri;
    // Appended percent-encoded, so "s 1" becomes "s%201". An empty state adds no parameter and
    // leaves the URI as it was given.
    const char* state;
    const char* target;  // "" for none: the signed-out page
  } const kCases[] = {
      {"same origin with state", app, "https://app.example/bye", "s 1",
       "https://app.example/bye?state=s%201"},
      {"same origin, query kept", app, "https://app.example/bye?x=1", "",
       "https://app.example/bye?x=1"},
      {"other origin", app, "https://evil.example/bye", "s", ""},
      {"the origin of a further redirect URI", app, "https://other.example/bye", "",
       "https://other.example/bye"},
      {"a registered post-logout URI", app, "https://third.example/signed-out", "",
       "https://third.example/signed-out"},
      {"beside a registered post-logout URI", app, "https://third.example/elsewhere", "", ""},
      {"no client known", std::nullopt, "https://app.example/bye", "s", ""},
      {"a disabled client", off, "https://app.example/bye", "s", ""},
      {"no URI asked", app, "", "s", ""},
  };
  for (const Case& c : kCases) {
    // A refusal comes back as nullopt, which value_or turns into the table's "".
    EXPECT_EQ(LogoutRedirect(c.client, c.uri, c.state).value_or(""), c.target) << c.name;
  }
}

}  // namespace
}  // namespace keywarden::authserver
