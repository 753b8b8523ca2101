// The published signing keys of this process, read from the store at most
// once a second and kept parsed, so a request costs no store read and no
// PEM parse, and a rotation is seen within a second. Safe from any thread.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oauthstore/openid.h"

namespace keywarden::authserver {

struct LoadedKey {
  KOVAOAUTHSERVER::SigningKey stored;
  std::shared_ptr<EVP_PKEY> key;  // non-null
};

struct KeySet {
  std::vector<LoadedKey> keys;  // the signing key first, when there is one

  // The key that signs; null when the store has none.
  const LoadedKey* signer() const;
  // The published key `kid`; null when there is none.
  const LoadedKey* Find(std::string_view kid) const;
};

// The keys as the store held them at most a second ago. A store failure
// keeps the last set read (an empty one when none was); never null.
std::shared_ptr<const KeySet> CurrentKeys();

// Forgets the kept set, so the next CurrentKeys reads the store (tests and
// the benchmark, after changing keys in-process).
void ForgetKeys();

}  // namespace keywarden::authserver
