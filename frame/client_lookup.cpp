/*
 * Turns a client_id text into a numeric id, using the store's error code to settle what a 0 means.
 */
#include "frame/client_lookup.h"

#include "frame/reply.h"
#include "oauth_db.h"

namespace plugin_frame {

bool LookUpClientIndex(KOVAOAUTHSERVER::OAUTHDBClientInfo& clients, const std::string& client_id,
                       KOVA::APIResponse* response, unsigned long* index) {
  *index = clients.GetIndex(client_id);
  // An error code beside a nonzero id is ignored.
  if (*index == 0 && clients.GetErrCode() != KOVAOAUTHSERVER::kErrNone) {
    ReplyStoreError(response, clients);
    return false;
  }
  return true;
}

}  // namespace plugin_frame
