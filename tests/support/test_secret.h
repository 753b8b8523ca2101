// Secrets and digests for tests: passwords made at random for each run, and
// SHA-256 as the hex text the store keeps for every token and code and the
// tests' PAM checker (tests/pam/pam_test_checker.cpp) keeps for passwords.
// Written against OpenSSL here, apart from the base library's, so that a test
// comparing a stored digest does not check base's code against itself.
#pragma once

#include <string>

namespace keywarden::testing {

// 16 bytes from OpenSSL's CSPRNG as 32 lower-case hex digits. Fails the
// test when the source fails.
std::string RandomPassword();

// SHA-256 of `text` as 64 lower-case hex digits. Fails the test (and gives
// "") when OpenSSL fails.
std::string Sha256Hex(const std::string& text);

}  // namespace keywarden::testing
