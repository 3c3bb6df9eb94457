// Fuzz harness: the sort_by, facet_by, facet_query, group_by and query_by clauses, parsed alone.
// The first byte picks the clause; the rest is its text.
#include <cstddef>
#include <cstdint>

#include "fuzz_segment.hpp"
#include "fuzz_support.hpp"
#include "search/facet_by.hpp"
#include "search/grouping.hpp"
#include "search/query_analysis.hpp"
#include "search/request_building.hpp"
#include "search/search_segment.hpp"
#include "search/sort_parser.hpp"

// Runs one search clause parser per input: the first byte modulo 6 picks the branch and the
// remaining bytes become its text. The sort, facet and group parsers may refuse the text, but only
// with a BadRequest error. The other branches discard their results, so they only exercise the
// code on arbitrary text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvex;
  // Without a first byte there is no selector to read, and size - 1 would wrap around.
  if (size == 0) return 0;
  const auto text = fuzz::as_text(data + 1, size - 1);
  const schema::Schema& schema = fuzz::fuzz_schema();
  switch (data[0] % 6) {
    case 0: {
      auto specs = search::parse_sort_by(text, schema);
      if (specs) {
        (void)search::check_vector_distance_clause(*specs, false);
      } else {
        FUZZ_CHECK(specs.error().kind == ErrorKind::BadRequest);
      }
      break;
    }
    case 1: {
      auto facets = search::parse_facet_by(text, schema);
      if (!facets) FUZZ_CHECK(facets.error().kind == ErrorKind::BadRequest);
      break;
    }
    case 2:
      (void)search::parse_facet_query(text);
      break;
    case 3: {
      auto groups = search::parse_group_by(text, schema);
      if (!groups) FUZZ_CHECK(groups.error().kind == ErrorKind::BadRequest);
      break;
    }
    case 4: {
      // query_by, and query_by_weights after the first newline.
      search::SearchRequest request;
      // With no newline, nl is npos and substr takes the whole text as query_by, leaving the
      // weights unset.
      const std::size_t nl = text.find('\n');
      request.query_by = search::split_comma_list(text.substr(0, nl));
      if (nl != std::string_view::npos) request.query_by_weights = std::string(text.substr(nl + 1));
      // The selector's top bit turns name validation off: byte 4 validates, while byte 130 (0x82),
      // also 4 modulo 6, does not.
      request.validate_field_names = (data[0] & 0x80) == 0;
      (void)search::resolve_query_fields(request, schema, fuzz::fuzz_segment());
      break;
    }
    default:
      (void)search::parse_infix_modes(text);
      (void)search::split_drop_tokens_mode(text);
      (void)search::parse_drop_limit(text);
      break;
  }
  return 0;
}
