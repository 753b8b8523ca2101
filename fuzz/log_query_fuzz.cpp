// Fuzz target: the store's log option text and condition text.
//
// Input layout: byte 0 flags (bit 0: first add the message below); byte 1
// the option's length, then the option; then one byte the condition's
// length, then the condition; the rest is the message.
//
// After every input: OAUTHDBLog::Get accepts exactly the option forms a small
// reference parser accepts (refusing the rest with kErrBadOption and adding
// nothing to the output); what it returns is, byte for byte, the entries
// whose msg contains the condition as a plain substring, in the order and page
// the option asks for, as read back through a connection of our own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "fuzz/fuzz_support.h"
#include "keywarden/paths.h"
#include "oauth_db.h"
#include "scratch_root.h"

namespace {

constexpr unsigned kResetEvery = 1024;
unsigned g_inputs = 0;

// What an accepted option asks for.
struct Page {
  bool ordered = false;
  int64_t limit = -1;
  int64_t offset = 0;
};

// Outcome of the reference parse: accepted with a page, refused, or an
// integer out of the 64-bit range (where refusing and accepting are both
// defensible, so the target does not judge).
enum class Verdict { kAccept, kRefuse, kOutOfRange };

Verdict ParseDecimal(std::string_view text, int64_t* value) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return Verdict::kRefuse;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t result = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return Verdict::kRefuse;
    const int digit = c - '0';
    if (result < (std::numeric_limits<int64_t>::min() + digit) / 10) overflow = true;
    if (!overflow) result = result * 10 - digit;
  }
  if (overflow) return Verdict::kOutOfRange;
  if (!negative) {
    if (result == std::numeric_limits<int64_t>::min()) return Verdict::kOutOfRange;
    result = -result;
  }
  *value = result;
  return Verdict::kAccept;
}

Verdict ParseOption(std::string_view option, Page* page) {
  *page = Page();
  if (option.empty()) return Verdict::kAccept;
  constexpr std::string_view kOrder = "order by timestamp desc";
  constexpr std::string_view kLimit = " limit ";
  constexpr std::string_view kOffset = " offset ";
  if (!option.starts_with(kOrder)) return Verdict::kRefuse;
  option.remove_prefix(kOrder.size());
  page->ordered = true;
  if (option.empty()) return Verdict::kAccept;
  if (!option.starts_with(kLimit)) return Verdict::kRefuse;
  option.remove_prefix(kLimit.size());
  const size_t offset_at = option.find(kOffset);
  const Verdict limit = ParseDecimal(option.substr(0, offset_at), &page->limit);
  if (limit != Verdict::kAccept || offset_at == std::string_view::npos) return limit;
  return ParseDecimal(option.substr(offset_at + kOffset.size()), &page->offset);
}

struct Entry {
  int64_t id;
  int64_t timestamp;
  std::string msg;
};

std::vector<Entry> AllEntries() {
  Json::Value rows;
  std::string error;
  keywarden::fuzz::Require(
      keywarden::scratch::RawDb(keywarden::scratch::RawDb::kReadOnly)
          .Query("SELECT id, CAST(timestamp AS INTEGER) AS timestamp, msg FROM oauth_log "
                 "ORDER BY id",
                 &rows, &error),
      "read the log", error);
  std::vector<Entry> entries;
  // The message as bytes: a NUL inside it is part of it.
  for (const Json::Value& row : rows) {
    entries.push_back({row["id"].asInt64(), row["timestamp"].asInt64(), row["msg"].asString()});
  }
  return entries;
}

std::vector<Entry> Expected(const std::string& condition, const Page& page) {
  std::vector<Entry> all = AllEntries();
  std::vector<Entry> hits;
  for (Entry& e : all) {
    if (e.msg.find(condition) != std::string::npos) hits.push_back(std::move(e));
  }
  if (!page.ordered) return hits;  // compared in id order
  std::sort(hits.begin(), hits.end(), [](const Entry& a, const Entry& b) {
    return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a.id > b.id;
  });
  const size_t offset = page.offset < 0 ? 0 : static_cast<size_t>(std::min<int64_t>(
                                                    page.offset, static_cast<int64_t>(hits.size())));
  hits.erase(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(offset));
  if (page.limit >= 0 && static_cast<uint64_t>(page.limit) < hits.size()) {
    hits.resize(static_cast<size_t>(page.limit));
  }
  return hits;
}

// Takes `n` bytes (fewer at the end) off the front of `in`.
std::string Take(std::string_view* in, size_t n) {
  n = std::min(n, in->size());
  std::string out(in->substr(0, n));
  in->remove_prefix(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  keywarden::fuzz::ResetRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using keywarden::fuzz::Require;
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const uint8_t flags = static_cast<uint8_t>(in[0]);
  in.remove_prefix(1);
  const std::string option = Take(&in, static_cast<uint8_t>(Take(&in, 1)[0]));
  const std::string length = Take(&in, 1);
  const std::string condition = Take(&in, length.empty() ? 0 : static_cast<uint8_t>(length[0]));
  const std::string message(in);

  KOVAOAUTHSERVER::OAUTHDBLog log("oauth_log");
  if (flags & 1) Require(log.Add(message), "add a message", log.GetErrMsg());

  Page page;
  const Verdict verdict = ParseOption(option, &page);
  Json::Value out(Json::arrayValue);
  const bool ok = log.Get(condition, option, &out);
  if (verdict == Verdict::kOutOfRange) {
    Require(ok || log.GetErrCode() == KOVAOAUTHSERVER::kErrBadOption,
            "an out-of-range page is refused as a bad option", log.GetErrMsg());
  } else if (verdict == Verdict::kRefuse) {
    Require(!ok, "an option of another form is refused", option);
    Require(log.GetErrCode() == KOVAOAUTHSERVER::kErrBadOption, "refused with kErrBadOption",
            log.GetErrMsg());
    Require(out.isArray() && out.empty(), "a refused read adds nothing");
  } else {
    Require(ok, "an option of an accepted form is accepted", option + " / " + log.GetErrMsg());
    const std::vector<Entry> expected = Expected(condition, page);
    Require(out.isArray() && out.size() == expected.size(),
            "the read returns exactly the entries containing the condition",
            "condition [" + condition + "] option [" + option + "] got " +
                std::to_string(out.size()) + " expected " + std::to_string(expected.size()));
    for (Json::ArrayIndex i = 0; i < out.size(); ++i) {
      const Json::Value& record = out[i];
      const Entry& e = expected[i];
      Require(record["id"].isInt64() && record["id"].asInt64() == e.id, "entry order and page",
              "condition [" + condition + "] option [" + option + "]");
      Require(record["msg"].isString() && record["msg"].asString() == e.msg,
              "the message comes back byte for byte", e.msg);
      Require(record["timestamp"].isInt64() && record["timestamp"].asInt64() == e.timestamp,
              "the timestamp is the stored integer");
    }
  }
  if (++g_inputs % kResetEvery == 0) keywarden::fuzz::ResetRoot();
  return 0;
}
