// The request message of the password helper (layout in pamhelper.h).
#include <cstring>
#include <string>

#include "pamhelper/pamhelper.h"

namespace keywarden::pamhelper {
namespace {

// Packs an account name and a password into one request message and takes it apart again. Four
// magic bytes come first, then two 16-bit big-endian lengths, then both strings without
// terminators. EncodeRequest and DecodeRequest share the same name and password checks. Unusable
// input gives an empty string from the first, and false with the request left untouched from the
// second.
constexpr char kMagic[4] = {'K', 'W', 'P', '1'};

// Bytes from 0x80 up pass, so UTF-8 names work. Control bytes do not, NUL included, because RunPam
// hands the name on as a C string.
bool UsableName(const unsigned char* name, size_t size) {
  if (size == 0 || size > kMaxName) return false;
  for (size_t i = 0; i < size; ++i) {
    if (name[i] < 0x20 || name[i] == 0x7f) return false;
  }
  return true;
}

bool UsablePassword(const unsigned char* password, size_t size) {
  // A NUL is refused because Converse copies the password with strdup: "ab\0cd" would be checked
  // as "ab".
  return size > 0 && size <= kMaxPassword && std::memchr(password, '\0', size) == nullptr;
}

// The bytes 0x01 0x2c give 256 + 44 = 300.
size_t ReadLength(const unsigned char* at) { return (size_t{at[0]} << 8) | at[1]; }

}  // namespace

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kAccepted:
      return "accepted";
    case Verdict::kRefused:
      return "refused";
    case Verdict::kUnusable:
      return "account unusable";
    case Verdict::kUnavailable:
      return "unavailable";
    case Verdict::kMalformed:
      return "malformed request";
  }
  return "unknown verdict";
}

bool DecodeRequest(const unsigned char* message, size_t size, Request* request) {
  if (size < kHeaderSize || std::memcmp(message, kMagic, sizeof kMagic) != 0) return false;
  const size_t name_size = ReadLength(message + 4);
  const size_t password_size = ReadLength(message + 6);
  // An exact match refuses trailing bytes as well as missing ones, and keeps the reads below
  // inside the message.
  if (size != kHeaderSize + name_size + password_size) return false;
  const unsigned char* name = message + kHeaderSize;
  const unsigned char* password = name + name_size;
  if (!UsableName(name, name_size) || !UsablePassword(password, password_size)) return false;
  request->name.assign(reinterpret_cast<const char*>(name), name_size);
  request->password.assign(reinterpret_cast<const char*>(password), password_size);
  return true;
}

std::string EncodeRequest(const std::string& name, const std::string& password) {
  const auto* n = reinterpret_cast<const unsigned char*>(name.data());
  const auto* p = reinterpret_cast<const unsigned char*>(password.data());
  if (!UsableName(n, name.size()) || !UsablePassword(p, password.size())) return "";
  // Built in one buffer of its final size, so that no copy of the password
  // is left behind in a freed one; the caller wipes the message.
  std::string message;
  message.reserve(kHeaderSize + name.size() + password.size());
  message.append(kMagic, sizeof kMagic);
  for (size_t size : {name.size(), password.size()}) {
    message += static_cast<char>(size >> 8);
    message += static_cast<char>(size & 0xff);
  }
  message.append(name);
  message.append(password);
  return message;
}

}  // namespace keywarden::pamhelper
