#include "form.h"

namespace keywarden::authserver {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Decode(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') return false;
    out->push_back(c);
  }
  return true;
}

}  // namespace

bool FormParams::Parse(std::string_view text, FormParams* out) {
  out->pairs_.clear();
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    std::string name;
    std::string value;
    if (!Decode(item.substr(0, eq), &name)) return false;
    if (eq != std::string_view::npos && !Decode(item.substr(eq + 1), &value)) return false;
    pairs.emplace_back(std::move(name), std::move(value));
  }
  out->pairs_ = std::move(pairs);
  return true;
}

std::optional<std::string> FormParams::Get(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return v.empty() ? std::nullopt : std::optional<std::string>(v);
  }
  return std::nullopt;
}

bool FormParams::Repeated(std::string_view name) const {
  int seen = 0;
  for (const auto& pair : pairs_) {
    if (pair.first == name && ++seen > 1) return true;
  }
  return false;
}

}  // namespace keywarden::authserver
