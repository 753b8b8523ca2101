// A time, in seconds since the Unix epoch, as local-time text.
#pragma once

#include <cstdint>
#include <string>

// The time as local time in the strftime `pattern`. When the conversion fails,
// or the result would be empty or longer than 31 characters, the time's
// decimal digits instead (never a cut result).
std::string FormatTime(uint32_t time, const std::string& pattern);
// FormatTime with "%Y-%m-%d %H:%M:%S": always 19 characters.
std::string FormatTimestamp(uint32_t time);
