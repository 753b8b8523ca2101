// HTML templates filled with escaped text. A template is a constant of this
// library; its slots are {{name}}, which takes text and writes it escaped,
// (base::EscapeHtml) and {{{name}}}, which takes Html: the output of another template. Nothing
// else can put markup into a page, so no request value ever becomes markup.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keywarden::authserver {

struct Slots;

// Markup made by Render (or joined from such markup); never from raw text.
class Html {
 public:
  Html() = default;
  const std::string& text() const { return text_; }
  // Appends another piece of markup.
  Html& operator+=(const Html& more) {
    text_ += more.text_;
    return *this;
  }

 private:
  friend Html Render(std::string_view, const Slots&);
  explicit Html(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct Slots {
  std::vector<std::pair<std::string_view, std::string>> text = {};  // for {{name}}
  std::vector<std::pair<std::string_view, Html>> html = {};         // for {{{name}}}
};

// Fills `tmpl`'s slots from `slots`. A slot without a value is left empty.
Html Render(std::string_view tmpl, const Slots& slots);

}  // namespace keywarden::authserver
