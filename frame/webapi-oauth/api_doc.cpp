// What each row of gTable reads and answers, for `keywarden call --list` and
// docs/api.md. Parameter names come from the same constants the handlers
// read, and each entry names its row by the row's handler, so neither a
// parameter nor a method is spelt here a second time.
#include "frame/host/api_doc.h"

#include "client/client.h"
#include "frame/constants.h"
#include "log/log.h"
#include "settings/settings.h"
#include "token/token.h"

namespace {

using plugin_frame::param::kAccessToken;
using plugin_frame::param::kClientId;
using plugin_frame::param::kDisplayName;
using plugin_frame::param::kId;
using plugin_frame::param::kLimit;
using plugin_frame::param::kMsg;
using plugin_frame::param::kOffset;
using plugin_frame::param::kRedirectUri;
using plugin_frame::param::kScope;
using plugin_frame::param::kSubstr;
using plugin_frame::param::kTokenExpired;

constexpr ApiParamDoc kNone[] = {{nullptr, nullptr, 0, nullptr}};

constexpr ApiParamDoc kCommonSet[] = {
    {kTokenExpired, "integer", 1,
     "token lifetime in seconds, 1 or more; above 604800 (7 days) it is stored as 604800"},
    {nullptr, nullptr, 0, nullptr}};

constexpr ApiParamDoc kClientGet[] = {
    {kClientId, "string", 0, "the client's OAuth identifier; when given it alone selects the client"},
    {kId, "integer", 0, "the numeric id that the listing shows; used when client_id is not given"},
    {nullptr, nullptr, 0, nullptr}};

constexpr ApiParamDoc kClientAdd[] = {
    {kRedirectUri, "string", 1, "https URI, or http to a loopback host; no userinfo, wildcard or fragment"},
    {kScope, "string", 0, "the scope the client may be granted, e.g. \"profile email\""},
    {kDisplayName, "string", 1, "the name shown for the client and beside its tokens"},
    {nullptr, nullptr, 0, nullptr}};

constexpr ApiParamDoc kClientSwitch[] = {
    {kClientId, "string", 0, "one client by its OAuth identifier; when given, id is not looked at"},
    {kId, "integer or array of integers", 0,
     "numeric ids from the listing; ids of 0 or below are skipped"},
    {nullptr, nullptr, 0, nullptr}};

constexpr ApiParamDoc kTokenRevoke[] = {
    {kId, "integer or array of integers", 1,
     "token ids from the listing; ids of 0 or below are skipped"},
    {nullptr, nullptr, 0, nullptr}};

constexpr ApiParamDoc kTokenVerify[] = {
    {kAccessToken, "string", 1,
     "the access token itself; without it the empty text is verified (1101)"},
    {nullptr, nullptr, 0, nullptr}};

constexpr ApiParamDoc kLogList[] = {
    {kLimit, "integer", 0, "entries per page; without it the whole log comes at once"},
    {kOffset, "integer", 0, "entries skipped from the newest; only read with limit"},
    {kSubstr, "string", 0, "only entries whose message contains this text"},
    {nullptr, nullptr, 0, nullptr}};

constexpr ApiParamDoc kLogAdd[] = {
    {kMsg, "string", 1, "the entry's text, stored exactly as sent"},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// In gTable's order. The host pairs each row with the first entry of the
// row's handler; the command line's tests check that every row is described
// and that docs/api.md shows exactly this table.
__attribute__((used, section("kova_api_doc"))) const ApiMethodDoc kApiDocs[] = {
    {common_get, kNone, "the settings object as the file holds it (null when unreadable)"},
    {common_set, kCommonSet, "null"},
    {client_list, kNone,
     "{client: [{id, enable, redirect_uri, scope, display_name}], total}; no client_id or secret"},
    {client_get, kClientGet,
     "{client: {id, enable, client_id, client_secret, redirect_uri, scope, display_name}}"},
    {client_add, kClientAdd,
     "the new client: {id, enable, client_id, client_secret, redirect_uri, scope, display_name}"},
    {client_enable, kClientSwitch, "null"},
    {client_disable, kClientSwitch, "null"},
    {client_del, kClientSwitch, "null; the client's tokens are removed with it"},
    {token_list, kNone,
     "{token: [{id, username, scope, ip, expired_time, display_name}], total}; no token strings"},
    {token_revoke, kTokenRevoke, "null; one activity-log entry per revoked token"},
    {token_verify, kTokenVerify, "{active, username, client_id, scope, expired_time}"},
    {log_list, kLogList, "{log: [{timestamp, msg}], total}; newest first, total counts all matches"},
    {log_del, kNone, "null; the log then holds one entry, \"Clear Logs\""},
    {log_add, kLogAdd, "null"},
    {log_export, kNone,
     "not an envelope: a header block and the whole log as an HTML document, newest first"},
};
