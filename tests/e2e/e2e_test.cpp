// End-to-end: `keywarden serve` with its real workers, called over HTTP on
// loopback ports.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/strict_json.h"
#include "http_client.h"
#include "keywarden/paths.h"
#include "oauthstore/admin.h"
#include "root_fixture.h"
#include "server.h"
#include "webapi/admin_key.h"

namespace keywarden::e2e {
namespace {

namespace fs = std::filesystem;
using keywarden::testing::J;

// Written again by each PrepareRoot call: once for the whole ServeTest suite and once before every
// ServeLifeTest test. A header string built before such a call carries a key that the settings
// file no longer holds.
std::string gKey;  // the admin key the suite made

// Makes the package root servable and a fresh admin key.
void PrepareRoot() {
  fs::create_directories(kEtcDir);
  // create_directories leaves the mode of an existing folder alone and applies the umask to a new
  // one, so the mode is set explicitly each time.
  chmod(kEtcDir, 0700);
  std::string error;
  // ASSERT_ macros return from the function they stand in, which must therefore be void. A failure
  // ends PrepareRoot only; the caller goes on with its next statement.
  ASSERT_TRUE(KOVAOAUTHSERVER::CreateDatabase(kDatabasePath, &error)) << error;
  ASSERT_TRUE(webapi::CreateAdminKey(kWebapiSettingsPath, &gKey, &error)) << error;
}

// Reads gKey when called. As a default argument of Get and Post it is evaluated anew at each call,
// so those requests carry the current key.
std::string Auth() { return "Authorization: Bearer " + gKey; }

// Every process below `root`, however deep, with its command name.
std::map<pid_t, std::string> Descendants(pid_t root) {
  // Works in two steps: one pass over /proc notes every process's parent and name, then the loop
  // below collects whatever hangs from `root`. `root` itself is not in the result.
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only the all-digit entries of /proc are processes. This also guarantees that std::stoi below
    // gets a number.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = FileText(entry.path() / "stat");
    const size_t open = stat.find('(');
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // last ')' ends it. From "12 (a) b) S 7" this takes the name "a) b", the state S and the
    // parent 7.
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    parents[std::stoi(name)] = parent;
    names[std::stoi(name)] = stat.substr(open + 1, close - open - 1);
  }
  std::map<pid_t, std::string> found;
  // Repeats until a pass adds nothing, because a child can have a lower pid than its parent and so
  // come first in the map. With root 10, 11 under 10 and 9 under 11, the first pass finds 11, the
  // second finds 9 and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents) {
      // The second condition keeps a process from being added twice. Without it `grew` would be
      // set on every pass and the loop would not end.
      if ((parent == root || found.count(parent) > 0) && found.count(pid) == 0) {
        found[pid] = names[pid];
        grew = true;
      }
    }
  }
  return found;
}

// One server with three workers is started for the suite and shared by all its tests, so its logs
// and processes carry over from one test to the next. A test that disturbs the server must leave
// it serving with three workers again.
class ServeTest : public keywarden::testing::RootTest {
 protected:
  static void SetUpTestSuite() {
    PrepareRoot();
    server_ = new Server;
    std::string error;
    // KilledWorkerFailsOnlyItsRequest relies on this worker count. On failure the pointer goes
    // back to null, so that SetUp reports the missing server instead of a test dereferencing it.
    if (!server_->Start(3, &error)) {
      delete server_;
      server_ = nullptr;
      FAIL() << error;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the server did not start";
    RootTest::SetUp();
  }

  // `query` goes into the request target as it is, so the caller must percent-encode it. Passing
  // `headers` replaces the default, so the admin key is then sent only if the caller includes it.
  static HttpResponse Get(const std::string& query, std::vector<std::string> headers = {Auth()}) {
    return Send(server_->port(), {"GET", "/webapi?" + query, std::move(headers), ""});
  }
  static HttpResponse Post(const std::string& type, const std::string& body,
                           std::vector<std::string> headers = {Auth()}) {
    headers.push_back("Content-Type: " + type);
    return Send(server_->port(), {"POST", "/webapi", std::move(headers), body});
  }
  // A function that returns a value cannot use ASSERT_, so a body that is not strict JSON is
  // recorded as a failure and the test runs on with whatever `value` holds.
  static Json::Value Envelope(const HttpResponse& response) {
    Json::Value value;
    std::string error;
    EXPECT_TRUE(keywarden::base::ParseStrictJson(response.body, &value, &error))
        << response.status << " " << response.body;
    return value;
  }

  static Server* server_;
};

Server* ServeTest::server_ = nullptr;

TEST_F(ServeTest, HostRefusalsCarryStatusCodeAndHeaders) {
  const std::string big((1 << 20) + 1, 'a');  // one byte over the limit
  // Each expected code is the status times ten, as in 405 and 4050. Several rows fix the order of
  // the checks: "%ZZ" without a key gives 401, though a bad escape with the key gives 400; an
  // oversized body without a key gives 413, not 401; and a misspelt method over GET gives 404, not
  // 405. The table is built inside the test because its rows need gKey, which exists only once the
  // suite is set up.
  struct Case {
    const char* name;
    HttpRequest request;
    int status;
    int code;
    const char* header;  // a header the refusal must carry, "Name: value"
  } kCases[] = {
      {"no key", {"GET", "/webapi?api=KOVA.OAUTH.Common&version=1&method=get", {}, ""}, 401, 4010,
       "WWW-Authenticate: Bearer"},
      {"wrong key", {"GET", "/webapi?api=KOVA.OAUTH.Common&version=1&method=get",
                     {"Authorization: Bearer " + std::string(64, '0')}, ""}, 401, 4010,
       "WWW-Authenticate: Bearer"},
      {"other scheme", {"GET", "/webapi?api=KOVA.OAUTH.Common&version=1&method=get",
                        {"Authorization: Basic " + gKey}, ""}, 401, 4010, "WWW-Authenticate: Bearer"},
      {"key checked before parsing", {"GET", "/webapi?api=%ZZ", {}, ""}, 401, 4010, nullptr},
      // Refused by the front on its Content-Length, before the body is read,
      // and so also before the key is checked.
      {"size checked before the body is taken", {"POST", "/webapi", {"Content-Type: application/json"}, big},
       413, 4130, nullptr},
      {"no method", {"GET", "/webapi?api=KOVA.OAUTH.Common&version=1", {Auth()}, ""}, 400, 4000, nullptr},
      {"not utf-8", {"POST", "/webapi", {Auth(), "Content-Type: application/x-www-form-urlencoded"},
                     "api=KOVA.OAUTH.Common&version=1&method=get&x=%FF"}, 400, 4000, nullptr},
      {"bad escape", {"POST", "/webapi", {Auth(), "Content-Type: application/x-www-form-urlencoded"},
                      "api=KOVA.OAUTH.Common&version=1&method=get&x=%G0"}, 400, 4000, nullptr},
      {"version not decimal", {"GET", "/webapi?api=KOVA.OAUTH.Common&version=one&method=get", {Auth()}, ""},
       400, 4000, nullptr},
      {"duplicate name", {"GET", "/webapi?api=KOVA.OAUTH.Client&version=1&method=list&offset=1&offset=2",
                          {Auth()}, ""}, 400, 4000, nullptr},
      {"bad json", {"POST", "/webapi", {Auth(), "Content-Type: application/json"}, "{\"api\":"}, 400,
       4000, nullptr},
      {"unknown api", {"GET", "/webapi?api=KOVA.OAUTH.Nothing&version=1&method=get", {Auth()}, ""}, 404,
       4040, nullptr},
      {"unsupported version", {"GET", "/webapi?api=KOVA.OAUTH.Common&version=2&method=get", {Auth()}, ""},
       404, 4040, nullptr},
      {"other path", {"GET", "/webapi/x?api=KOVA.OAUTH.Common&version=1&method=get", {Auth()}, ""}, 404,
       4040, nullptr},
      {"change over GET", {"GET", "/webapi?api=KOVA.OAUTH.Common&version=1&method=set&token_expired=5",
                           {Auth()}, ""}, 405, 4050, "Allow: POST"},
      {"misspelt method over GET", {"GET", "/webapi?api=KOVA.OAUTH.Client&version=1&method=dell&id=1",
                                    {Auth()}, ""}, 404, 4040, nullptr},
      {"misspelt api over GET", {"GET", "/webapi?api=KOVA.OAUTH.Clients&version=1&method=del&id=1",
                                 {Auth()}, ""}, 404, 4040, nullptr},
      {"unknown method over POST", {"POST", "/webapi", {Auth(), "Content-Type: application/x-www-form-urlencoded"},
                                    "api=KOVA.OAUTH.Client&version=1&method=dell"}, 404, 4040, nullptr},
      {"too large", {"POST", "/webapi", {Auth(), "Content-Type: application/json"}, big}, 413, 4130,
       nullptr},
      {"handler threw", {"POST", "/webapi", {Auth(), "Content-Type: application/x-www-form-urlencoded"},
                         "api=TEST.A&version=1&method=throw_std"}, 500, 5000, nullptr},
  };
  // The loop uses EXPECT_ throughout, so one failing row does not hide the others; the row's name
  // in each message tells them apart.
  for (const Case& c : kCases) {
    HttpResponse response = Send(server_->port(), c.request);
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    Json::Value envelope = Envelope(response);
    EXPECT_EQ(envelope["success"], false) << c.name;
    EXPECT_EQ(envelope["error"]["code"], c.code) << c.name;
    EXPECT_TRUE(envelope["error"]["detail"].isString()) << c.name;
    EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(response.Header("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff") << c.name;
    // Every reply carries its length, so a cut one is seen to be cut.
    EXPECT_EQ(response.Header("Content-Length"), std::to_string(response.body.size())) << c.name;
    if (c.header != nullptr) {
      std::string header = c.header;
      // Splits the expectation into name and value: in "WWW-Authenticate: Bearer" the colon is at
      // 16, so the name is the first 16 characters and the value starts at 18. The value must
      // match in full.
      size_t colon = header.find(": ");
      EXPECT_EQ(response.Header(header.substr(0, colon)), header.substr(colon + 2)) << c.name;
    }
  }
  // The worker that caught the exception serves on.
  for (int i = 0; i < 6; ++i) {
    // Six requests are twice the number of workers, which gives the one that ran throw_std a fair
    // chance of being asked again.
    HttpResponse response = Get("api=KOVA.OAUTH.Common&version=1&method=get");
    EXPECT_EQ(response.status, 200) << response.body;
    // Still 3600, and not the 5 that the refused "change over GET" row tried to set.
    EXPECT_EQ(Envelope(response)["data"]["token_expired"], 3600);
  }
}

TEST_F(ServeTest, QueryFormAndJsonGiveTheSameReply) {
  // Decodes to id=[1,2], client_id="123" with its quotes, and name=a b. The quotes are what keep
  // client_id a string in the reply, while the bracketed id arrives as an array.
  HttpResponse get = Get("api=TEST.A&version=1&method=get&id=%5B1,2%5D&client_id=%22123%22&name=a+b");
  // Deliberately spelt otherwise than the query: bare brackets, and %20 where the query has a plus
  // sign. Both spellings must decode to the same values.
  HttpResponse form = Post("application/x-www-form-urlencoded",
                           "api=TEST.A&version=1&method=get&id=[1,2]&client_id=%22123%22&name=a%20b");
  HttpResponse json = Post("application/json; charset=utf-8",
                           R"({"method":"get","api":"TEST.A","version":1,"id":[1,2],"client_id":"123","name":"a b"})");
  ASSERT_EQ(get.status, 200) << get.body;
  // The routing names api, version and method are not among the params. Only this reply is
  // compared with the expected value; the other two are then held to it byte for byte, so the
  // different member order in the JSON request must not show.
  EXPECT_EQ(Envelope(get)["data"]["params"], J(R"({"id":[1,2],"client_id":"123","name":"a b"})"));
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(form.body, get.body);
  EXPECT_EQ(json.body, get.body);
}

TEST_F(ServeTest, ReadOnlyOverGetChangesNeedPost) {
  HttpResponse added = Post("application/x-www-form-urlencoded",
                            "api=KOVA.OAUTH.Client&version=1&method=add&display_name=Wiki&redirect_uri=" +
                                UrlEncode("https://wiki.example/cb"));
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_EQ(Envelope(added)["success"], true) << added.body;
  // Takes the id from the database itself. The size check guards rows[0], and it also means the
  // table must have been empty when the test began.
  Json::Value rows = Query("SELECT id FROM oauth_clientInfo");
  ASSERT_EQ(rows.size(), 1u);
  std::string id = std::to_string(rows[0]["id"].asInt64());

  HttpResponse list = Get("api=KOVA.OAUTH.Client&version=1&method=list");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(Envelope(list)["data"]["total"], 1);
  EXPECT_EQ(Get("api=KOVA.OAUTH.Client&version=1&method=get&id=" + id).status, 200);

  HttpResponse del = Get("api=KOVA.OAUTH.Client&version=1&method=del&id=" + id);
  EXPECT_EQ(del.status, 405);
  // Asks the database and not the API, so a deletion carried out in spite of the 405 would show
  // here.
  EXPECT_EQ(Query("SELECT id FROM oauth_clientInfo").size(), 1u) << "a GET changed the store";

  // The same parameters as the refused GET, now accepted, which leaves the HTTP method as the only
  // reason for the refusal.
  HttpResponse posted = Post("application/x-www-form-urlencoded",
                             "api=KOVA.OAUTH.Client&version=1&method=del&id=" + id);
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(Envelope(posted)["success"], true) << posted.body;
  EXPECT_EQ(Query("SELECT id FROM oauth_clientInfo").size(), 0u);
}

TEST_F(ServeTest, ExportArrivesAsTheHandlerWroteIt) {
  // The messages hold markup, quotes and a line break, the characters that escaping or a rewrite
  // of line ends on the way would change.
  Sql("INSERT INTO oauth_log (msg, timestamp) VALUES ('first <b>&\"quoted\"', '0'),"
      " ('two\nlines', '1700000000')");
  HttpResponse response = Get("api=KOVA.OAUTH.Log&version=1&method=export");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.Header("Content-Type"), "application/octet-stream");
  std::string disposition = response.Header("Content-Disposition");
  // The name holds eight and then six digits that differ from run to run, so only its form is
  // checked.
  EXPECT_TRUE(std::regex_match(disposition,
                               std::regex("attachment; filename=Keywarden-[0-9]{8}-[0-9]{6}\\.html")))
      << disposition;
  // The log is not kept in caches, and no browser takes the download for
  // another type than the one it is sent as.
  EXPECT_EQ(response.Header("Cache-Control"), "no-store");
  EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff");

  // The body is what the handler writes after its header block, byte for byte.
  keywarden::testing::Result direct = Call("KOVA.OAUTH.Log", "export");
  ASSERT_TRUE(direct.reply.raw);
  // The first empty line ends the header block, and the body begins two characters after its
  // start: in "A: 1\n\nX" it is found at 4 and the body starts at 6.
  size_t head_end = direct.reply.body.find("\n\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(response.body, direct.reply.body.substr(head_end + 2));
  EXPECT_EQ(response.Header("Content-Length"), std::to_string(response.body.size()));
  // The comparison above would also pass if both sides left the markup unescaped, so the escaped
  // text is looked for by itself.
  EXPECT_NE(response.body.find("first &lt;b&gt;&amp;&quot;quoted&quot;"), std::string::npos);
}

TEST_F(ServeTest, ParallelRequestsAllAnswered) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::set<int> pids;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Adding the thread number to the parity makes neighbouring threads send different kinds
        // of request at the same step, so echoes and probes overlap.
        if ((i + t) % 2 == 0) {
          // The number is unique to the request, since i stays below 1000: thread 3 at step 7
          // sends 3007. A reply handed to the wrong client would therefore fail the comparison and
          // not be counted.
          HttpResponse r = Get("api=TEST.A&version=1&method=get&n=" + std::to_string(t * 1000 + i));
          Json::Value value;
          std::string error;
          if (r.status == 200 && keywarden::base::ParseStrictJson(r.body, &value, &error) &&
              value["data"]["params"]["n"] == t * 1000 + i) {
            ++good;
          }
        } else {
          HttpResponse r = Get("api=E2E.Probe&version=1&method=get");
          Json::Value value;
          std::string error;
          if (r.status == 200 && keywarden::base::ParseStrictJson(r.body, &value, &error) &&
              value["data"]["pid"].isInt()) {
            ++good;
            // `good` is atomic, but the set is not, so inserts from the eight threads need the
            // lock.
            std::lock_guard<std::mutex> lock(mutex);
            pids.insert(value["data"]["pid"].asInt());
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  // Asks for two different workers and not for all three, because how connections fall among the
  // workers is not fixed.
  EXPECT_GT(pids.size(), 1u) << "one worker served everything";
}

// However many workers serve the port, the access log keeps one whole line
// per request: requests sent at once by many clients each show
// up exactly once, in a line of the log's form, with no line cut or mixed.
TEST_F(ServeTest, AccessLogKeepsOneWholeLinePerRequest) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  const std::string path = std::string(kTargetDir) + "/log/access.log";
  // The log already holds lines from earlier tests, so only what is added after this size is
  // examined. The file must not be shortened meanwhile: substr throws when its start lies past the
  // end.
  const size_t before = FileText(path).size();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // The closing "e" shows that the number is whole: thread 1 at step 5 sends m1005e, and a
        // line cut after "m100" cannot pass for request 100.
        Get("api=TEST.A&version=1&method=get&mark=m" + std::to_string(t * 1000 + i) + "e");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Used with regex_match, which must cover the whole line, so a line with part of another one
  // attached fails as well.
  const std::regex line(
      R"(127\.0\.0\.1 \S+ - \[[^\]]+\] "GET /webapi\?[^"]*mark=m([0-9]+)e HTTP/1\.[01]" 200 [0-9]+ "[^"]*" "[^"]*")");
  std::map<int, int> seen;
  std::vector<std::string> malformed;
  // A line may reach the file after the client has its reply, so the log is read again for up to
  // 100 × 100 ms, about 10 s.
  for (int tries = 0; tries < 100; ++tries) {
    // Every try reads the same range from its start. Without the clearing, lines would be counted
    // again, and a line caught half-written would stay listed as malformed after it was completed.
    seen.clear();
    malformed.clear();
    std::istringstream lines(FileText(path).substr(before));
    for (std::string text; std::getline(lines, text);) {
      std::smatch match;
      if (std::regex_match(text, match, line)) {
        ++seen[std::stoi(match[1])];
      } else if (text.find("mark=m") != std::string::npos) {
        malformed.push_back(text);
      }
    }
    // Counts different marks, so a request logged twice does not end the wait early; the loop over
    // `seen` at the end finds it.
    if (seen.size() == static_cast<size_t>(kThreads * kEach)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The message is evaluated only when the check fails, so malformed[0] is not read from an empty
  // vector.
  EXPECT_TRUE(malformed.empty()) << malformed.size() << " bad lines, first: " << malformed[0];
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& [mark, count] : seen) EXPECT_EQ(count, 1) << "request m" << mark << "e";
}

// A worker killed in the middle of a request fails only that request (its
// connection closes without a reply: no proxy is there to answer for it);
// the others keep serving and the worker is replaced.
TEST_F(ServeTest, KilledWorkerFailsOnlyItsRequest) {
  std::vector<pid_t> before = server_->Workers();
  ASSERT_EQ(before.size(), 3u);
  std::string pid_file = std::string(kTargetDir) + "/e2e-hold.pid";
  // A file left by an earlier run would hand the loop below an old pid, and the test would then
  // kill the wrong process.
  std::remove(pid_file.c_str());
  HttpResponse held;
  std::thread holder([&] {
    // The path is put into the JSON unescaped, so it must hold no quote or backslash. The hold of
    // 10 s outlasts the 5 s allowed below for the pid to appear, so the request is still open when
    // its worker is killed.
    held = Post("application/json", R"({"api":"E2E.Probe","version":1,"method":"hold","ms":10000,"pid_file":")" +
                                         pid_file + "\"}");
  });
  pid_t victim = 0;
  // The held worker's pid is read from the file; 500 tries of 10 ms allow about 5 s.
  for (int i = 0; i < 500 && victim == 0; ++i) {
    std::string text = FileText(pid_file);
    if (!text.empty()) victim = std::stoi(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(victim, 0) << "the hold request reached no worker";

  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, failed{0};
  std::thread others([&] {
    while (!stop) {
      HttpResponse r = Get("api=KOVA.OAUTH.Common&version=1&method=get");
      (r.status == 200 ? served : failed)++;
    }
  });
  // Lets the other client get going first, so that its requests are under way when the worker
  // dies.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(kill(victim, SIGKILL), 0);
  holder.join();
  // Status 0 stands for a connection that ended without a reply. `held` is written by the other
  // thread, so it may be read only after the join.
  EXPECT_EQ(held.status, 0) << "the killed worker's request did not fail: " << held.body;
  // Keeps the other client sending for a while after the kill, the time in which the server is a
  // worker short and replaces it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  others.join();
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(failed.load(), 0);

  std::vector<pid_t> after;
  for (int i = 0; i < 200; ++i) {
    after = server_->Workers();
    if (after.size() == 3u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(after.size(), 3u);
  // The count of three alone would also hold if the dead worker were still listed, so its absence
  // is checked separately.
  EXPECT_EQ(std::count(after.begin(), after.end(), victim), 0);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(Get("api=KOVA.OAUTH.Common&version=1&method=get").status, 200);
  }
  std::remove(pid_file.c_str());
}

TEST_F(ServeTest, RefusalsAreLoggedWithoutCredentials) {
  // Both made-up secrets are 64 characters long (8 + 56 and 3 + 61) and start with a distinctive
  // word, so finding either in a log can only come from these requests.
  const std::string wrong = "wrongkey" + std::string(56, '7');
  const std::string token = "tok" + std::string(61, '5');
  Get("api=KOVA.OAUTH.Common&version=1&method=get", {"Authorization: Bearer " + wrong});
  Post("application/x-www-form-urlencoded",
       "api=KOVA.OAUTH.Token&version=1&method=verify&access_token=" + token);
  Get("api=KOVA.OAUTH.Token&version=1&method=verify&access_token=" + token);
  std::string errors = FileText(std::string(kTargetDir) + "/log/error.log");
  std::string access = FileText(std::string(kTargetDir) + "/log/access.log");
  EXPECT_NE(errors.find("refused 401: wrong admin key"), std::string::npos) << errors;
  // The logged refusal names the api, version and method, while the access_token from the same
  // query must be missing, as the last check confirms.
  EXPECT_NE(errors.find("refused 405: method verify needs POST (GET api=KOVA.OAUTH.Token version=1"
                        " method=verify from "),
            std::string::npos)
      << errors;
  EXPECT_NE(access.find("/webapi"), std::string::npos);
  for (const std::string& secret : {gKey, wrong}) {
    EXPECT_EQ(errors.find(secret), std::string::npos) << "a key in the error log";
    EXPECT_EQ(access.find(secret), std::string::npos) << "a key in the access log";
  }
  // The token only travelled in a POST body (the GET was refused before use,
  // but its URL is in the access log like any URL).
  EXPECT_EQ(errors.find(token), std::string::npos);
}

TEST_F(ServeTest, SecondServerAndBusyPortRefusedPlainly) {
  std::string output;
  EXPECT_EQ(RunKeywarden({"serve", "--listen", "127.0.0.1:" + std::to_string(server_->port())},
                         &output),
            1);
  EXPECT_NE(output.find("already in use"), std::string::npos) << output;
  // Each refusal ends with how to go on, the lost key included.
  EXPECT_NE(output.find("SERVE_FLAGS='--listen"), std::string::npos) << output;
  EXPECT_NE(output.find("keywarden init --reset-admin-key"), std::string::npos) << output;
  // A free port rules out the clash tested above, so this refusal can come only from the server
  // already running.
  EXPECT_EQ(RunKeywarden({"serve", "--listen", "127.0.0.1:" + std::to_string(FreePort())}, &output),
            1);
  EXPECT_NE(output.find("another keywarden serve is running"), std::string::npos) << output;
  // The running server is untouched.
  EXPECT_EQ(Get("api=KOVA.OAUTH.Common&version=1&method=get").status, 200);
}

// Without the server: start-up refusals and a clean stop.
class ServeLifeTest : public ::testing::Test {
 protected:
  // Each test here gets a fresh key and starts the server itself. The shared one has stopped by
  // then, as googletest finishes one suite, with its TearDownTestSuite, before it starts the next.
  void SetUp() override { PrepareRoot(); }
};

TEST_F(ServeLifeTest, RefusesToStartWithoutInit) {
  std::string moved = std::string(kWebapiSettingsPath) + ".away";
  ASSERT_EQ(rename(kWebapiSettingsPath, moved.c_str()), 0);
  std::string output;
  const int port = FreePort();
  int status = RunKeywarden({"serve", "--listen", "127.0.0.1:" + std::to_string(port)}, &output);
  // The file is put back before the results are checked, so a failed expectation cannot leave
  // later tests without their settings.
  ASSERT_EQ(rename(moved.c_str(), kWebapiSettingsPath), 0);
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("run `keywarden init` first"), std::string::npos) << output;
  EXPECT_NE(output.find("keywarden init --reset-admin-key"), std::string::npos) << output;
  EXPECT_TRUE(NothingListensOn(port)) << "a refused start left a listener behind";
}

// The workers and the password helper are the server's only children, and
// a stop ends every one of them and closes both listeners.
TEST_F(ServeLifeTest, InterruptStopsEveryProcessAndClosesTheListeners) {
  Server server;
  std::string error;
  ASSERT_TRUE(server.Start(2, &error)) << error;
  EXPECT_NE(server.Output().find("curl -H 'Authorization: Bearer KEY' 'http://127.0.0.1:" +
                                 std::to_string(server.port()) + "/webapi?"),
            std::string::npos)
      << server.Output();
  std::vector<pid_t> children = server.Children();
  EXPECT_EQ(children.size(), 3u);  // two workers and the password helper
  EXPECT_EQ(server.Workers().size(), 2u);
  // Children lists the direct children, while this walk goes to any depth. Both giving three means
  // that no child has started a process.
  std::map<pid_t, std::string> tree = Descendants(server.pid());
  EXPECT_EQ(tree.size(), 3u) << "a worker or the helper started processes of its own";
  int helpers = 0;
  for (pid_t child : children) {
    // /proc/PID/comm ends in a newline, hence the one in the literal. The comparison adds 1 for a
    // match and 0 otherwise.
    helpers += FileText("/proc/" + std::to_string(child) + "/comm") == "keywarden-pam\n";
  }
  EXPECT_EQ(helpers, 1);
  // Shows that the port really was open, without which finding it closed after the stop would
  // prove nothing.
  EXPECT_FALSE(NothingListensOn(server.public_port()));
  int status = server.Interrupt();
  // A negative status is sorted out first, since WIFEXITED has a meaning only for a real wait
  // status.
  ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << "serve did not stop: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << server.Output();
  // Uses the tree taken before the stop: once the server is gone, a surviving child would have a
  // new parent and could no longer be found from the server's pid.
  for (const auto& [pid, name] : tree) EXPECT_FALSE(ProcessExists(pid)) << name << " " << pid;
  EXPECT_TRUE(NothingListensOn(server.public_port()));
  EXPECT_TRUE(NothingListensOn(server.port()));
  EXPECT_NE(server.Output().find("Keywarden stopped."), std::string::npos);
}

}  // namespace
}  // namespace keywarden::e2e
