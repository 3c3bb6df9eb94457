// Fuzz harness: filter_by texts through the parser, and parsed trees against one document.
#include <cstddef>
#include <cstdint>

#include "common/record_reader.hpp"
#include "filter/document_match.hpp"
#include "filter/filter_node.hpp"
#include "filter/parser.hpp"
#include "fuzz_support.hpp"
#include "schema/typed_document.hpp"

namespace {

using namespace halvex;

// Feeds the input to the filter parser as text and, when a tree comes back, describes it and
// matches it against one document. That document is typed against the same schema the parser uses,
// so field references in the tree and the values tested belong together. It is built on first use
// and kept for later inputs.
const schema::TypedDocument& sample_document() {
  static const schema::TypedDocument doc = [] {
    auto value = common::parse_json(R"({"id": "7", "title": "Red shoe", "tags": ["a", "b c"],
      "n": 5, "count": -3, "price": 2.5, "flag": true, "loc": [48.85, 2.35],
      "locs": [[1, 2], [-3.5, 4]], "star": "x", "ints": [1, 2, 3], "brand": "acme",
      "rating": 4.5, "bools": [true, false], "floats": [0.5, 1.5], "category": "shoes",
      "body": "long text"})");
    FUZZ_CHECK(value.has_value());
    auto typed = schema::TypedDocument::from_json(*value, fuzz::fuzz_schema(), 0);
    FUZZ_CHECK(typed.has_value());
    return std::move(*typed);
  }();
  return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto parsed = filter::parse_filter(text, fuzz::fuzz_schema());
  if (!parsed) {
    // Rejected text must surface as a bad request with a message, not as another error kind.
    FUZZ_CHECK(parsed.error().kind == ErrorKind::BadRequest);
    FUZZ_CHECK(!parsed.error().message.empty());
    return 0;
  }
  // Parsing can succeed without yielding a tree; then there is nothing to evaluate.
  if (!parsed->has_value()) return 0;
  const filter::FilterNode& tree = **parsed;
  (void)filter::describe(tree);
  (void)filter::document_matches_filter(tree, sample_document());
  return 0;
}
