// keywarden keys: the OpenID provider's signing keys.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "authserver/signing_keys.h"
#include "commands.h"
#include "oauthstore/openid.h"
#include "options.h"

namespace keywarden::cli {
namespace {

// Takes exactly one word and either prints the published ID token keys or makes a new signing key.
// Both paths go to the store through outside calls and keep nothing between runs. A key's state is
// read from its retired time alone: zero means that it signs, anything else is the moment from
// which its remaining published time counts.
constexpr char kKeysUsage[] = "usage: keywarden keys (list | rotate)\n";
constexpr char kKeysHelp[] =
    "The keys that sign ID tokens. They live in the store (etc/oauth.db, or the\n"
    "PostgreSQL database), so every server on it signs with the same key.\n"
    "\n"
    "  list     every published key: kid (its RFC 7638 thumbprint), algorithm,\n"
    "           creation time (UTC), and whether it signs or is only published\n"
    "  rotate   make a new RS256 key the signing key. Running servers sign with\n"
    "           it within a second; the old key stays published for 11 minutes\n"
    "           (an ID token's 10-minute life and a minute's margin), so tokens\n"
    "           it signed still verify, and then leaves the key set\n"
    "  -h, --help  this text\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 usage error.\n";

// Takes seconds since the Unix epoch, so 0 gives 1970-01-01T00:00:00Z. gmtime_r fills the local tm
// instead of a shared static one, and a four-digit year needs 20 characters plus the terminator,
// well within the 32.
std::string UtcText(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

int List() {
  std::vector<KOVAOAUTHSERVER::SigningKey> keys;
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::PublishedSigningKeys(&keys);
  if (!s.ok()) {
    return CommandError("keys", s.message);
  }
  // An empty key set is not a failure: the hint is printed, the loop does nothing and the exit
  // status is still 0.
  if (keys.empty()) std::printf("no signing key (keywarden init makes one)\n");
  for (const KOVAOAUTHSERVER::SigningKey& key : keys) {
    // With the 11 minutes of the help text, a key retired at 1000 is shown as published until
    // 1660, which is 1970-01-01T00:27:40Z.
    const std::string role =
        key.retired == 0 ? "signing"
                         : "published until " +
                               UtcText(key.retired + KOVAOAUTHSERVER::kSigningKeyOverlap);
    std::printf("%s  %s  created %s  %s\n", key.kid.c_str(), key.alg.c_str(),
                UtcText(key.created).c_str(), role.c_str());
  }
  return kExitOk;
}

int Rotate() {
  std::string kid;
  std::string error;
  bool added = false;
  // The true asks for a new key even when the store has one; init passes false, which keeps an
  // existing key, and reads added to tell the two apart.
  if (!authserver::CreateSigningKey(true, &kid, &added, &error)) {
    return CommandError("keys", error);
  }
  std::printf("the new signing key is %s; running servers sign with it within a second\n",
              kid.c_str());
  return kExitOk;
}

}  // namespace

int RunKeys(int argc, char** argv) {
  const std::vector<std::string> args = SplitOptions(argc, argv);
  if (args.size() == 1 && IsHelp(args[0])) {
    std::printf("%s\n%s", kKeysUsage, kKeysHelp);
    return kExitOk;
  }
  if (args.size() == 1 && args[0] == "list") return List();
  if (args.size() == 1 && args[0] == "rotate") return Rotate();
  // A missing, unknown or surplus word ends here before the store is touched, so "keys rotate now"
  // rotates nothing.
  return UsageError("keys", "", kKeysUsage);
}

}  // namespace keywarden::cli
