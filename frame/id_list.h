// The id list of the batch handlers: the numeric ids a request names, acted on
// one by one in list order.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>

namespace KOVA {
class APIRequest;
class APIResponse;
}

namespace plugin_frame {

// Appends the `id` parameter's value to `list` (a JSON array): an array is
// taken whole, element by element; any other value stands for a one-element
// list. Elements are checked only when the list is walked.
void AppendIdParam(const Json::Value& id, Json::Value* list);
// AppendIdParam with the request's `id` parameter; nothing when the request
// does not carry one.
void AppendIdParamOf(KOVA::APIRequest* request, Json::Value* list);

// Reads one element as a 64-bit signed id: an integer as itself, a null as 0,
// a boolean as 0 or 1, a real number with its fraction dropped. False, with
// `*id` untouched, for a string, array or object, or a number outside the
// 64-bit signed range.
bool ReadId(const Json::Value& element, int64_t* id);

// Calls `apply` for every id of 1 and above in `list`, in order, skipping ids
// of 0 and below without a word. Returns true when the whole list was handled.
// Returns false, with the reply set, at the first element that is not an id
// (114 "Bad Parameter", set here) or the first `apply` that returns false
// (which sets its own reply). What was done before the stop stays done.
bool ForEachId(const Json::Value& list, KOVA::APIResponse* response,
               const std::function<bool(int64_t)>& apply);

}  // namespace plugin_frame
