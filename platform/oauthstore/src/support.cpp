/*
 * Turns result rows into JSON records through a layout worked out once, and random-source failure
 * into a store status.
 */
#include "support.h"

#include "base/random.h"

namespace KOVAOAUTHSERVER::store {

RecordShape::RecordShape(const RecordColumn* columns, size_t count)
    : empty_(Json::objectValue) {
  for (size_t i = 0; i < count; ++i) empty_[Json::StaticString(columns[i].key)] = Json::Value();
  // Iteration follows key order, not column order: columns "b", "a" give members_ the column
  // indexes 1, 0.
  for (auto it = empty_.begin(); it != empty_.end(); ++it) {
    for (size_t i = 0; i < count; ++i) {
      if (it.name() == columns[i].key) {
        members_.push_back(Member{static_cast<int>(i), columns[i].integer});
      }
    }
  }
}

Json::Value RecordShape::Make(const Statement& row) const {
  Json::Value record(empty_);
  auto member = members_.begin();
  const auto end = record.end();
  // The copy keeps empty_'s key order, so both iterators advance together without lookups.
  for (auto it = record.begin(); it != end; ++it, ++member) {
    if (member->integer) {
      *it = Json::Value(static_cast<Json::Int64>(row.Int(member->column)));
    } else {
      // Passing both ends copies the text with any embedded NULs, so the record outlives the row.
      const std::string_view text = row.TextView(member->column);
      *it = Json::Value(text.data(), text.data() + text.size());
    }
  }
  return record;
}

Status RandomHex(size_t bytes, std::string* out) {
  if (!keywarden::base::RandomHex(bytes, out)) return Error(kErrRandom);
  return {};
}

}  // namespace KOVAOAUTHSERVER::store
