/*
 * Renders the compiled-in template and a few short strings from one shared map, and checks the
 * text that comes out or that rendering is refused.
 */
#include "lighttpd_conf.h"

#include <gtest/gtest.h>

namespace webapi::front {
namespace {

// An entry that no placeholder names is ignored, but a placeholder without an entry fails
// TemplateRenders, so a new one in the template needs a value here too.
const std::map<std::string, std::string> kValues = {
    {"bind", "127.0.0.1"},         {"port", "8080"},       {"document_root", "/srv/web"},
    {"log_dir", "/srv/log"},       {"run_dir", "/srv/run"}, {"socket", "/srv/run/fcgi.sock"},
    {"user", ""},                  {"group", ""},          {"max_request_kib", "1024"},
    {"lighttpd_workers", "3"},
};

// The compiled-in template names only values the supervisor gives, and the
// API's socket ends up in it.
TEST(RenderConf, TemplateRenders) {
  std::string out;
  std::string error;
  ASSERT_TRUE(RenderConf(kLighttpdTemplate, kValues, &out, &error)) << error;
  EXPECT_EQ(out.find("{{"), std::string::npos);
  EXPECT_NE(out.find("\"socket\" => \"/srv/run/fcgi.sock\""), std::string::npos);
  // The newline pins the end of the value: a rendered 80801 would not match.
  EXPECT_NE(out.find("server.port = 8080\n"), std::string::npos);
  EXPECT_NE(out.find("server.max-request-size = 1024\n"), std::string::npos);
  EXPECT_NE(out.find("server.max-worker = 3\n"), std::string::npos);
}

TEST(RenderConf, RefusesUnknownNamesAndQuotes) {
  std::string out;
  std::string error;
  EXPECT_FALSE(RenderConf("a {{nope}} b", kValues, &out, &error));
  // A copy, since kValues is const and shared by both tests.
  auto values = kValues;
  values["document_root"] = "/srv/we\"b";
  EXPECT_FALSE(RenderConf("root = \"{{document_root}}\"", values, &out, &error));
  EXPECT_TRUE(RenderConf("x {{port}} y {{bind}}", kValues, &out, &error));
  EXPECT_EQ(out, "x 8080 y 127.0.0.1");
}

}  // namespace
}  // namespace webapi::front
