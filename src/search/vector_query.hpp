// vector_query: the parsed nearest-neighbour request of a search and its text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "schema/field_type.hpp"

namespace halvex::schema {
struct Schema;
}

namespace halvex::search {

struct VectorSearchSpec {
  std::string field;
  std::uint16_t field_id = 0;
  std::vector<float> vector;      // empty in the document form
  std::optional<std::string> id;  // the document form's external id
  std::uint64_t k = 100;
  std::optional<float> distance_threshold;
  std::optional<float> alpha;
  std::optional<std::uint64_t> ef;
  std::optional<std::uint64_t> flat_search_cutoff;
};

// The parsed query, or a BadRequest error with the user-facing message.
Result<VectorSearchSpec> parse_vector_query(std::string_view text, const schema::Schema& schema);

// Whether the query's own vector (its first `[...]` after `:(`, as parse_vector_query reads
// it) holds nothing: on a field with `embed`, the query text is embedded into it. Brackets
// elsewhere, or after a vector that holds values, do not count.
bool vector_query_wants_embedding(std::string_view text);

// The value text of `key:` in `params` (first occurrence, up to the next comma, trimmed,
// trailing `)` removed); nullopt when absent or empty.
std::optional<std::string_view> vector_query_param(std::string_view params, std::string_view key);

// A decimal 32-bit float (optional sign; inf, infinity and nan in any case); nullopt otherwise.
std::optional<float> parse_vector_float(std::string_view text);

// The field's distance as the index uses it (cosine when the field sets none).
schema::VecDist vector_field_distance(const schema::Schema& schema, std::uint16_t field_id);

// `values` as `[a,b,c]` with shortest 32-bit decimals and no exponent.
std::string write_vector_values(const std::vector<float>& values);

// `text` with its first `[...]` replaced by `replacement` (a written vector); unchanged when
// it holds no `[`.
std::string replace_vector_text(std::string_view text, std::string_view replacement);

}  // namespace halvex::search
