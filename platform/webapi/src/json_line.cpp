#include "json_line.h"

#include <json/writer.h>

#include <charconv>
#include <cstdint>
#include <cstring>

namespace webapi {
namespace {

// True for the bytes that a JSON string cannot hold as they are.
struct EscapeTable {
  bool escape[256] = {};
  constexpr EscapeTable() {
    for (int ch = 0; ch < 0x20; ++ch) escape[ch] = true;
    escape[static_cast<unsigned char>('"')] = true;
    escape[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

// True when one of the eight bytes of `word` needs an escape: a byte below
// 0x20, a quote or a backslash. Exact for the word as a whole (the usual
// "has a byte below n" and "has a zero byte" tests), so a word it passes is
// copied as it is.
constexpr bool WordNeedsEscape(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t quote = word ^ (kOnes * '"');
  const uint64_t backslash = word ^ (kOnes * '\\');
  return (((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
          ((backslash - kOnes) & ~backslash)) &
         kHigh;
}

void AppendQuoted(const char* text, size_t length, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  const char* run = text;  // the bytes not yet appended that need no escape
  const char* const end = text + length;
  for (const char* at = text; at != end; ++at) {
    // Eight bytes at a time while none of them needs an escape.
    while (end - at >= 8) {
      uint64_t word = 0;
      std::memcpy(&word, at, sizeof word);
      if (WordNeedsEscape(word)) break;
      at += 8;
    }
    if (at == end) break;
    const unsigned char ch = static_cast<unsigned char>(*at);
    if (!kEscape.escape[ch]) continue;
    out->append(run, static_cast<size_t>(at - run));
    run = at + 1;
    switch (ch) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        out->append("\\u00");
        out->push_back(kHex[ch >> 4]);
        out->push_back(kHex[ch & 0x0f]);
    }
  }
  out->append(run, static_cast<size_t>(end - run));
  out->push_back('"');
}

template <typename Integer>
void AppendInteger(Integer value, std::string* out) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, result.ptr);
}

}  // namespace

void AppendJsonLine(const Json::Value& value, std::string* out) {
  switch (value.type()) {
    case Json::nullValue:
      out->append("null");
      return;
    case Json::intValue:
      AppendInteger(value.asLargestInt(), out);
      return;
    case Json::uintValue:
      AppendInteger(value.asLargestUInt(), out);
      return;
    case Json::realValue:
      // JsonCpp's own digits (17 significant, no special floats), as its
      // stream writer writes them by default.
      out->append(Json::valueToString(value.asDouble()));
      return;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (value.getString(&begin, &end)) {
        AppendQuoted(begin, static_cast<size_t>(end - begin), out);
      } else {
        out->append("\"\"");
      }
      return;
    }
    case Json::booleanValue:
      out->append(value.asBool() ? "true" : "false");
      return;
    case Json::arrayValue: {
      // An array's iterator walks its elements in index order without
      // looking each index up. JsonCpp keeps only the indices that were
      // set: a gap reads, and is written, as null.
      out->push_back('[');
      Json::ArrayIndex next = 0;  // the index of the next element written
      for (auto it = value.begin(), end = value.end(); it != end; ++it) {
        for (; next < it.index(); ++next) out->append(next > 0 ? ",null" : "null");
        if (next > 0) out->push_back(',');
        AppendJsonLine(*it, out);
        ++next;
      }
      out->push_back(']');
      return;
    }
    case Json::objectValue: {
      out->push_back('{');
      bool first = true;
      for (auto it = value.begin(), end = value.end(); it != end; ++it) {
        if (!first) out->push_back(',');
        first = false;
        const char* name_end = nullptr;
        const char* name = it.memberName(&name_end);
        AppendQuoted(name, static_cast<size_t>(name_end - name), out);
        out->push_back(':');
        AppendJsonLine(*it, out);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace webapi
