// PartialIndex: the analysed content of a batch (postings, field lengths, filter values, word
// forms), built chunk by chunk in parallel and combined field by field.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <cstdint>
#include <functional>
#include <map>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "builder/bump_arena.hpp"
#include "index/filter_indexes.hpp"
#include "schema/field_def.hpp"
#include "schema/language.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"
#include "text/term_normalizer.hpp"

namespace halvex::builder {

using index::FieldMap;

// Transparent string hashing, so maps keyed by std::string are searched with string views.
struct StringKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};
struct StringKeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
template <class V>
using StringMap = absl::flat_hash_map<std::string, V, StringKeyHash, StringKeyEq>;
using DocList = std::vector<std::uint32_t>;
using FieldRefs = std::vector<std::reference_wrapper<const schema::FieldDef>>;

// One document's frequency of one term, saturated at 65535.
struct Posting {
  std::uint32_t doc = 0;
  std::uint16_t tf = 0;
  bool operator==(const Posting&) const = default;
};

// The number of analysed terms of one field in one document, repeats included.
struct FieldLength {
  std::uint32_t doc = 0;
  std::uint32_t length = 0;
  bool operator==(const FieldLength&) const = default;
};

struct BoolLists {
  DocList trues;
  DocList falses;
};

// The terms of one field in one chunk, numbered in order of first sight: names[i] (bytes
// held by `bytes`) has the postings lists[i].
struct ChunkTerms {
  BumpArena bytes{4096};
  std::vector<std::string_view> names;
  // Every term's postings in one array, grouped by term in the order of `names`: term t's
  // are postings[starts[t]] up to postings[starts[t + 1]].
  std::vector<Posting> postings;
  std::vector<std::uint32_t> starts;

  std::span<const Posting> list(std::size_t t) const {
    return {postings.data() + starts[t], postings.data() + starts[t + 1]};
  }
};

// The record of one chunk of documents. Lists are in ascending document number.
struct ChunkPartial {
  FieldMap<ChunkTerms> postings;
  FieldMap<std::vector<FieldLength>> field_lengths;
  FieldMap<StringMap<DocList>> string_values;  // a document once per occurrence
  // The ordered key -> documents map as (key, document) pairs sorted by key, then document:
  // one flat list instead of a tree node and a list per distinct value.
  FieldMap<std::vector<std::pair<std::int64_t, std::uint32_t>>> numeric_values;
  FieldMap<BoolLists> bool_values;
  StringMap<std::string> word_forms;  // lower-cased word -> its term
};

// One term of one field: its documents and their postings (the same documents).
struct TermEntry {
  Roaring docs;
  std::vector<Posting> postings;
};

// The record of a whole batch. A field appears in a map only when it has content there.
struct PartialIndex {
  FieldMap<StringMap<TermEntry>> postings;
  FieldMap<std::vector<FieldLength>> field_lengths;
  FieldMap<StringMap<Roaring>> string_values;
  FieldMap<std::map<std::int64_t, Roaring>> numeric_values;
  FieldMap<BoolLists> bool_values;
  StringMap<std::string> word_forms;
};

// The analysed terms of one text, in token order: tokenize with the schema's symbols and
// separators, then normalise with the field's stemming settings and the document's language.
std::vector<text::AnalyzedTerm> analyze_field_text(std::string_view text,
                                                   const schema::Schema& schema,
                                                   const schema::FieldDef& field,
                                                   schema::Language language);

// The record of one contiguous run of documents (already numbered).
ChunkPartial build_chunk_partial(std::span<const schema::TypedDocument> chunk,
                                 const schema::Schema& schema, const FieldRefs& searchable,
                                 const FieldRefs& filterable);

struct PartialBuild {
  PartialIndex index;
  std::uint64_t chunk_ms = 0;    // building the chunk records
  std::uint64_t combine_ms = 0;  // combining them
};

// Cuts `docs` into chunks of `chunk_size` (at least 1), builds them in parallel and combines
// them. Runs its parallel steps on the task arena it is called in (the build pool). Work
// given as `alongside_combine` runs next to the combining step, when every chunk is built
// and the pool has threads to spare.
PartialBuild build_partial_index(std::span<const schema::TypedDocument> docs,
                                 std::size_t chunk_size, const schema::Schema& schema,
                                 const FieldRefs& searchable, const FieldRefs& filterable,
                                 const std::function<void()>& alongside_combine = {});

}  // namespace halvex::builder
