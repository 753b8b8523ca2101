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

// Closes this thread's store connection, removes the database and its WAL
// files, writes the default settings, creates the schema and adds three
// clients, five tokens and three log entries.
void ResetRoot();

// Loads the plug-in from the build tree into the process's one host and
// returns it; a load failure stops the run. Called once, at initialisation.
const webapi::PluginHost& LoadHost();

// `PRAGMA integrity_check` on the database through a connection of our own.
bool DatabaseIntact(std::string* report);

// The settings file read as one strict JSON object.
bool SettingsReadable(Json::Value* settings);

// Replaces a file's content (mode 0600) without any of the plug-in's code.
void WriteFileBytes(const std::string& path, std::string_view bytes);
std::string ReadFileBytes(const std::string& path);

// Checks that `body` is one well-formed reply envelope whose "success" is
// `success`: {"success":true,"data":V} or
// {"success":false,"error":{"code":INT,"detail":STRING}}, nothing else.
void RequireEnvelope(const std::string& body, bool success);

}  // namespace keywarden::fuzz
