// Highlighting of a hit: the words of its stored text that match the query's terms, marked
// with tags, with a snippet cut around them.
//
// A token matches when its lower-cased ASCII fold is a query term; in a stemmed field, when
// the Snowball stem of the fold is one, tried only for tokens that start with the first three
// bytes of some query term. Expansions of the query (typo corrections, prefixes, synonyms)
// are not in the term set and are never marked.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "schema/language.hpp"
#include "schema/schema_def.hpp"

namespace halvex::common {
class JsonWriter;
}
namespace halvex::schema {
struct TypedDocument;
}

namespace halvex::index {
struct DocStore;
}

namespace halvex::search {

// The analysed query terms of a search (lower-cased, folded, stemmed as index terms).
// Looked up by std::string_view without copies.
using StringSet = std::unordered_set<std::string, schema::StringHash, std::equal_to<>>;
using QueryTermSet = StringSet;

struct HighlightOptions {
  std::uint64_t affix_tokens = 4;
  std::string start_tag = "<mark>";
  std::string end_tag = "</mark>";
  std::uint64_t snippet_threshold = 30;
  // Fields whose whole value is marked too ("*": every field); absent: none.
  std::optional<StringSet> full_fields;

  bool wants_full_value(std::string_view field) const;
};

// Options from the request parameters highlight_affix_num_tokens, highlight_start_tag,
// highlight_end_tag, snippet_threshold and highlight_full_fields (split at ',', trimmed);
// absent parameters take the defaults.
HighlightOptions make_highlight_options(std::optional<std::uint64_t> affix_num_tokens,
                                        std::optional<std::string_view> start_tag,
                                        std::optional<std::string_view> end_tag,
                                        std::optional<std::uint64_t> snippet_threshold,
                                        std::optional<std::string_view> full_fields);

// The fields to highlight: `highlight_fields` split at ',', trimmed, names that are not
// schema fields skipped, order kept; when it is absent, `query_field_ids` (the resolved
// query_by fields).
std::vector<std::uint16_t> highlight_field_ids(std::optional<std::string_view> highlight_fields,
                                               const schema::Schema& schema,
                                               std::span<const std::uint16_t> query_field_ids);

// One entry of a hit's `highlights`. String fields fill snippet (and value); string[] fields
// fill snippets, indices (and values). matched_tokens is an array of strings, or for string[]
// an array of one such array per matched element.
struct HitHighlight {
  std::string field;
  std::optional<std::string> snippet;
  std::optional<std::string> value;
  std::optional<std::vector<std::string>> snippets;
  std::optional<std::vector<std::string>> values;
  std::optional<std::vector<std::uint64_t>> indices;
  boost::json::value matched_tokens;

  bool operator==(const HitHighlight&) const = default;
};

// How one field's text is cut into tokens and analysed.
struct HighlightField {
  std::string_view name;
  bool stem = false;
  schema::Language language = schema::Language::English;
  std::span<const char32_t> symbols_to_index = {};
  std::span<const char32_t> token_separators = {};
};

// The string-field entry of one text, or nullopt when the text is empty, the term set is
// empty or no token matches.
std::optional<HitHighlight> highlight_text(std::string_view text, const HighlightField& field,
                                           const QueryTermSet& terms,
                                           const HighlightOptions& options);

// The entries of a document for `field_ids`, in that order, at most one per field. Only
// string values and string[] values (with null elements counted as positions) give entries.
std::vector<HitHighlight> highlight_document(const schema::TypedDocument& doc,
                                             const schema::Schema& schema,
                                             const QueryTermSet& terms,
                                             std::span<const std::uint16_t> field_ids,
                                             const HighlightOptions& options);

// highlight_document of document `doc` of `store`, reading its text in place.
std::vector<HitHighlight> highlight_stored(const index::DocStore& store, std::uint32_t doc,
                                           const schema::Schema& schema,
                                           const QueryTermSet& terms,
                                           std::span<const std::uint16_t> field_ids,
                                           const HighlightOptions& options);

// The hit's `highlight` object: one member per entry, keyed by field name (a later entry of
// the same name replaces an earlier one), holding the present members.
boost::json::object highlights_to_object(std::span<const HitHighlight> entries);

// Writes what `w.value(highlights_to_object(entries))` writes, without building the object.
void write_highlight_object(common::JsonWriter& w, std::span<const HitHighlight> entries);

// Writes one entry as a JSON object, members in declaration order, absent ones left out.
void write_hit_highlight(common::JsonWriter& w, const HitHighlight& entry);

}  // namespace halvex::search
