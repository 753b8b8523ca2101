// The client handlers' lookup of a client_id text: the numeric id of the
// client that has it, telling "no such client" apart from a failed read.
#pragma once

#include <string>

namespace KOVA {
class APIResponse;
}
namespace KOVAOAUTHSERVER {
class OAUTHDBClientInfo;
}

namespace plugin_frame {

// Asks the store's GetIndex for the id of the client whose client_id is
// `client_id`. True with `*index` set: the id, or 0 when no client has that
// client_id. False, with the store-error reply set, when the read itself
// failed (GetIndex also answers 0 then, with the store's error set).
bool LookUpClientIndex(KOVAOAUTHSERVER::OAUTHDBClientInfo& clients, const std::string& client_id,
                       KOVA::APIResponse* response, unsigned long* index);

}  // namespace plugin_frame
