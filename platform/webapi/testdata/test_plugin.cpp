// A plug-in for the host's tests: one handler per way a handler can behave.
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "api_request.h"
#include "api_doc.h"
#include "api_response.h"
#include "api_table_entry.h"

namespace {

// Answers with the api, version and parameters it was called with, so a test
// sees which row served the request.
void Echo(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["api"] = request->api();
  data["version"] = request->version();
  data["params"] = request->params();
  response->SetSuccess(data);
}

void Fail(KOVA::APIRequest*, KOVA::APIResponse* response) {
  response->SetError(7, Json::Value("failed on purpose"));
}

void ThrowStd(KOVA::APIRequest*, KOVA::APIResponse*) {
  std::printf("written before the throw\n");
  throw std::runtime_error("handler fault text");
}

void ThrowInt(KOVA::APIRequest*, KOVA::APIResponse*) { throw 42; }

void NoReply(KOVA::APIRequest*, KOVA::APIResponse*) {}

void TwoReplies(KOVA::APIRequest*, KOVA::APIResponse* response) {
  response->SetSuccess(Json::Value("first"));
  response->SetError(8, Json::Value("second"));
}

// Writes to standard output with output on: none of it may reach the reply.
void Chatty(KOVA::APIRequest*, KOVA::APIResponse* response) {
  std::printf("stray printf\n");
  std::cout << "stray cout" << std::endl;
  std::fputs("unflushed", stdout);
  response->SetSuccess(Json::Value(1));
}

// Switches output off and writes bytes of every value, a NUL among them,
// through both buffered streams, without flushing.
void Download(KOVA::APIRequest*, KOVA::APIResponse* response) {
  response->SetEnableOutput(false);
  std::fputs("Content-Type:application/octet-stream\n\n", stdout);
  std::cout << "body";
  std::fwrite("\0\xff\n", 1, 3, stdout);
  response->SetSuccess(Json::Value());
}

// A download of `bytes` bytes (parameter), each its offset modulo 251.
void BigDownload(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  response->SetEnableOutput(false);
  const int bytes = request->GetParam("bytes", Json::Value(0)).asInt();
  for (int i = 0; i < bytes; ++i) std::putchar(i % 251);
  response->SetSuccess(Json::Value());
}

}  // namespace

extern "C" {

const ApiTableEntry gTable[] = {
    {"TEST.A", 1, "get", Echo},
    {"TEST.B", 1, "get", Echo},
    {"TEST.B", 2, "get", Echo},
    {"TEST.A", 1, "fail", Fail},
    {"TEST.A", 1, "throw_std", ThrowStd},
    {"TEST.A", 1, "throw_int", ThrowInt},
    {"TEST.A", 1, "no_reply", NoReply},
    {"TEST.A", 1, "two_replies", TwoReplies},
    {"TEST.A", 1, "chatty", Chatty},
    {"TEST.A", 1, "big_download", BigDownload},
    {"TEST.A", 1, "download", Download},
    {nullptr, 0, nullptr, nullptr},
    {"TEST.A", 1, "after_end", Echo},  // beyond the end row: never served
};

__attribute__((visibility("default"))) const ApiTableEntry* GetAPITable() { return gTable; }

}  // extern "C"

// Describes Echo (which serves three rows) and Fail; every other row stays
// undescribed.
namespace {
constexpr ApiParamDoc kEchoParams[] = {{"any", "any JSON", 0, "echoed back"},
                                       {nullptr, nullptr, 0, nullptr}};
constexpr ApiParamDoc kNoParams[] = {{nullptr, nullptr, 0, nullptr}};
}  // namespace
__attribute__((used, section("kova_api_doc"))) const ApiMethodDoc kDocs[] = {
    {Fail, kNoParams, "never: an error"},
    {Echo, kEchoParams, "the api, version and parameters"},
};

extern "C" {

}  // extern "C"
