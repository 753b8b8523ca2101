#include "signing_keys.h"

#include <syslog.h>

#include <chrono>
#include <mutex>

#include "authserver/signing_keys.h"
#include "jose.h"

namespace keywarden::authserver {
namespace {

using Clock = std::chrono::steady_clock;

// How long a read of the store's keys serves.
constexpr auto kKeyRefresh = std::chrono::seconds(1);

struct Cache {
  std::mutex mutex;
  std::shared_ptr<const KeySet> keys = std::make_shared<KeySet>();
  Clock::time_point read_at;
  bool read = false;  // false until the first read, and after ForgetKeys
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // never destroyed: workers may sign until exit
  return *cache;
}

// The store's published keys, parsed; keys already parsed in `before` are
// shared rather than parsed again.
bool ReadKeys(const KeySet& before, std::shared_ptr<const KeySet>* out) {
  std::vector<KOVAOAUTHSERVER::SigningKey> stored;
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::PublishedSigningKeys(&stored);
  if (!s.ok()) {
    syslog(LOG_ERR, "keywarden signing keys: %s", s.message.c_str());
    return false;
  }
  auto set = std::make_shared<KeySet>();
  for (KOVAOAUTHSERVER::SigningKey& key : stored) {
    std::shared_ptr<EVP_PKEY> parsed;
    if (const LoadedKey* known = before.Find(key.kid)) {
      parsed = known->key;
    } else {
      parsed = std::shared_ptr<EVP_PKEY>(ReadPrivateKey(key.private_pem).release(), EVP_PKEY_free);
    }
    if (!parsed) {
      syslog(LOG_ERR, "keywarden signing keys: the stored key %s cannot be read",
             key.kid.c_str());
      continue;
    }
    set->keys.push_back(LoadedKey{std::move(key), std::move(parsed)});
  }
  *out = std::move(set);
  return true;
}

}  // namespace

const LoadedKey* KeySet::signer() const {
  return !keys.empty() && keys.front().stored.retired == 0 ? &keys.front() : nullptr;
}

const LoadedKey* KeySet::Find(std::string_view kid) const {
  for (const LoadedKey& key : keys) {
    if (key.stored.kid == kid) return &key;
  }
  return nullptr;
}

std::shared_ptr<const KeySet> CurrentKeys() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const Clock::time_point now = Clock::now();
  if (!cache.read || now - cache.read_at >= kKeyRefresh) {
    std::shared_ptr<const KeySet> fresh;
    if (ReadKeys(*cache.keys, &fresh)) cache.keys = std::move(fresh);
    // A failed read is tried again after the same second, not on every
    // request.
    cache.read_at = now;
    cache.read = true;
  }
  return cache.keys;
}

void ForgetKeys() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.read = false;
}

bool CreateSigningKey(bool rotate, std::string* kid, bool* added, std::string* error) {
  *added = false;
  KOVAOAUTHSERVER::SigningKey key;
  if (!NewSigningKey(&key, error)) return false;
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::AddSigningKey(key, rotate, added);
  if (!s.ok()) {
    *error = s.message;
    return false;
  }
  if (*added) *kid = key.kid;
  ForgetKeys();
  return true;
}

}  // namespace keywarden::authserver
