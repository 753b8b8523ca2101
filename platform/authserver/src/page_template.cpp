/*
 * Copies the template from left to right and replaces each slot with its values from the list that
 * the brace count selects. Values go straight to the output and are not scanned again, so braces
 * inside a value stay plain text.
 */
#include "page_template.h"

#include "base/html.h"

namespace keywarden::authserver {

Html Render(std::string_view tmpl, const Slots& slots) {
  std::string out;
  out.reserve(tmpl.size() * 2);
  while (!tmpl.empty()) {
    const size_t open = tmpl.find("{{");
    out.append(tmpl.substr(0, open));
    if (open == std::string_view::npos) break;
    tmpl.remove_prefix(open);
    // Test for three braces first: a markup slot also begins with the two of a text slot.
    const bool markup = tmpl.starts_with("{{{");
    const std::string_view closing = markup ? "}}}" : "}}";
    const size_t start = markup ? 3 : 2;
    const size_t close = tmpl.find(closing, start);
    if (close == std::string_view::npos) {  // not a slot: keep the text as it is
      out.append(tmpl);
      break;
    }
    const std::string_view name = tmpl.substr(start, close - start);
    if (markup) {
      // Entries are not unique by name: a name listed twice is written twice, in list order.
      for (const auto& [slot, value] : slots.html) {
        if (slot == name) out += value.text();
      }
    } else {
      for (const auto& [slot, value] : slots.text) {
        if (slot == name) base::AppendEscapedHtml(value, &out);
      }
    }
    tmpl.remove_prefix(close + closing.size());
  }
  return Html(std::move(out));
}

}  // namespace keywarden::authserver
