// The KEYWARDEN.Server plug-in's API table and the description of each row
// (for `keywarden call --list` and docs/api.md). The host loads it from the
// lib folder beside KOVA.OAUTH and serves it with the same admin key,
// envelope and error codes.
#include "api_doc.h"
#include "api_table_entry.h"
#include "handlers.h"

extern "C" {

// Publishes the server's admin calls to the host that loads this plug-in and describes them for
// the API listing. GetAPITable hands out gTable, whose rows tie an API name, version and method to
// a handler. The descriptions are kept apart: kApiDocs goes into its own linker section and names
// the same handlers, each with a parameter list and the shape of its result. A new method
// therefore needs a row in both arrays, at the same position. The table and the parameter lists
// end with an empty row instead of carrying a length.
__attribute__((visibility("default"))) extern const ApiTableEntry gTable[];
// Visibility is set on the declaration and carries over to the definition below, so the symbol
// stays exported even when the library is built with hidden visibility by default.
__attribute__((visibility("default"))) const ApiTableEntry* GetAPITable();

// A const array at namespace scope has internal linkage in C++ unless it was declared extern
// before, so the declaration above is what makes this symbol visible outside. The null row has to
// stay last, and new rows go before it.
const ApiTableEntry gTable[] = {
    {"KEYWARDEN.Server.Client", 1, "get", server_client_get},
    {"KEYWARDEN.Server.Client", 1, "set", server_client_set},
    {"KEYWARDEN.Server.Client", 1, "rotate_secret", server_client_rotate_secret},
    {"KEYWARDEN.Server.Session", 1, "list", server_session_list},
    {"KEYWARDEN.Server.Session", 1, "end", server_session_end},
    {"KEYWARDEN.Server.Session", 1, "end_account", server_session_end_account},
    {"KEYWARDEN.Server.Consent", 1, "list", server_consent_list},
    {"KEYWARDEN.Server.Consent", 1, "revoke", server_consent_revoke},
    {"KEYWARDEN.Server.Key", 1, "list", server_key_list},
    {"KEYWARDEN.Server.Key", 1, "rotate", server_key_rotate},
    {"KEYWARDEN.Server.Account", 1, "get", server_account_get},
    {"KEYWARDEN.Server.Account", 1, "end", server_account_end},
    {nullptr, 0, nullptr, nullptr},
};

// No count is returned with the pointer, so a caller has to stop at the row whose names are null.
const ApiTableEntry* GetAPITable() { return gTable; }

}  // extern "C"

namespace {

// The third column is 1 for a parameter the call requires and 0 for one it does not. Both
// selectors have 0 because either is enough by itself; client_id wins when both are given.
constexpr ApiParamDoc kNamedClient[] = {
    {"client_id", "string", 0, "the client's OAuth identifier; when given it alone selects the client"},
    {"id", "integer", 0, "the numeric id of KOVA.OAUTH.Client list; used when client_id is not given"},
    {nullptr, nullptr, 0, nullptr}};

// The settings are optional because one that is left out keeps its stored value. The two URI lists
// are replaced as a whole: to add a third URI to a list of two, send all three.
constexpr ApiParamDoc kClientSet[] = {
    {"client_id", "string", 0, "the client's OAuth identifier; when given it alone selects the client"},
    {"id", "integer", 0, "the numeric id of KOVA.OAUTH.Client list; used when client_id is not given"},
    {"public", "boolean", 0,
     "true: a public client (no secret, token_endpoint_auth_method none, PKCE, never "
     "client_credentials); false: confidential"},
    {"grant_types", "array of strings", 0,
     "the allowed grants among authorization_code, refresh_token, client_credentials and "
     "urn:ietf:params:oauth:grant-type:device_code"},
    {"resource_server", "boolean", 0,
     "true: may introspect other clients' tokens (confidential clients only)"},
    {"redirect_uris", "array of strings", 0,
     "redirect URIs beyond the registered one, each by the rule of Client add; replaces the list"},
    {"post_logout_redirect_uris", "array of strings", 0,
     "where logout may return to, each by the rule of Client add; replaces the list"},
    {nullptr, nullptr, 0, nullptr}};

// `grace` is required although 0 is a valid value, so the caller has to choose between ending the
// old secret at once and letting it overlap. The upper bound is 30 * 86400 = 2592000 seconds.
constexpr ApiParamDoc kRotateSecret[] = {
    {"client_id", "string", 0, "the client's OAuth identifier; when given it alone selects the client"},
    {"id", "integer", 0, "the numeric id of KOVA.OAUTH.Client list; used when client_id is not given"},
    {"grace", "integer", 1,
     "seconds the previous secret keeps working, 0 (ends at once) to 2592000 (30 days)"},
    {nullptr, nullptr, 0, nullptr}};

// Holds just the end row, so a method without parameters is read by the same loop as the others
// and needs no null pointer.
constexpr ApiParamDoc kNone[] = {{nullptr, nullptr, 0, nullptr}};

// Kept apart from kAccount because the name is optional here: server_session_list calls Username
// with `optional` true.
constexpr ApiParamDoc kAccountFilter[] = {
    {"username", "string", 0, "only this account's; without it every account's"},
    {nullptr, nullptr, 0, nullptr}};

// The two filters combine: with both given, only the consent of that account to that client is
// listed.
constexpr ApiParamDoc kConsentFilter[] = {
    {"username", "string", 0, "only this account's; without it every account's"},
    {"client_id", "string", 0, "only those given to this client"},
    {nullptr, nullptr, 0, nullptr}};

// The id is a string, unlike the integer ids of tokens in Account get.
constexpr ApiParamDoc kSessionEnd[] = {
    {"id", "string", 1, "the session's id from Session list"},
    {nullptr, nullptr, 0, nullptr}};

// Shared by the three calls that act on one whole account. Their handlers refuse an absent or
// empty name, hence the 1.
constexpr ApiParamDoc kAccount[] = {
    {"username", "string", 1, "the account's name"},
    {nullptr, nullptr, 0, nullptr}};

// Both are required, as in server_consent_revoke. Forgetting all consents of an account is left to
// Account end, which also ends its tokens and sessions.
constexpr ApiParamDoc kConsentRevoke[] = {
    {"username", "string", 1, "the account's name"},
    {"client_id", "string", 1, "the client the consent was given to"},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// In gTable's order.
__attribute__((used, section("kova_api_doc"))) const ApiMethodDoc kApiDocs[] = {
    {server_client_get, kNamedClient,
     "{client_id, policy: {public, grant_types, resource_server, redirect_uris, "
     "post_logout_redirect_uris}, previous_secret_until}; 0: no previous secret accepted"},
    {server_client_set, kClientSet,
     "{client_id, policy} as stored; parameters not given stay as they were; one activity-log entry"},
    {server_client_rotate_secret, kRotateSecret,
     "{client_id, client_secret, previous_secret_until}; the new secret, shown here once; "
     "logged"},
    {server_session_list, kAccountFilter,
     "{session: [{id, username, address, started, last_used, expired_time, clients: "
     "[{client_id, display_name}]}], total}; live sessions, newest sign-in first"},
    {server_session_end, kSessionEnd,
     "{ended}; false when it had already ended; its next authorization asks for the password"},
    {server_session_end_account, kAccount, "{ended}: how many sessions; logged when any"},
    {server_consent_list, kConsentFilter,
     "{consent: [{username, client_id, display_name, scope, created}], total}"},
    {server_consent_revoke, kConsentRevoke,
     "{revoked}; the client's next request asks the account again; logged"},
    {server_key_list, kNone,
     "{key: [{kid, alg, created, signing, retired, published_until}], total}; the signing key first"},
    {server_key_rotate, kNone,
     "{kid}: the new signing key, as `keywarden keys rotate` makes it; the old one stays published"},
    {server_account_get, kAccount,
     "{username, tokens: [{id, client_id, display_name, scope, expired_time, ip, flow_type}], "
     "sessions, consents} as Session list and Consent list show them"},
    {server_account_end, kAccount,
     "{tokens, sessions, consents, codes}: all revoked, ended or forgotten in one step; logged"},
};
