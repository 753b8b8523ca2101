// The host's one JSON writer for replies: one line, no blanks, members in
// the order of the value's keys, text as UTF-8 with only the quote, the
// backslash and the control characters escaped. These are exactly the bytes
// of JsonCpp's StreamWriter with indentation "" and emitUTF8 on, the writer
// the envelopes were first made with, written straight into a string without
// a stream or a copy of the member names. Comments attached to a value are
// not written (the host's values carry none). Internal to libwebapi.
#pragma once

#include <json/value.h>

#include <string>

namespace webapi {

// Appends `value` to `*out`.
void AppendJsonLine(const Json::Value& value, std::string* out);

}  // namespace webapi
