// Segment finishing: typo vocabulary, prefix FST, sort, geo and vector indexes, the
// all-documents bitmap, id map, prefix map and reference indexes, timed phase by phase.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "builder/merge.hpp"
#include "builder/partial_index.hpp"
#include "builder/prefix_build.hpp"
#include "builder/typo_vocabulary.hpp"
#include "common/clock.hpp"
#include "index/doc_store.hpp"
#include "index/index_segment.hpp"
#include "schema/field_def.hpp"

namespace halvex::builder {

// A segment merge's source as its sort indexes see it: the indexes, and where its kept
// documents went (map: old -> new number or index::kSortDropped; empty: base + old).
struct SortSource {
  const index::SortIndexMap* indexes = nullptr;
  std::uint32_t doc_count = 0;
  std::uint32_t base = 0;
  std::span<const std::uint32_t> map;
};

struct FinishInput {
  std::span<const schema::FieldDef> fields;  // schema order
  index::DocStore docstore;
  MergedIndex merged;
  std::uint32_t doc_count = 0;
  std::uint32_t doc_offset = 0;
  const FieldRefs* searchable = nullptr;
  common::SteadyTime build_started;
  std::uint64_t partition_ms = 0;
  std::uint64_t docstore_ms = 0;
  std::uint64_t merge_ms = 0;
  std::uint64_t sort_ms = 0;  // the sort indexes merged ahead
  // Given by a segment merge: the word forms already in order (then merged.word_forms is
  // unused; the views must outlive the call) and the id map.
  std::optional<SortedWordForms> sorted_words;
  std::optional<index::IdMap> id_map;
  // Given by a segment merge: the sort indexes merged from the sources'; a sortable field
  // missing here is built from the store.
  std::optional<index::SortIndexMap> sort_indexes;
  // An earlier segment's typo index whose deletes may be reused (must outlive the call).
  const text::SymSpellIndex* typo_base = nullptr;
  // Given by a merge that keeps every document of its sources: the typo index and the prefix
  // structures, built beside the postings, with the time each took.
  struct Vocabulary {
    text::SymSpellIndex symspell;
    common::Fst prefix_fst;
    index::PrefixMap prefix_map;
    std::uint64_t symspell_ms = 0;
    std::uint64_t fst_ms = 0;
  };
  std::optional<Vocabulary> vocabulary;
};

// The typo index of `typo` (with `base`'s deletes where they serve) beside the prefix FST and
// map of the word forms `words` gives (called once, on the prefix side); times from `started`.
FinishInput::Vocabulary build_vocabulary(TypoTerms typo, const text::SymSpellIndex* base,
                                         common::SteadyTime started,
                                         const std::function<const SortedWordForms&()>& words);

// The sortable fields' indexes merged from the sources' (`merge_sort_index`), numbered as
// the merge places them; a field whose sources do not allow it is left out.
index::SortIndexMap merge_sort_indexes(std::span<const schema::FieldDef> fields,
                                       std::span<const SortSource> sources,
                                       std::uint32_t doc_count);

// Assembles the segment and logs "index build timing" (and "reference indexes built" when a
// field references another collection).
index::IndexSegment finish_segment_build(FinishInput in);

}  // namespace halvex::builder
