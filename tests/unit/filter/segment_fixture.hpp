// Builds an index segment by hand from typed documents of the TestFields schema.
#pragma once

#include <vector>

#include "index/index_segment.hpp"
#include "schema/typed_document.hpp"

namespace halvex::filter::testing {

// The FieldDefs of TestFields, in field-id order.
std::vector<schema::FieldDef> test_field_defs();

// A segment of `docs` (renumbered by position) with its document store and the string,
// numeric, bool and geo indexes filled the way the index builder fills them.
index::IndexSegment build_test_segment(std::vector<schema::TypedDocument> docs);

}  // namespace halvex::filter::testing
