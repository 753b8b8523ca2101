#include "webapi/host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "api_request.h"
#include "api_response.h"
#include "keywarden/paths.h"
#include "test_json.h"

namespace webapi {
namespace {

using keywarden::testing::J;

// The test plug-in, loaded once for all tests of this file.
class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new PluginHost;
    std::string error;
    ASSERT_TRUE(host_->Load({KEYWARDEN_TEST_PLUGIN_DIR}, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  static Reply Call(const std::string& api, const std::string& method, int version = 1,
                    const Json::Value& params = Json::Value(Json::objectValue)) {
    return host_->Dispatch(api, version, method, params);
  }
  static PluginHost* host_;
};
PluginHost* HostTest::host_ = nullptr;

TEST_F(HostTest, FindMatchesApiMethodAndVersionTogether) {
  const ApiTableEntry* a = host_->Find("TEST.A", 1, "get");
  const ApiTableEntry* b = host_->Find("TEST.B", 1, "get");
  const ApiTableEntry* b2 = host_->Find("TEST.B", 2, "get");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b2, nullptr);
  EXPECT_STREQ(a->api, "TEST.A");
  EXPECT_STREQ(b->api, "TEST.B");
  EXPECT_EQ(b2->version, 2);
  EXPECT_NE(a, b);
  EXPECT_EQ(host_->Find("TEST.A", 2, "get"), nullptr);   // version mismatch
  EXPECT_EQ(host_->Find("TEST.A", 0, "get"), nullptr);
  EXPECT_EQ(host_->Find("TEST.C", 1, "get"), nullptr);   // unknown api
  EXPECT_EQ(host_->Find("TEST.B", 1, "fail"), nullptr);  // method of another api
  EXPECT_EQ(host_->Find("test.a", 1, "get"), nullptr);   // names are exact
  EXPECT_EQ(host_->Find("TEST.A", 1, "after_end"), nullptr);  // rows past the end row
}

// Rows come in table order up to the end row, each with the documentation
// of its handler as the plug-in's section gives it, or none.
TEST_F(HostTest, RowsCarryTheirHandlersDocumentation) {
  std::vector<PluginHost::DescribedRow> rows = host_->Rows();
  std::vector<std::string> seen;
  for (const PluginHost::DescribedRow& r : rows) {
    std::string name = std::string(r.row->api) + " " + std::to_string(r.row->version) + " " +
                       r.row->method;
    seen.push_back(name);
    std::string reply = r.doc != nullptr ? r.doc->reply : "-";
    if (std::string(r.row->method) == "get") {
      EXPECT_EQ(reply, "the api, version and parameters") << name;
      ASSERT_NE(r.doc, nullptr);
      EXPECT_STREQ(r.doc->params[0].name, "any");
      EXPECT_EQ(r.doc->params[1].name, nullptr);
    } else if (std::string(r.row->method) == "fail") {
      EXPECT_EQ(reply, "never: an error") << name;
    } else {
      EXPECT_EQ(reply, "-") << name;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "TEST.A 1 get", "TEST.B 1 get", "TEST.B 2 get", "TEST.A 1 fail",
                      "TEST.A 1 throw_std", "TEST.A 1 throw_int", "TEST.A 1 no_reply",
                      "TEST.A 1 two_replies", "TEST.A 1 chatty", "TEST.A 1 big_download",
                      "TEST.A 1 download"}));
}

TEST_F(HostTest, DispatchesToTheMatchingRowWithItsParameters) {
  Json::Value params(Json::objectValue);
  params["id"] = 5;
  params["name"] = "abc";
  Reply reply = Call("TEST.B", "get", 2, params);
  EXPECT_EQ(reply.http_status, 200);
  EXPECT_FALSE(reply.raw);
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(reply.body.find('\n'), std::string::npos) << reply.body;
  Json::Value envelope = J(reply.body);
  EXPECT_EQ(envelope["success"], true);
  EXPECT_EQ(envelope["data"]["api"], "TEST.B");
  EXPECT_EQ(envelope["data"]["version"], 2);
  EXPECT_EQ(envelope["data"]["params"], params);
}

TEST_F(HostTest, HandlerErrorBecomesTheErrorEnvelope) {
  Reply reply = Call("TEST.A", "fail");
  EXPECT_EQ(reply.http_status, 200);
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.body, R"({"error":{"code":7,"detail":"failed on purpose"},"success":false})");
}

TEST_F(HostTest, RefusesWhatNoRowServes) {
  struct Case {
    const char* name;
    const char* api;
    int version;
    const char* method;
  } const kCases[] = {
      {"unknown api", "TEST.C", 1, "get"},
      {"unknown method", "TEST.A", 1, "nope"},
      {"unsupported version", "TEST.A", 2, "get"},
      {"empty names", "", 1, ""},
  };
  for (const Case& c : kCases) {
    Reply reply = Call(c.api, c.method, c.version);
    EXPECT_EQ(reply.http_status, 404) << c.name;
    EXPECT_FALSE(reply.success) << c.name;
    Json::Value envelope = J(reply.body);
    EXPECT_EQ(envelope["success"], false) << c.name;
    EXPECT_EQ(envelope["error"]["code"], kHostNotFound) << c.name;
    EXPECT_TRUE(envelope["error"]["detail"].isString()) << c.name;
  }
}

TEST_F(HostTest, RefusesParametersThatAreNotAnObject) {
  Reply reply = Call("TEST.A", "get", 1, Json::Value(Json::arrayValue));
  EXPECT_EQ(reply.http_status, 400);
  EXPECT_EQ(J(reply.body)["error"]["code"], kHostMalformed);
}

// NUL in any text of the parameters, however deep, is refused before the
// handler runs; the same texts without it pass.
TEST_F(HostTest, RefusesNulInAnyTextOfTheParameters) {
  const std::string nul("a\0b", 3);
  struct Case {
    const char* name;
    Json::Value params;
  } kCases[] = {
      {"a string value", J(R"({"msg":"a\u0000b"})")},
      {"a raw byte from a form value", Json::Value(Json::objectValue)},
      {"a member name", J(R"({"ms\u0000g":"x"})")},
      {"inside an array", J(R"({"ids":[1,"\u0000"]})")},
      {"inside a nested object", J(R"({"o":{"p":{"q":"\u0000"}}})")},
      {"a parameter's JSON text", Json::Value(Json::objectValue)},
  };
  kCases[1].params["display_name"] = nul;
  kCases[5].params["display_name"] = DecodeParam("\"x\\u0000\"");
  for (const Case& c : kCases) {
    const Reply reply = Call("TEST.A", "get", 1, c.params);
    EXPECT_EQ(reply.http_status, 400) << c.name;
    EXPECT_EQ(J(reply.body)["error"]["code"], kHostMalformed) << c.name;
  }
  EXPECT_TRUE(Call("TEST.A", "get", 1, J(R"({"msg":"a\u0001b","o":{"p":["\\u0000"]}})")).success)
      << "other control characters and the escape's text itself pass";
}

// A throwing handler gets the internal-error reply; the host keeps serving,
// and fd 1 is the terminal/pipe it was before.
TEST_F(HostTest, ExceptionBarrierAndRecovery) {
  struct stat before {};
  ASSERT_EQ(fstat(STDOUT_FILENO, &before), 0);
  for (const char* method : {"throw_std", "throw_int"}) {
    Reply reply = Call("TEST.A", method);
    EXPECT_EQ(reply.http_status, 500) << method;
    EXPECT_FALSE(reply.raw) << method;
    Json::Value envelope = J(reply.body);
    EXPECT_EQ(envelope["error"]["code"], kHostInternal) << method;
    // The exception's text goes to the system log, not to the client.
    EXPECT_EQ(reply.body.find("handler fault text"), std::string::npos) << method;
    EXPECT_EQ(reply.body.find("written before"), std::string::npos) << method;

    struct stat after {};
    ASSERT_EQ(fstat(STDOUT_FILENO, &after), 0);
    EXPECT_EQ(after.st_dev, before.st_dev) << method;
    EXPECT_EQ(after.st_ino, before.st_ino) << method;

    Reply next = Call("TEST.A", "get");
    EXPECT_TRUE(next.success) << method;
    EXPECT_EQ(J(next.body)["data"]["api"], "TEST.A") << method;
  }
}

TEST_F(HostTest, NoReplyAndSecondReply) {
  Reply none = Call("TEST.A", "no_reply");
  EXPECT_EQ(none.http_status, 500);
  EXPECT_EQ(J(none.body)["error"]["code"], kHostNoReply);

  Reply twice = Call("TEST.A", "two_replies");
  EXPECT_TRUE(twice.success);
  EXPECT_EQ(twice.body, R"({"data":"first","success":true})");
}

TEST_F(HostTest, StandardOutputIsDiscardedWhileOutputIsOn) {
  Reply reply = Call("TEST.A", "chatty");
  EXPECT_TRUE(reply.success);
  EXPECT_FALSE(reply.raw);
  EXPECT_EQ(reply.body, R"({"data":1,"success":true})");
}

TEST_F(HostTest, OutputSwitchedOffGivesTheHandlersBytesUnchanged) {
  // What an earlier request wrote and the host dropped does not linger.
  ASSERT_TRUE(Call("TEST.A", "chatty").success);
  ASSERT_EQ(Call("TEST.A", "throw_std").http_status, 500);
  for (int round = 0; round < 2; ++round) {  // a second capture starts empty
    Reply reply = Call("TEST.A", "download");
    EXPECT_TRUE(reply.raw);
    EXPECT_TRUE(reply.success);
    EXPECT_EQ(reply.http_status, 200);
    EXPECT_EQ(reply.body,
              std::string("Content-Type:application/octet-stream\n\nbody\0\xff\n", 46));
  }
  // Output is per request: the next one has the envelope again.
  EXPECT_EQ(Call("TEST.A", "chatty").body, R"({"data":1,"success":true})");
}

TEST_F(HostTest, OutputSwitchedOffStreamsToASinkInChunks) {
  constexpr int kBytes = 200000;
  std::string expected;
  for (int i = 0; i < kBytes; ++i) expected.push_back(static_cast<char>(i % 251));
  Json::Value params(Json::objectValue);
  params["bytes"] = kBytes;
  std::vector<size_t> chunks;
  std::string streamed;
  const std::function<void(std::string_view)> sink = [&](std::string_view chunk) {
    chunks.push_back(chunk.size());
    streamed.append(chunk);
  };
  Reply reply = host_->Dispatch("TEST.A", 1, "big_download", params, &sink);
  EXPECT_TRUE(reply.raw);
  EXPECT_TRUE(reply.success);
  EXPECT_TRUE(reply.body.empty()) << "the download was also collected whole";
  EXPECT_EQ(streamed, expected);
  ASSERT_GE(chunks.size(), 4u);
  for (size_t size : chunks) EXPECT_LE(size, 64u * 1024);
  // The next capture starts empty; a reply with output on ignores the sink.
  EXPECT_EQ(host_->Dispatch("TEST.A", 1, "chatty", Json::Value(), &sink).body,
            R"({"data":1,"success":true})");
  EXPECT_EQ(streamed.size(), expected.size());
}

// A worker keeps fd 1 on the capture's file for good: dispatches then never
// move fd 1, and still give each raw reply alone and drop what a handler
// wrote with output on. Run in a child: fd 1 stays captured there.
TEST_F(HostTest, KeptCaptureGivesTheSameRepliesWithoutMovingFd1) {
  auto run = [this] {
    std::string error;
    if (!KeepStandardOutputCaptured(&error)) _exit(2);
    // fd 1 names the capture's memory file between requests too.
    auto fd1_is_capture = [] {
      char target[256] = "";
      ssize_t n = readlink("/proc/self/fd/1", target, sizeof target - 1);
      return n > 0 && std::string(target, static_cast<size_t>(n)).starts_with("/memfd:webapi-stdout");
    };
    if (!fd1_is_capture()) _exit(7);
    struct stat kept {};
    fstat(STDOUT_FILENO, &kept);
    for (int round = 0; round < 2; ++round) {
      if (Call("TEST.A", "chatty").body != R"({"data":1,"success":true})") _exit(3);
      if (Call("TEST.A", "throw_std").http_status != 500) _exit(4);
      if (Call("TEST.A", "download").body !=
          std::string("Content-Type:application/octet-stream\n\nbody\0\xff\n", 46)) {
        _exit(5);
      }
    }
    struct stat after {};
    fstat(STDOUT_FILENO, &after);
    _exit(after.st_ino == kept.st_ino && after.st_dev == kept.st_dev && fd1_is_capture() ? 0 : 6);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// What the process wrote before the request still goes to the real fd 1, and
// what it writes afterwards does too.
TEST_F(HostTest, CaptureLeavesTheProcessOutputAlone) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(pipe_fds[1], STDOUT_FILENO), 0);
  close(pipe_fds[1]);

  std::fputs("before|", stdout);  // buffered, not yet flushed
  std::cout << "cout|";
  Reply reply = Call("TEST.A", "download");
  std::fputs("after", stdout);
  std::fflush(stdout);

  dup2(saved, STDOUT_FILENO);
  close(saved);
  char buffer[256];
  ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
  close(pipe_fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "before|cout|after");
  EXPECT_TRUE(reply.raw);
}

// A process without standard output (fd 1 closed) still gets its raw reply,
// and fd 1 is closed again afterwards.
TEST_F(HostTest, CaptureWorksWithFdOneClosed) {
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  close(STDOUT_FILENO);
  Reply reply = Call("TEST.A", "download");
  bool closed_after = fcntl(STDOUT_FILENO, F_GETFD) < 0;
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_TRUE(reply.raw);
  EXPECT_EQ(reply.body.size(), 46u);
  EXPECT_TRUE(closed_after);
}

std::vector<std::string> g_hook_events;

// The request hooks wrap every handler call, also one that throws; a request
// that no row serves calls no handler and so no hook.
TEST(PluginHostHooks, WrapEveryHandlerCall) {
  PluginHost host;
  std::string error;
  ASSERT_TRUE(host.Load({KEYWARDEN_TEST_PLUGIN_DIR}, &error)) << error;
  host.SetRequestHooks({[] { g_hook_events.push_back("begin"); },
                        [] { g_hook_events.push_back("end"); }});
  g_hook_events.clear();
  const Json::Value params(Json::objectValue);
  EXPECT_TRUE(host.Dispatch("TEST.A", 1, "get", params).success);
  EXPECT_EQ(host.Dispatch("TEST.A", 1, "throw_std", params).http_status, 500);
  EXPECT_EQ(host.Dispatch("TEST.A", 1, "missing", params).http_status, 404);
  EXPECT_EQ(g_hook_events, (std::vector<std::string>{"begin", "end", "begin", "end"}));
}

TEST(PluginHostLoad, FailsWhenNoPluginIsFound) {
  PluginHost host;
  std::string error;
  EXPECT_FALSE(host.Load({"/nonexistent-folder"}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(host.Find("TEST.A", 1, "get"), nullptr);
}

// The real plug-in, loaded from the build tree beside the platform libraries,
// which are passed over.
TEST(PluginHostLoad, LoadsTheBuiltPluginTable) {
  PluginHost host;
  std::string error;
  ASSERT_TRUE(host.Load({keywarden::kBuildLibDir}, &error)) << error;

  struct Row {
    const char* api;
    const char* method;
  } const kRows[] = {
      {"KOVA.OAUTH.Common", "get"}, {"KOVA.OAUTH.Common", "set"},
      {"KOVA.OAUTH.Client", "list"}, {"KOVA.OAUTH.Client", "get"},
      {"KOVA.OAUTH.Client", "add"}, {"KOVA.OAUTH.Client", "enable"},
      {"KOVA.OAUTH.Client", "disable"}, {"KOVA.OAUTH.Client", "del"},
      {"KOVA.OAUTH.Token", "list"}, {"KOVA.OAUTH.Token", "revoke"},
      {"KOVA.OAUTH.Token", "verify"}, {"KOVA.OAUTH.Log", "list"},
      {"KOVA.OAUTH.Log", "del"}, {"KOVA.OAUTH.Log", "add"},
      {"KOVA.OAUTH.Log", "export"},
  };
  const ApiTableEntry* first = host.Find("KOVA.OAUTH.Common", 1, "get");
  ASSERT_NE(first, nullptr);
  for (size_t i = 0; i < std::size(kRows); ++i) {
    const ApiTableEntry& row = first[i];
    ASSERT_NE(row.api, nullptr) << i;
    EXPECT_STREQ(row.api, kRows[i].api) << i;
    EXPECT_STREQ(row.method, kRows[i].method) << i;
    EXPECT_EQ(row.version, 1) << i;
    EXPECT_NE(row.handler, nullptr) << i;
    EXPECT_EQ(host.Find(kRows[i].api, 1, kRows[i].method), &row) << i;
    EXPECT_EQ(host.Find(kRows[i].api, 2, kRows[i].method), nullptr) << i;
  }
  const ApiTableEntry& end = first[std::size(kRows)];
  EXPECT_EQ(end.api, nullptr);
  EXPECT_EQ(end.version, 0);
  EXPECT_EQ(end.method, nullptr);
  EXPECT_EQ(end.handler, nullptr);
}

// GetAPITable as the host reaches it: by its plain name, the same pointer on
// every call, the exported gTable itself.
TEST(PluginHostLoad, GetAPITableIsStable) {
  std::string path = std::string(keywarden::kBuildLibDir) + "/KOVA.OAUTH.so";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto get = reinterpret_cast<GetAPITableFn>(dlsym(handle, kGetAPITableSymbol));
  const void* table = dlsym(handle, "gTable");
  ASSERT_NE(get, nullptr);
  ASSERT_NE(table, nullptr);
  const ApiTableEntry* first = get();
  EXPECT_EQ(get(), first);
  EXPECT_EQ(static_cast<const void*>(first), table);
  dlclose(handle);
}

}  // namespace
}  // namespace webapi
