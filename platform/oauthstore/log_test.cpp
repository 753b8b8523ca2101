/*
 * Exercises OAUTHDBLog against a real log table: time stamping, clearing, the option grammar of
 * Get, its substring filter and the trimming that Add does. Rows enter either through Add, which
 * stamps the current time, or through direct SQL where a test needs chosen ids and timestamps.
 * They are read back with Get and reduced to their message texts, so one comparison checks both
 * which rows came back and their order. The expected counts and lists hold only if the log is
 * empty when a test begins.
 */
#include <ctime>
#include <string>
#include <vector>

#include "oauth_db.h"
#include "platform/oauthstore/store_fixture.h"

namespace KOVAOAUTHSERVER::testing {
namespace {

using LogTest = StoreTest;

// Keeps the order of `rows`, so comparing the result also checks the sorting. A row without "msg"
// would show up as an empty string rather than be skipped.
std::vector<std::string> Messages(const Json::Value& rows) {
  std::vector<std::string> out;
  for (const Json::Value& row : rows) out.push_back(row["msg"].asString());
  return out;
}

TEST_F(LogTest, AddStampsTheEntryWithTheCurrentTime) {
  OAUTHDBLog log("oauth_log");
  // The clock is read on both sides of Add because the second may turn during the call; the stamp
  // must lie between the two readings, ends included.
  int64_t before = std::time(nullptr);
  ASSERT_TRUE(log.Add("hello"));
  int64_t after = std::time(nullptr);
  // Left null here, while other tests pass an array: Get has to fill either.
  Json::Value rows;
  ASSERT_TRUE(log.Get("", "", &rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0]["timestamp"].isUInt());
  EXPECT_GE(rows[0]["timestamp"].asInt64(), before);
  EXPECT_LE(rows[0]["timestamp"].asInt64(), after);
  EXPECT_TRUE(rows[0]["id"].isInt64());
  EXPECT_EQ(rows[0]["msg"], "hello");
  ASSERT_TRUE(log.Del());
  EXPECT_EQ(Count("oauth_log"), 0);
  ASSERT_TRUE(log.Del());  // an empty log stays empty
}

// The option is a fixed lower-case grammar with single blanks, not SQL passed through. Rejected
// variants differ from an accepted form by as little as one blank, a sign or a letter's case.
TEST_F(LogTest, OptionTextIsParsedStrictly) {
  // ids 1..4 with timestamps 100, 300, 200, 300: newest first is 4, 2, 3, 1.
  Sql("INSERT INTO oauth_log(id, timestamp, msg) VALUES "
      "(1, 100, 'm1'), (2, 300, 'm2'), (3, 200, 'm3'), (4, 300, 'm4')");
  // With no option the rows come in id order. A negative limit means no limit and a negative
  // offset means 0, so "limit -3 offset 1" drops only m4 from m4, m2, m3, m1. Leading zeros stay
  // decimal: 007 is 7, and offset 3 leaves m1. 9223372036854775807 is the largest 64-bit value, so
  // one more is refused rather than wrapped or clamped.
  struct Case {
    const char* option;
    bool accepted;
    std::vector<std::string> messages;
  } cases[] = {
      {"", true, {"m1", "m2", "m3", "m4"}},
      {"order by timestamp desc", true, {"m4", "m2", "m3", "m1"}},
      {"order by timestamp desc limit 2", true, {"m4", "m2"}},
      {"order by timestamp desc limit 2 offset 0", true, {"m4", "m2"}},
      {"order by timestamp desc limit 2 offset 1", true, {"m2", "m3"}},
      {"order by timestamp desc limit 2 offset 10", true, {}},
      {"order by timestamp desc limit 0 offset 0", true, {}},
      {"order by timestamp desc limit -1 offset -5", true, {"m4", "m2", "m3", "m1"}},
      {"order by timestamp desc limit -3 offset 1", true, {"m2", "m3", "m1"}},
      {"order by timestamp desc limit 007 offset 3", true, {"m1"}},
      {"order by timestamp desc limit 9223372036854775807 offset -9223372036854775808", true,
       {"m4", "m2", "m3", "m1"}},
      {"order by timestamp desc limit 9223372036854775808", false, {}},
      {"ORDER BY timestamp desc", false, {}},
      {"order by timestamp asc", false, {}},
      {"order by id desc", false, {}},
      {" order by timestamp desc", false, {}},
      {"order by timestamp desc ", false, {}},
      {"order by timestamp  desc", false, {}},
      {"order by timestamp desc limit", false, {}},
      {"order by timestamp desc limit ", false, {}},
      {"order by timestamp desc limit +2", false, {}},
      {"order by timestamp desc limit - 2", false, {}},
      {"order by timestamp desc limit --2", false, {}},
      {"order by timestamp desc limit 2.0", false, {}},
      {"order by timestamp desc limit 0x10", false, {}},
      {"order by timestamp desc limit 2  offset 1", false, {}},
      {"order by timestamp desc limit 2 offset", false, {}},
      {"order by timestamp desc limit 2 offset 1 ", false, {}},
      {"order by timestamp desc limit 2 offset 1 offset 2", false, {}},
      {"order by timestamp desc offset 1", false, {}},
      {"order by timestamp desc limit 1; DELETE FROM oauth_log", false, {}},
      {"order by timestamp desc limit 1 offset 0 --", false, {}},
  };
  for (const Case& c : cases) {
    // A new object for each case, so that an error code left by an earlier rejection cannot
    // satisfy a later check.
    OAUTHDBLog log("oauth_log");
    Json::Value rows(Json::arrayValue);
    bool ok = log.Get("", c.option, &rows);
    EXPECT_EQ(ok, c.accepted) << '"' << c.option << '"';
    if (ok) {
      EXPECT_EQ(Messages(rows), c.messages) << c.option;
    } else {
      EXPECT_EQ(log.GetErrCode(), kErrBadOption) << c.option;
      EXPECT_EQ(rows.size(), 0u) << c.option;
    }
  }
  // Shows that the option carrying a DELETE statement, like the others, changed no rows.
  EXPECT_EQ(Count("oauth_log"), 4);
}

// Covers characters that mean something to LIKE or to SQL quoting. As wildcards, "%" and "_" would
// each match all six entries, and "a%b" would find "a_b"; taken literally they find one, one and
// none. "plain" finding nothing fixes the match as case-sensitive, which SQLite's LIKE is not by
// default.
TEST_F(LogTest, ConditionIsALiteralSubstring) {
  OAUTHDBLog log("oauth_log");
  const std::vector<std::string> all = {"50% done", "a_b", "it's", "' OR 1=1 --", "back\\slash",
                                        "Plain text"};
  for (const std::string& msg : all) ASSERT_TRUE(log.Add(msg));
  struct Case {
    std::string condition;
    std::vector<std::string> messages;
  } cases[] = {
      {"", all},
      {"%", {"50% done"}},
      {"_", {"a_b"}},
      {"a%b", {}},
      {"'", {"it's", "' OR 1=1 --"}},
      {"' OR 1=1 --", {"' OR 1=1 --"}},
      {"\\", {"back\\slash"}},
      {"Plain", {"Plain text"}},
      {"plain", {}},
      {"\" OR \"\"=\"", {}},
  };
  for (const Case& c : cases) {
    Json::Value rows(Json::arrayValue);
    ASSERT_TRUE(log.Get(c.condition, "", &rows)) << c.condition;
    EXPECT_EQ(Messages(rows), c.messages) << c.condition;
  }
}

// Trimming happens inside Add and goes by time before id, so a row with a high id can be the first
// to go.
TEST_F(LogTest, AddKeepsTheNewestLogMaxEntries) {
  Json::Value settings;
  settings["log_max"] = 3;
  WriteSettings(settings);
  // Older by time but newer by id: the oldest is the smallest (timestamp, id).
  Sql("INSERT INTO oauth_log(id, timestamp, msg) VALUES (1, 500, 'late'), (2, 100, 'early')");
  OAUTHDBLog log("oauth_log");
  ASSERT_TRUE(log.Add("n1"));
  // The first Add brings the table to three rows, which fits log_max; this one makes four, and
  // "early" (time 100) goes although "late" has the smaller id.
  ASSERT_TRUE(log.Add("n2"));
  EXPECT_EQ(Column("SELECT msg FROM oauth_log ORDER BY id"),
            (std::vector<std::string>{"late", "n1", "n2"}));
  ASSERT_TRUE(log.Add("n3"));
  // The third Add pushes out "late" (time 500) and this one "n1", leaving the three newest. The
  // expected order holds even if the second turns between the calls, since later entries then have
  // later times.
  ASSERT_TRUE(log.Add("n4"));
  Json::Value rows;
  ASSERT_TRUE(log.Get("", "order by timestamp desc", &rows));
  // Same second: ties go newest id first.
  EXPECT_EQ(Messages(rows), (std::vector<std::string>{"n4", "n3", "n2"}));
}

}  // namespace
}  // namespace KOVAOAUTHSERVER::testing
