// The pages keep every value as text: hostile display names, scopes, user
// names and request values are escaped, slots are filled once, and no page
// carries script or inline style.
#include "pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "page_template.h"

namespace keywarden::authserver {
namespace {

constexpr char kHostile[] =
    "<script>alert('x')</script>\"><img src=x onerror=alert(1)>&amp;{{csrf}}{{{hidden}}}";
constexpr char kEscaped[] =
    "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&quot;&gt;&lt;img src=x "
    "onerror=alert(1)&gt;&amp;amp;{{csrf}}{{{hidden}}}";

// The page's own markup, with the escaped hostile text taken out, has no
// script, no image and no event handler or inline style attribute.
void ExpectNoActiveContent(std::string page) {
  for (size_t at; (at = page.find(kEscaped)) != std::string::npos;)
    page.erase(at, std::strlen(kEscaped));
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\s(on[a-z]+|style)=)", std::regex::icase)));
}

TEST(PageTemplate, SlotsAreFilledOnceAndEscaped) {
  struct Case {
    const char* name;
    std::string tmpl;
    Slots slots;
    std::string expected;
  } kCases[] = {
      {"text is escaped",
       "<p>{{a}}</p>",
       {.text = {{"a", "<b>&\"'"}}},
       "<p>&lt;b&gt;&amp;&quot;&#39;</p>"},
      {"a value naming a slot stays text",
       "{{a}}{{b}}",
       {.text = {{"a", "{{b}}"}, {"b", "B"}}},
       "{{b}}B"},
      {"markup slot takes rendered markup",
       "<ul>{{{items}}}</ul>",
       {.html = {{"items", Render("<li>{{x}}</li>", {.text = {{"x", "<i>"}}})}}},
       "<ul><li>&lt;i&gt;</li></ul>"},
      {"text cannot fill a markup slot", "{{{a}}}", {.text = {{"a", "<b>"}}}, ""},
      {"unfilled slot is empty", "x{{missing}}y", {}, "xy"},
      {"unclosed braces stay", "a {{ b", {}, "a {{ b"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Render(c.tmpl, c.slots).text(), c.expected) << c.name;
}

TEST(Pages, HostileValuesAppearAsText) {
  const std::vector<HiddenField> request = {{"state", kHostile}, {"scope", kHostile}};
  const std::string signin = SignInPage({.client_name = kHostile,
                                         .username = kHostile,
                                         .message = kHostile,
                                         .csrf = "c0ffee",
                                         .request = request})
                                 .text();
  const std::string consent = ConsentPage({.client_name = kHostile,
                                           .redirect_host = kHostile,
                                           .scopes = {kHostile, "read"},
                                           .username = kHostile,
                                           .csrf = "c0ffee",
                                           .request = request})
                                  .text();
  const std::string error = ErrorPage(kHostile, kHostile).text();
  struct Case {
    const char* name;
    const std::string& page;
    size_t shown;  // how many times the hostile text appears, escaped
  } kCases[] = {
      {"sign-in", signin, 5},   // client, user name, message, two hidden fields
      {"consent", consent, 6},  // client, user, host, a scope, two hidden fields
      {"error", error, 3},      // title twice (head and heading), message
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectNoActiveContent(c.page);
    size_t count = 0;
    for (size_t at = c.page.find(kEscaped); at != std::string::npos;
         at = c.page.find(kEscaped, at + 1))
      ++count;
    EXPECT_EQ(count, c.shown) << c.name << "\n" << c.page;
  }
  EXPECT_NE(consent.find(R"(<code class="scope">read</code>)"), std::string::npos);
  EXPECT_NE(signin.find(R"(<input type="hidden" name="csrf" value="c0ffee">)"), std::string::npos);
  EXPECT_NE(consent.find(R"(<input type="hidden" name="csrf" value="c0ffee">)"), std::string::npos);
}

TEST(Pages, ConsentWithoutScopeSaysSo) {
  const std::string page = ConsentPage({.client_name = "App", .csrf = "t"}).text();
  EXPECT_NE(page.find("No particular scope"), std::string::npos);
  EXPECT_EQ(page.find("<code class=\"scope\">"), std::string::npos);
}

}  // namespace
}  // namespace keywarden::authserver
