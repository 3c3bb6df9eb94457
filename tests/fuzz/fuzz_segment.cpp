// The search harnesses' segment: a dozen documents covering every field of the fuzz schema.
#include "fuzz_segment.hpp"

#include <string>
#include <vector>

#include "builder/build_segment.hpp"
#include "common/record_reader.hpp"
#include "fuzz_support.hpp"
#include "schema/typed_document.hpp"

namespace halvex::fuzz {

namespace {

// Holds JSON records and turns them into one index segment that lives until the process exits.
// fuzz_segment parses each text, types it against fuzz_schema and hands the whole batch to the
// builder. A record's position here becomes its document number, and the ids repeat that number.
// Document 0 fills all sixteen fields, while later ones leave out optional fields or hold
// extremes: document 5 has the largest int32 and smallest int64, document 6 the reverse. The seed
// writer reads documents 0 to 2, so at least three must remain.
constexpr const char* kDocuments[] = {
    R"({"id": "0", "title": "Red running shoe", "tags": ["sport", "red"], "n": 5, "count": 10,
        "price": 59.5, "flag": true, "loc": [48.85, 2.35], "locs": [[48.8, 2.3], [51.5, -0.1]],
        "star": "x", "ints": [1, 2], "brand": "Acme", "rating": 4.5, "bools": [true],
        "floats": [0.5, 1.5], "category": "shoes", "body": "soft sole"})",
    R"({"id": "1", "title": "Blue shoe", "tags": ["blue"], "n": -2, "count": -4, "price": 12,
        "flag": false, "loc": [40.7, -74.0], "locs": [], "brand": "Bolt", "rating": 3.0,
        "category": "shoes"})",
    R"({"id": "2", "title": "Green jacket with hood", "tags": [], "n": 0, "count": 9000000000,
        "price": 120.25, "flag": true, "loc": [-33.9, 151.2], "locs": [[0, 0]], "brand": "Acme",
        "rating": 5})",
    R"({"id": "3", "title": "Café crème mug", "tags": ["kitchen", "café"], "n": 7, "count": 3,
        "price": 8.99, "flag": false, "loc": [35.68, 139.69], "locs": [[35.6, 139.7]],
        "brand": "Čaj", "rating": 2.5, "ints": [7], "category": "home"})",
    R"({"id": "4", "title": "東京 tea cup", "tags": ["tea"], "n": 7, "count": 0, "price": 0,
        "flag": true, "loc": [0, 0], "locs": [], "brand": "", "rating": 0.1})",
    R"({"id": "5", "title": "red red red", "tags": ["red"], "n": 2147483647,
        "count": -9223372036854775808, "price": -1.5, "flag": true, "loc": [89.9, 179.9],
        "locs": [[-89.9, -179.9]], "brand": "Acme", "rating": 1e10, "category": "misc"})",
    R"({"id": "6", "title": "shoe horn", "tags": ["shoe"], "n": -2147483648,
        "count": 9223372036854775807, "price": 1e-300, "flag": false, "loc": [10, 10],
        "locs": [[10, 10]], "brand": "Bolt", "rating": -4})",
    R"({"id": "7", "title": "Running socks, pack of 3", "tags": ["sport", "socks"], "n": 3,
        "count": 3, "price": 9.99, "flag": true, "loc": [48.86, 2.36], "locs": [],
        "brand": "Acme", "rating": 4.5, "category": "clothes"})",
};

}  // namespace

const index::IndexSegment& fuzz_segment() {
  // The initialiser runs once, on the first call; later calls return the same segment, so callers
  // may keep the reference.
  static const index::IndexSegment segment = [] {
    std::vector<schema::TypedDocument> docs;
    std::uint32_t number = 0;
    for (const char* text : kDocuments) {
      auto value = common::parse_json(text);
      FUZZ_CHECK(value.has_value());
      // The increment numbers documents 0, 1, 2 and so on in array order, so inserting a record in
      // the middle renumbers those after it.
      auto typed = schema::TypedDocument::from_json(*value, fuzz_schema(), number++);
      // FUZZ_CHECK prints just the failed condition, so the reason a record was refused has to be
      // printed before it aborts.
      if (!typed) std::fprintf(stderr, "fuzz document: %s\n", typed.error().message.c_str());
      FUZZ_CHECK(typed.has_value());
      docs.push_back(std::move(*typed));
    }
    return builder::build_segment(fuzz_schema(), std::move(docs), std::nullopt, std::nullopt,
                                  builder::BuildOptions{1});
  }();
  return segment;
}

}  // namespace halvex::fuzz
