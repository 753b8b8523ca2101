// The password check of the tests' own PAM stack, run by pam_exec:
//   auth required pam_exec.so expose_authtok quiet /path/pam_test_checker ACCOUNTS
//   ... /path/pam_test_checker ACCOUNTS COUNT_FILE ITERATIONS
// ACCOUNTS holds lines "USER SHA256HEX" (the digest of the password), written
// by the test that set the stack up with passwords it made at random, or
// "USER !" for an account without a password. Exits 0 when PAM_USER has a
// line whose digest is that of the password on standard input (pam_exec ends
// it with a NUL byte), 1 otherwise. With COUNT_FILE, each run appends one
// line to it, so a test can count how often PAM ran the check. With
// ITERATIONS, an account that has a password costs that many PBKDF2-SHA256
// rounds before the comparison, as a system's password hash does, while an
// unknown or passwordless account is refused at once: the timing of a real
// stack.
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "base/sha256.h"

int main(int argc, char** argv) {
  const char* user = std::getenv("PAM_USER");
  const char* type = std::getenv("PAM_TYPE");
  if (argc < 2 || argc > 4 || user == nullptr || type == nullptr || std::string(type) != "auth") return 1;
  std::string password((std::istreambuf_iterator<char>(std::cin)),
                       std::istreambuf_iterator<char>());
  if (const size_t nul = password.find('\0'); nul != std::string::npos) password.resize(nul);
  if (argc >= 3) {
    std::ofstream(argv[2], std::ios::app) << user << "\n";
  }
  const int iterations = argc >= 4 ? std::atoi(argv[3]) : 0;
  std::ifstream accounts(argv[1]);
  std::string line;
  const std::string digest = keywarden::base::Sha256Hex(password);
  while (std::getline(accounts, line)) {
    std::istringstream fields(line);
    std::string name;
    std::string expected;
    if (!(fields >> name >> expected) || name != user || expected == "!") continue;
    if (iterations > 0) {
      unsigned char hashed[32];
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size()), iterations, EVP_sha256(), sizeof hashed,
                        hashed);
    }
    if (!digest.empty() && expected == digest) return 0;
  }
  return 1;
}
