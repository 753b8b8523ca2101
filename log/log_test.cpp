// log_list, log_add, log_del and log_export through the real host dispatch
// and the real store.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "oauth_db.h"
#include "tests/support/root_fixture.h"

namespace {

using keywarden::testing::J;
using keywarden::testing::Result;

// The cases call the API methods by name through Call and use Sql for what the API does not offer,
// such as rows with a fixed time or a trigger that makes a write fail. LogMessages gives the
// stored messages to compare with.
class LogTest : public keywarden::testing::RootTest {
 protected:
  // The root's reset keeps the schema, and would itself be refused by the
  // triggers some cases use to make a write fail: they go when a case ends.
  void DropTriggers() { Sql("DROP TRIGGER IF EXISTS no_log; DROP TRIGGER IF EXISTS refuse"); }
  // GoogleTest runs this even after an ASSERT has ended a case early, so a trigger created before
  // the failure is dropped as well.
  void TearDown() override { DropTriggers(); }

  // Messages of a listing's page, in reply order.
  static std::vector<std::string> Messages(const Result& r) {
    std::vector<std::string> messages;
    for (const Json::Value& entry : r.data()["log"]) messages.push_back(entry["msg"].asString());
    return messages;
  }

  // Four entries; newest first they are alphabet, quoted, beta, alpha (the
  // two of time 200 ordered by id, newest first).
  void InsertEntries() {
    // No ids are given, so the table assigns them in insertion order, and they settle the tie at
    // time 200. The doubled quote is SQL for a single one. Since 'alphabet' contains 'alpha', a
    // search for 'alpha' has two matches.
    Sql("INSERT INTO oauth_log (timestamp, msg) VALUES (0, 'alpha'), (200, 'beta 50% off'),"
        " (200, 'it''s \"quoted\" OR 1=1'), (300, 'alphabet')");
  }
};

TEST_F(LogTest, ListShowsLocalTimesWithoutIds) {
  InsertEntries();
  auto r = Call("KOVA.OAUTH.Log", "list");
  ASSERT_TRUE(r.ok()) << r.reply.body;
  // Stored times are seconds since 1970, so 300 shows as 00:05:00 and 200 as 00:03:20. These texts
  // hold only where local time equals UTC.
  EXPECT_EQ(r.data(), J(R"({"total":4,"log":[
    {"timestamp":"1970-01-01 00:05:00","msg":"alphabet"},
    {"timestamp":"1970-01-01 00:03:20","msg":"it's \"quoted\" OR 1=1"},
    {"timestamp":"1970-01-01 00:03:20","msg":"beta 50% off"},
    {"timestamp":"1970-01-01 00:00:00","msg":"alpha"}]})"));
}

TEST_F(LogTest, ListOfEmptyLog) {
  auto r = Call("KOVA.OAUTH.Log", "list", J(R"({"limit":10,"substr":"x"})"));
  ASSERT_TRUE(r.ok()) << r.reply.body;
  // The page has to be an empty array and not null, which is why log_list creates it as an array
  // value before reading.
  EXPECT_EQ(r.data(), J(R"({"log":[],"total":0})"));
}

TEST_F(LogTest, ListPagesAndSearches) {
  // Listed newest first, the order log_list sorts by, so a page is a run of neighbouring indexes:
  // limit 2 with offset 1 gives all[1] and all[2].
  const std::vector<std::string> all = {"alphabet", "it's \"quoted\" OR 1=1", "beta 50% off",
                                        "alpha"};
  // The total ignores paging, so a search for "alpha" with limit 1 expects one message but a total
  // of 2. Negative numbers reach SQLite, which reads a negative limit as no limit and a negative
  // offset as zero: limit -1 gives all four entries, and offset -3 starts at the newest. The
  // percent and underscore cases show that the search text is not a LIKE pattern.
  struct Case {
    const char* name;
    const char* params;
    std::vector<std::string> page;
    unsigned total;
  } cases[] = {
      {"no parameters", "{}", all, 4},
      {"limit alone starts at the newest", R"({"limit":2})", {all[0], all[1]}, 4},
      {"limit and offset", R"({"limit":2,"offset":1})", {all[1], all[2]}, 4},
      {"offset without limit ignored", R"({"offset":2})", all, 4},
      {"limit as a string ignored", R"({"limit":"2"})", all, 4},
      {"limit as a boolean ignored", R"({"limit":true})", all, 4},
      {"offset as a string ignored", R"({"limit":2,"offset":"1"})", {all[0], all[1]}, 4},
      {"negative limit passed on", R"({"limit":-1})", all, 4},
      {"negative offset passed on", R"({"limit":1,"offset":-3})", {all[0]}, 4},
      {"zero limit passed on", R"({"limit":0})", {}, 4},
      {"offset past the end", R"({"limit":10,"offset":4})", {}, 4},
      {"search counts only matches", R"({"substr":"alpha"})", {all[0], all[3]}, 2},
      {"search with a page", R"({"substr":"alpha","limit":1})", {all[0]}, 2},
      {"search text with quotes and SQL words", R"({"substr":"\" OR 1=1"})", {all[1]}, 1},
      {"injection attempt matches literally", R"({"substr":"' OR '1'='1"})", {}, 0},
      {"percent matches itself", R"({"substr":"%"})", {all[2]}, 1},
      {"underscore matches itself", R"({"substr":"_"})", {}, 0},
      {"search as a number ignored", R"({"substr":5})", all, 4},
  };
  InsertEntries();
  for (const Case& c : cases) {
    auto r = Call("KOVA.OAUTH.Log", "list", J(c.params));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.reply.body;
    EXPECT_EQ(Messages(r), c.page) << c.name;
    // log_list takes this number from a second read that has the same condition but no limit, so
    // it can exceed the size of the page.
    EXPECT_EQ(r.data()["total"].asUInt(), c.total) << c.name;
  }
}

// Paging numbers are whole decimal integers or refused, limit and offset
// alike; nothing else about the listing changes.
TEST_F(LogTest, ListRefusesPagingNumbersThatAreNotWholeDecimals) {
  InsertEntries();
  // Two different tests in ReadPageNumber refuse these. An exponent, a fraction or a decimal point
  // makes the JSON value a real, which fails the type test; 4294967296 is still a JSON integer and
  // fails ParamIsInt. The offset cases carry a valid limit because the offset is read only once a
  // limit has been taken.
  struct Case {
    const char* name;
    const char* params;
  } const kCases[] = {
      {"limit with an exponent", R"({"limit":1e3})"},
      {"limit with a fraction", R"({"limit":1.5})"},
      {"limit whole but with a point", R"({"limit":2.0})"},
      {"limit beyond 32 bits", R"({"limit":4294967296})"},
      {"offset with an exponent", R"({"limit":2,"offset":1e0})"},
      {"offset with a fraction", R"({"limit":2,"offset":0.5})"},
      {"negative offset with a fraction", R"({"limit":2,"offset":-1.5})"},
  };
  for (const Case& c : kCases) {
    auto r = Call("KOVA.OAUTH.Log", "list", J(c.params));
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.code(), 114) << c.name;
    EXPECT_EQ(r.detail(), "Bad Parameter") << c.name;
  }
  // Without a limit the offset is not read, whatever it is.
  EXPECT_TRUE(Call("KOVA.OAUTH.Log", "list", J(R"({"offset":1.5})")).ok());
}

TEST_F(LogTest, Add) {
  // The stored list is the whole table after the call. It is empty for the refused cases, since
  // log_add checks the parameter before it writes.
  struct Case {
    const char* name;
    const char* params;
    bool ok;
    std::vector<std::string> stored;
  } cases[] = {
      {"text", R"({"msg":"backup done"})", true, {"backup done"}},
      {"empty text", R"({"msg":""})", true, {""}},
      {"markup, quotes, line break kept", R"({"msg":"<b>&\"x\"</b>\n 'y' "})", true,
       {"<b>&\"x\"</b>\n 'y' "}},
      {"number refused", R"({"msg":42})", false, {}},
      {"missing refused", R"({})", false, {}},
  };
  for (const Case& c : cases) {
    // Each pass starts from an empty log, because the comparison below covers every stored message
    // and not just the latest.
    Reset();
    auto r = Call("KOVA.OAUTH.Log", "add", J(c.params));
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << r.reply.body;
    if (c.ok) {
      EXPECT_TRUE(r.data().isNull()) << c.name;
    } else {
      EXPECT_EQ(r.code(), 114) << c.name;
      EXPECT_EQ(r.detail(), "Bad Parameter") << c.name;
    }
    // Markup, quotes and the line break are expected unchanged in the table and in the listing.
    // Escaping belongs to log_export, so an entry escaped on the way in would be escaped twice
    // there.
    EXPECT_EQ(LogMessages(), c.stored) << c.name;
    if (c.ok) {
      auto list = Call("KOVA.OAUTH.Log", "list");
      EXPECT_EQ(Messages(list), c.stored) << c.name;
    }
  }
}

TEST_F(LogTest, AddTwiceWritesTwoEntries) {
  // Equal messages are not merged, even when both are written within the same second.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Call("KOVA.OAUTH.Log", "add", J(R"({"msg":"x"})")).ok());
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"x", "x"}));
}

TEST_F(LogTest, DelLeavesOneClearLogsEntry) {
  // An empty log is cleared as well: deleting no rows counts as success, and the entry about the
  // clearing is still written.
  for (bool full : {true, false}) {
    Reset();
    if (full) InsertEntries();
    // The msg parameter has no effect, as log_del does not look at its request.
    auto r = Call("KOVA.OAUTH.Log", "del", J(R"({"msg":"ignored"})"));
    ASSERT_TRUE(r.ok()) << r.reply.body;
    EXPECT_TRUE(r.data().isNull());
    auto list = Call("KOVA.OAUTH.Log", "list");
    EXPECT_EQ(Messages(list), std::vector<std::string>{"Clear Logs"}) << full;
    EXPECT_EQ(list.data()["total"], 1) << full;
  }
}

// The clear stands even when its own entry cannot be written.
TEST_F(LogTest, DelSucceedsWhenClearLogsEntryFails) {
  InsertEntries();
  // Only inserts are refused, so the delete inside log_del goes through and just the entry that
  // follows it fails.
  Sql("CREATE TRIGGER no_log BEFORE INSERT ON oauth_log BEGIN SELECT RAISE(ABORT, 'full'); END");
  auto r = Call("KOVA.OAUTH.Log", "del");
  EXPECT_TRUE(r.ok()) << r.reply.body;
  // An empty table shows that the failed insert did not bring the deleted rows back.
  EXPECT_TRUE(LogMessages().empty());
}

TEST_F(LogTest, FailedWritesGiveStoreError) {
  struct Case {
    const char* name;
    const char* trigger;
    const char* method;
    const char* params;
  } cases[] = {
      {"add", "INSERT", "add", R"({"msg":"x"})"},
      {"del", "DELETE", "del", "{}"},
  };
  for (const Case& c : cases) {
    Reset();
    // The rows go in before the trigger, which in the "add" case would refuse this insert too. The
    // "del" case depends on them: SQLite triggers fire once per affected row, so deleting from an
    // empty table would not fail.
    InsertEntries();
    Sql(std::string("CREATE TRIGGER refuse BEFORE ") + c.trigger +
        " ON oauth_log BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto r = Call("KOVA.OAUTH.Log", c.method, J(c.params));
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.code(), KOVAOAUTHSERVER::kErrDatabase) << c.name << ": " << r.reply.body;
    EXPECT_TRUE(r.detail().isString()) << c.name;
    // Four entries must remain in both cases: the failed add stored nothing, and the failed delete
    // removed nothing.
    EXPECT_EQ(LogMessages().size(), 4u) << c.name;
    // TearDown would be too late here, because the next pass resets the table and creates a
    // trigger of the same name.
    DropTriggers();
  }
}

TEST_F(LogTest, FailedReadsGiveStoreErrorAndNoDownload) {
  // With the table gone, log.Get fails in both methods, which is the one store call that either
  // handler depends on before answering.
  Sql("DROP TABLE oauth_log");
  for (const char* method : {"list", "export"}) {
    auto r = Call("KOVA.OAUTH.Log", method);
    // log_export turns the normal output off only after the read has succeeded, so a failed read
    // still reaches the caller as an ordinary error reply.
    EXPECT_FALSE(r.reply.raw) << method;
    EXPECT_FALSE(r.ok()) << method;
    EXPECT_EQ(r.code(), KOVAOAUTHSERVER::kErrDatabase) << method << ": " << r.reply.body;
    EXPECT_TRUE(r.detail().isString()) << method;
  }
}

// The two constants repeat the literals of log_export byte for byte, so a change to the page's
// markup has to be made in both places.
const char kDocumentStart[] =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8;\"></head>\n"
    "<body><center><h2> Keywarden </h2></center>\n"
    "<table border=1 width=95%>\n"
    "<tr><th style=\"width:10%\" align=\"center\">Date &amp; Time</th>"
    "<th align=\"left\">Messages</th></tr>\n";
const char kDocumentEnd[] = "</table></body></html>\n";

// The raw bytes of an export; the file name, which holds the current time,
// is checked by its form and returned through `file_name`.
std::string ExportBody(const Result& r, std::string* file_name) {
  // EXPECT is used throughout this helper because ASSERT returns without a value and does not
  // compile in a function that returns a string.
  EXPECT_TRUE(r.reply.raw);
  EXPECT_TRUE(r.reply.success);
  const std::string& body = r.reply.body;
  const std::string prefix =
      "Content-Type:application/octet-stream\nContent-Disposition:attachment; filename=";
  EXPECT_EQ(body.compare(0, prefix.size(), prefix), 0) << body;
  // The file name runs to the end of its header line. If the newline were missing, substr would
  // take the rest of the body and the pattern below would reject it.
  const size_t end = body.find('\n', prefix.size());
  *file_name = body.substr(prefix.size(), end - prefix.size());
  EXPECT_TRUE(std::regex_match(*file_name, std::regex(R"(Keywarden-\d{8}-\d{6}\.html)")))
      << *file_name;
  return body;
}

TEST_F(LogTest, ExportOfEmptyLog) {
  std::string name;
  const std::string body = ExportBody(Call("KOVA.OAUTH.Log", "export"), &name);
  // Comparing the whole body also pins the blank line that ends the headers, and shows that no row
  // is written between the table's start and its end.
  EXPECT_EQ(body, "Content-Type:application/octet-stream\n"
                  "Content-Disposition:attachment; filename=" + name + "\n\n" +
                  kDocumentStart + kDocumentEnd);
}

TEST_F(LogTest, ExportShowsMarkupAsText) {
  ASSERT_TRUE(Call("KOVA.OAUTH.Log", "add", J(R"({"msg":"a <b>&\"x\"</b>'s\nline 2"})")).ok());
  ASSERT_TRUE(Call("KOVA.OAUTH.Log", "add", J(R"({"msg":"plain"})")).ok());
  // log_add takes no time, so the rows get fixed ones afterwards. The pattern 'a %' matches only
  // the first message. 3661 seconds is one hour, one minute and one second, which makes "plain"
  // the newer entry and the first row.
  Sql("UPDATE oauth_log SET timestamp = 0 WHERE msg LIKE 'a %'");
  Sql("UPDATE oauth_log SET timestamp = 3661 WHERE msg = 'plain'");

  std::string name;
  const std::string body = ExportBody(Call("KOVA.OAUTH.Log", "export"), &name);
  // In the message, the angle brackets, ampersand and double quotes become entities, while the
  // apostrophe (kKeep) and the line break stay as they are.
  EXPECT_EQ(body,
            "Content-Type:application/octet-stream\n"
            "Content-Disposition:attachment; filename=" + name + "\n\n" + kDocumentStart +
            "<tr><td style=\"width:10%\" align=\"center\" >1970-01-01 01:01:01</td>"
            "<td align=\"left\" >plain</td></tr>\n"
            "<tr><td style=\"width:10%\" align=\"center\" >1970-01-01 00:00:00</td>"
            "<td align=\"left\" >a &lt;b&gt;&amp;&quot;x&quot;&lt;/b&gt;'s\nline 2</td></tr>\n" +
            kDocumentEnd);
}

// A stored time outside the unsigned 32-bit range shows clamped, as the
// listing shows it, instead of failing the whole export.
TEST_F(LogTest, ExportClampsTimesOutOfRange) {
  for (const char* msg : {"past", "future"}) {
    ASSERT_TRUE(Call("KOVA.OAUTH.Log", "add", J(std::string(R"({"msg":")") + msg + "\"}")).ok());
  }
  // 4294967296 is one more than an unsigned 32-bit number can hold, so it shows as 4294967295,
  // which is 2106-02-07 06:28:15. The -1 below shows as 0, the start of 1970.
  Sql("UPDATE oauth_log SET timestamp = 4294967296 WHERE msg = 'future'");
  Sql("UPDATE oauth_log SET timestamp = -1 WHERE msg = 'past'");
  std::string name;
  const std::string body = ExportBody(Call("KOVA.OAUTH.Log", "export"), &name);
  EXPECT_NE(body.find("<td style=\"width:10%\" align=\"center\" >2106-02-07 06:28:15</td>"
                      "<td align=\"left\" >future</td>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<td style=\"width:10%\" align=\"center\" >1970-01-01 00:00:00</td>"
                      "<td align=\"left\" >past</td>"),
            std::string::npos)
      << body;
}

}  // namespace
