/*
 * Binds each API name, version and method to its handler in one constant table, which GetAPITable
 * hands out with C linkage as a bare pointer.
 */
#include "frame/webapi-oauth/api_table.h"

#include "client/client.h"
#include "log/log.h"
#include "settings/settings.h"
#include "token/token.h"

extern "C" {

// The pointer carries no row count, so the null row marks the end: add rows above it, since a scan
// stopping there misses later ones.
const ApiTableEntry gTable[] = {
    {"KOVA.OAUTH.Common", 1, "get", common_get},
    {"KOVA.OAUTH.Common", 1, "set", common_set},
    {"KOVA.OAUTH.Client", 1, "list", client_list},
    {"KOVA.OAUTH.Client", 1, "get", client_get},
    {"KOVA.OAUTH.Client", 1, "add", client_add},
    {"KOVA.OAUTH.Client", 1, "enable", client_enable},
    {"KOVA.OAUTH.Client", 1, "disable", client_disable},
    {"KOVA.OAUTH.Client", 1, "del", client_del},
    {"KOVA.OAUTH.Token", 1, "list", token_list},
    {"KOVA.OAUTH.Token", 1, "revoke", token_revoke},
    {"KOVA.OAUTH.Token", 1, "verify", token_verify},
    {"KOVA.OAUTH.Log", 1, "list", log_list},
    {"KOVA.OAUTH.Log", 1, "del", log_del},
    {"KOVA.OAUTH.Log", 1, "add", log_add},
    {"KOVA.OAUTH.Log", 1, "export", log_export},
    {nullptr, 0, nullptr, nullptr},
};

const ApiTableEntry* GetAPITable() { return gTable; }

}  // extern "C"
