// A plug-in of the end-to-end tests, loaded by the server beside the real
// one: it tells which worker served a request, and can keep a worker busy.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "api_request.h"
#include "api_response.h"
#include "api_table_entry.h"

namespace {

// {"pid": the serving worker's process id}.
void Pid(KOVA::APIRequest*, KOVA::APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["pid"] = static_cast<Json::Int>(getpid());
  response->SetSuccess(data);
}

// Writes the worker's pid to the file named by `pid_file`, then sleeps for
// `ms` milliseconds before answering like Pid.
void Hold(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  std::string pid_file = request->GetParam("pid_file", Json::Value()).asString();
  int ms = request->GetParam("ms", Json::Value()).asInt();
  std::string pid = std::to_string(getpid());
  std::string temp = pid_file + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    ssize_t written = write(fd, pid.data(), pid.size());
    close(fd);
    if (written == static_cast<ssize_t>(pid.size())) rename(temp.c_str(), pid_file.c_str());
  }
  usleep(static_cast<useconds_t>(ms) * 1000);
  Pid(request, response);
}

}  // namespace

extern "C" {

const ApiTableEntry gTable[] = {
    {"E2E.Probe", 1, "get", Pid},
    {"E2E.Probe", 1, "hold", Hold},
    {nullptr, 0, nullptr, nullptr},
};

__attribute__((visibility("default"))) const ApiTableEntry* GetAPITable() { return gTable; }

}  // extern "C"
