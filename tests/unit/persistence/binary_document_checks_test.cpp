// The document checks of a client's binary record agree with those of the typed document.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "persistence/binary_document.hpp"
#include "persistence/binary_records.hpp"
#include "schema/document_checks.hpp"

namespace halvex::persistence {
namespace {

using schema::FieldDef;
using schema::FieldType;
using schema::FieldValue;
using schema::LatLng;

// Checks that two separate implementations of the document rules agree: one looks at the typed
// document in memory, the other at its encoded bytes. Each case goes through the typed check, is
// encoded, and goes through the byte check, which has to give the same text or none. The encoded
// record is then doubled and split as a batch, where the same fault comes back with the record's
// number in front.
FieldDef field(std::string name, FieldType type, bool optional) {
  FieldDef f;
  f.name = std::move(name);
  f.type = type;
  f.optional = optional;
  return f;
}

// Documents refer to these fields by position, so 0 is title and 5 is spots; a reordering changes
// what the cases mean. The last field, an object, is not optional, yet the first case leaves it
// out and has no fault.
std::vector<FieldDef> fields() {
  return {field("title", FieldType::String, false),  field("n", FieldType::Int32, true),
          field("price", FieldType::Float64, true),  field("loc", FieldType::GeoPoint, true),
          field("vec", FieldType::FloatArray, true), field("spots", FieldType::GeoPointArray, true),
          field("more", FieldType::Object, false)};
}

// field_ids and values are parallel arrays: entry i of one belongs to entry i of the other.
schema::TypedDocument doc(std::string id, std::vector<std::pair<std::uint16_t, FieldValue>> v) {
  schema::TypedDocument d;
  d.id = std::move(id);
  for (auto& [at, value] : v) {
    d.field_ids.push_back(at);
    d.values.push_back(std::move(value));
  }
  return d;
}

TEST(BinaryDocumentChecks, RecordFaultsAreTheTypedDocumentFaults) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Fills the one field whose absence is reported, so that the faults of later fields can show.
  const FieldValue title(std::string("t"));
  struct Case {
    schema::TypedDocument d;
    std::optional<std::string> fault;
  };
  // The first case sits on the limits 90, -90, 180 and -180, which are allowed. NaN counts as
  // outside the latitude range, and an array is refused for one bad element, such as the second
  // point with longitude 200.
  const std::vector<Case> cases = {
      {doc("a", {{0, title},
                 {1, std::int32_t{4}},
                 {2, 1.5},
                 {3, LatLng{90, -180}},
                 {4, std::vector<float>{1, 2}},
                 {5, std::vector<LatLng>{{-90, 180}}}}),
       std::nullopt},
      {doc("", {{0, title}}), "Document id cannot be empty"},
      {doc("", {}), "Document id cannot be empty"},  // the id comes first
      {doc("a", {{1, std::int32_t{4}}}), "Required field 'title' is missing"},
      {doc("a", {{0, title}, {2, nan}}), "Field 'price': expected a finite float"},
      {doc("a", {{0, title}, {2, -inf}}), "Field 'price': expected a finite float"},
      {doc("a", {{0, title}, {3, LatLng{-90.5, 0}}}),
       "Field 'loc': latitude -90.5 is outside [-90, 90]"},
      {doc("a", {{0, title}, {3, LatLng{0, 180.25}}}),
       "Field 'loc': longitude 180.25 is outside [-180, 180]"},
      {doc("a", {{0, title}, {3, LatLng{nan, 0}}}),
       "Field 'loc': latitude nan is outside [-90, 90]"},
      {doc("a", {{0, title}, {4, std::vector<float>{1, static_cast<float>(inf)}}}),
       "Field 'vec': expected float in array"},
      {doc("a", {{0, title}, {5, std::vector<LatLng>{{0, 0}, {1, 200}}}}),
       "Field 'spots': longitude 200 is outside [-180, 180]"},
      // Schema order decides which fault is reported.
      {doc("a", {{2, nan}}), "Required field 'title' is missing"},
  };
  const auto list = fields();
  for (const auto& c : cases) {
    EXPECT_EQ(schema::document_fault(c.d, list), c.fault) << c.fault.value_or("none");
    // Encoding succeeds for the faulty documents too: the writer passes NaN or an empty id
    // through, and finding them is left to the checks.
    auto bytes = encode_document(c.d, list);
    ASSERT_TRUE(bytes) << bytes.error();
    std::size_t pos = 0;
    // Stepping over the record also succeeds for each case, so a bad value is kept apart from a
    // broken layout.
    ASSERT_TRUE(skip_document(*bytes, list, pos, true));
    EXPECT_EQ(record_document_fault(*bytes, list, 0), c.fault) << c.fault.value_or("none");
    // The batch import's walk refuses the record by its number.
    auto payload = *bytes;
    // Puts an equal record in front, which makes the payload match the count of 2 passed to the
    // split. Both records have the fault, and the error names the first.
    auto second = encode_document(c.d, list);
    payload.insert(payload.begin(), second->begin(), second->end());
    auto split = split_encoded_documents(payload, 2, list, true);
    if (c.fault) {
      ASSERT_FALSE(split);
      // The number starts at zero, as in "document 0: Document id cannot be empty".
      EXPECT_EQ(split.error(), "document 0: " + *c.fault);
    } else {
      EXPECT_TRUE(split);
    }
  }
}

}  // namespace
}  // namespace halvex::persistence
