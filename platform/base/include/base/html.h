// Escaping text for HTML, once for every page and download the package
// writes. Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace keywarden::base {

// Whether the apostrophe is escaped too. Element content and double-quoted
// attributes need only & < > "; a page that may quote an attribute with
// apostrophes escapes all five.
enum class Apostrophe { kEscape, kKeep };

// `text` with & < > " (and ' unless kKeep) written as character references,
// so that it stays text in element content and in quoted attribute values.
// Every other byte is copied unchanged.
std::string EscapeHtml(std::string_view text, Apostrophe apostrophe = Apostrophe::kEscape);

// The same, appended to `*out`.
void AppendEscapedHtml(std::string_view text, std::string* out,
                       Apostrophe apostrophe = Apostrophe::kEscape);

}  // namespace keywarden::base
