// Fuzz target: the settings reader and common_set on an arbitrary settings
// document.
//
// Input layout: byte 0 picks the token_expired parameter of the request
// (absent, in range, out of range, of the wrong type); the rest is the
// settings file's content.
//
// After every input: fromFile accepts exactly what the host's strict JSON
// reader accepts, with the same value; common_set answers 117 "Read Conf
// failed" for a file that is not one JSON object, 114 for a bad parameter,
// and in both cases leaves the file's bytes as they were; on success the file
// is the old object with only token_expired changed, still mode 0600, and no
// temporary file is left in the folder.
#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "base/strict_json.h"
#include "fuzz/fuzz_support.h"
#include "keywarden/paths.h"
#include "scratch_root.h"
#include "settings/settings.h"
#include "webapi/host.h"

namespace {

constexpr int kMaxLifetime = 604800;

// The parameter byte 0 picks; "absent" is the null entry with `present` false.
struct Param {
  bool present;
  const char* json;
};
constexpr Param kParams[] = {
    {false, "null"},        {true, "0"},          {true, "-1"},      {true, "1"},
    {true, "60"},           {true, "3600"},       {true, "604800"},  {true, "604801"},
    {true, "2147483647"},   {true, "2147483648"}, {true, "\"3600\""}, {true, "1.5"},
    {true, "null"},         {true, "[3600]"},     {true, "true"},    {true, "{}"},
};
constexpr size_t kParamCount = sizeof kParams / sizeof kParams[0];

const webapi::PluginHost* g_host = nullptr;

Json::Value ParseOrDie(const char* text) {
  Json::Value value;
  std::string error;
  keywarden::fuzz::Require(keywarden::base::ParseStrictJson(text, &value, &error), "table JSON", text);
  return value;
}

bool TempFileLeft() {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(keywarden::kEtcDir), ::closedir);
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::string(entry->d_name).starts_with(".oauth.cfg.")) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_host = &keywarden::fuzz::LoadHost();
  keywarden::fuzz::ResetRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using keywarden::fuzz::Require;
  if (size < 1) return 0;
  const Param& param = kParams[data[0] % kParamCount];
  const std::string document(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string path = keywarden::kSettingsPath;
  keywarden::fuzz::WriteFileBytes(path, document);

  // The reader against the host's strict reader.
  Json::Value strict;
  std::string strict_error;
  const bool strict_ok = keywarden::base::ParseStrictJson(document, &strict, &strict_error);
  Json::Value read(Json::arrayValue);  // a marker: fromFile must leave it on failure
  read.append("untouched");
  const bool read_ok = fromFile(read, path);
  Require(read_ok == strict_ok, read_ok ? "fromFile accepts what the strict reader refuses"
                                        : "fromFile refuses what the strict reader accepts",
          strict_error);
  if (read_ok) {
    Require(read == strict, "fromFile reads the same value");
  } else {
    Require(read.isArray() && read.size() == 1 && read[0] == "untouched",
            "a failed fromFile leaves the value unchanged");
  }

  // common_set on that document.
  Json::Value params(Json::objectValue);
  if (param.present) params["token_expired"] = ParseOrDie(param.json);
  const webapi::Reply reply = g_host->Dispatch("KOVA.OAUTH.Common", 1, "set", params);
  Require(reply.http_status == 200 && !reply.raw, "common_set answers with an envelope", reply.body);
  keywarden::fuzz::RequireEnvelope(reply.body, reply.success);
  Json::Value envelope;
  std::string error;
  keywarden::base::ParseStrictJson(reply.body, &envelope, &error);
  const std::string after = keywarden::scratch::FileText(path);
  Require(!TempFileLeft(), "no temporary settings file left");

  if (!strict_ok || !strict.isObject()) {
    Require(!reply.success && envelope["error"]["code"] == 117 &&
                envelope["error"]["detail"] == "Read Conf failed",
            "an unreadable settings file is 117 Read Conf failed", reply.body);
    Require(after == document, "an unreadable settings file is left as it was");
    return 0;
  }
  const Json::Value& value = params["token_expired"];
  const bool good = param.present && value.isInt() && value.asInt() > 0;
  if (!good) {
    Require(!reply.success && envelope["error"]["code"] == 114 &&
                envelope["error"]["detail"] == "Bad Parameter",
            "a bad token_expired is 114 Bad Parameter", reply.body);
    Require(after == document, "a refused set leaves the file as it was");
    return 0;
  }
  Require(reply.success && envelope["data"].isNull(), "a good set succeeds with null", reply.body);
  Json::Value written;
  Require(keywarden::base::ParseStrictJson(after, &written, &error) && written.isObject(),
          "the written settings file parses", after);
  Json::Value expected = strict;
  expected["token_expired"] = std::min(value.asInt(), kMaxLifetime);
  Require(written == expected, "only token_expired changed", after);
  struct stat st {};
  Require(::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600,
          "the settings file keeps mode 0600");
  return 0;
}
