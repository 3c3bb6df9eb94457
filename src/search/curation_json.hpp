// JSON forms of the curation records.
//
// Reading (request bodies and curation_sets.json alike): each record is an object (members in
// any order, unknown ones skipped, null meaning absent for optional members) or an array of
// all its members in declaration order. An item's `id` and a set's `name` read as empty text
// when absent. `metadata` takes any JSON value; null is absent.
// Writing: the single-object form (one set or item; also the file's form, pretty) keeps
// declaration order; the list form (GET of sets or items) is built as generic values, whose
// members stand in byte order of their names. Absent members are never written.
#pragma once

#include <boost/json/array.hpp>
#include <span>

#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "search/curation_set.hpp"

namespace halvex::common {
class JsonWriter;
}

namespace halvex::search {

Status read_curation_item(common::JsonCursor& cursor, CurationItem& out);
Status read_curation_set(common::JsonCursor& cursor, CurationSet& out);

// The single-object form, in the writer's style.
void write_curation_item(common::JsonWriter& w, const CurationItem& item);
void write_curation_set(common::JsonWriter& w, const CurationSet& set);

// The list form: generic values.
boost::json::array curation_items_json_value(std::span<const CurationItem> items);
boost::json::object curation_set_json_value(const CurationSet& set);

}  // namespace halvex::search
