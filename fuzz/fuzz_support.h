// Shared pieces of the fuzz targets: a hard check that stops the run, and a
// package root put into a known, small state with a few clients, tokens and
// log entries so that ids 1..5 name real rows.
//
// Every target works on the compiled-in package root of its build, so a smoke
// run of a target is serialised with the other tests that use that root.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace webapi {
class PluginHost;
}

namespace keywarden::fuzz {

// Prints `what` (and `detail`) to stderr and aborts when `condition` is false:
// under libFuzzer an abort is a finding with its input saved.
void Require(bool condition, std::string_view what, std::string_view detail = {});

// Puts the package root into the shared known state (scratch::ResetRoot),
// then adds three clients, five tokens and three log entries.
void ResetRoot();

// The process's one host with the plug-in of the build tree loaded; a load
// failure stops the run.
const webapi::PluginHost& LoadHost();

// The settings file read as one strict JSON object.
bool SettingsReadable(Json::Value* settings);

// Replaces a file's content (mode 0600 when new) without any of the plug-in's
// code; a failure stops the run.
void WriteFileBytes(const std::string& path, std::string_view bytes);

// Checks that `body` is one well-formed reply envelope whose "success" is
// `success`: {"success":true,"data":V} or
// {"success":false,"error":{"code":INT,"detail":STRING}}, nothing else.
void RequireEnvelope(const std::string& body, bool success);

}  // namespace keywarden::fuzz
