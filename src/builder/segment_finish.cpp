// Segment finishing, phase by phase in a fixed order; each phase is timed for the
// "index build timing" event.
#include "builder/segment_finish.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <optional>
#include <utility>
#include <vector>

#include "builder/build_timing.hpp"
#include "builder/byte_order.hpp"
#include "builder/prefix_build.hpp"
#include "builder/typo_vocabulary.hpp"
#include "common/log.hpp"
#include "index/geo_index.hpp"
#include "index/reference_index.hpp"
#include "index/sort_index.hpp"
#include "index/sort_index_merge.hpp"
#include "vector/build_vector_index.hpp"

namespace halvex::builder {
namespace {

using schema::FieldType;

// The one rule for which fields get a sort index, shared by building and merging so that both work
// on the same set. The pointers lead into `fields` and keep its order, so the schema's fields must
// outlive the result.
std::vector<const schema::FieldDef*> sortable_fields(std::span<const schema::FieldDef> fields) {
  std::vector<const schema::FieldDef*> sortable;
  for (const schema::FieldDef& f : fields) {
    const FieldType::Code t = f.type.code;
    // The sort flag alone is not enough: a field of another type, such as a geo point, is passed
    // over even when the flag is set.
    if (f.sort && (t == FieldType::String || t == FieldType::Int32 || t == FieldType::Int64 ||
                   t == FieldType::Float64)) {
      sortable.push_back(&f);
    }
  }
  return sortable;
}

// Each sortable field's index: `merged` holds it, or it is built from the store (a sort per
// field of the merged store costs ~100 ms per million documents; a merge a few passes).
index::SortIndexMap build_sort_indexes(std::span<const schema::FieldDef> fields,
                                       const index::DocStore& docs, std::uint32_t doc_count,
                                       index::SortIndexMap merged) {
  // With nothing merged, every sortable field lands here. After a merge, only those fields the
  // merge gave no index for are sorted from the store.
  std::vector<const schema::FieldDef*> missing;
  for (const schema::FieldDef* f : sortable_fields(fields)) {
    if (!merged.contains(f->field_id)) missing.push_back(f);
  }
  // Each parallel task writes only its own slot, so no lock is needed. The map itself is filled
  // afterwards on one thread, because concurrent inserts into it would race.
  std::vector<std::optional<std::pair<std::uint16_t, index::SortIndex>>> built(missing.size());
  tbb::parallel_for(std::size_t{0}, missing.size(), [&](std::size_t k) {
    built[k] =
        index::build_sort_index(missing[k]->type, missing[k]->field_id, docs.columns, doc_count);
  });
  for (auto& b : built) {
    if (b) merged.emplace(b->first, std::move(b->second));
  }
  return merged;
}

// Works from the stored columns alone. A field without a column, or whose column holds another
// type than the schema says, gets no entry.
index::GeoMap build_geo_indexes(std::span<const schema::FieldDef> fields,
                                const index::DocStore& docs, std::uint32_t doc_count) {
  index::GeoMap out;
  if (doc_count == 0) return out;
  for (const schema::FieldDef& f : fields) {
    const index::DocColumn* column = docs.column(f.field_id);
    if (column == nullptr) continue;
    if (f.type == FieldType::GeoPointArray) {
      const auto* c = column->as<index::DocColumn::GeoPointArray>();
      if (c == nullptr) continue;
      std::vector<index::GeoIndexPoint> points;
      for (const std::uint32_t doc : c->presence) {
        // Presence is walked in ascending order, so the first document out of range ends the walk.
        // A document needs its own offset and the next one: with offsets {0, 2, 2, 3}, document 0
        // owns entries 0 and 1, document 1 none and document 2 entry 2, while document 3 would
        // need a fifth offset and stops the loop.
        if (doc >= doc_count || doc + 1 >= c->offsets.size()) break;
        for (std::uint32_t e = c->offsets[doc];
             e < c->offsets[doc + 1] && e < c->lats.size() && e < c->lngs.size(); ++e) {
          // One point per array entry, so a document's number repeats when it has several points.
          points.push_back({c->lats[e], c->lngs[e], doc});
        }
      }
      if (!points.empty()) out.emplace(f.field_id, index::GeoIndex::build(points, doc_count));
    } else if (f.type == FieldType::GeoPoint) {
      const auto* c = column->as<index::DocColumn::GeoPoint>();
      if (c == nullptr || c->presence.isEmpty()) continue;
      // With one coordinate pair per document the columns are handed over as they are, and the
      // presence bitmap tells which documents have a point.
      out.emplace(f.field_id,
                  index::GeoIndex::from_coordinates(c->lats, c->lngs, doc_count, c->presence));
    }
  }
  return out;
}

}  // namespace

// Runs two branches side by side that touch separate members of `typo`: the first moves out the
// terms and their frequencies, the second uses `term_frequencies`. `words` is called once, inside
// the second branch, so a sort it performs also runs beside the typo index. The list it returns by
// reference must stay alive until this function returns.
FinishInput::Vocabulary build_vocabulary(TypoTerms typo, const text::SymSpellIndex* base,
                                         common::SteadyTime started,
                                         const std::function<const SortedWordForms&()>& words) {
  FinishInput::Vocabulary out;
  tbb::parallel_invoke(
      [&] {
        out.symspell = build_typo_index(std::move(typo.terms), std::move(typo.frequencies), base);
        // Counted from the caller's `started`, so work done before the call, such as collecting
        // the typo terms, is included. `fst_ms` instead starts within its own branch and covers
        // obtaining the sorted words, but not the prefix map.
        out.symspell_ms = elapsed_ms(started);
      },
      [&] {
        const common::SteadyTime fst_start = common::steady_now();
        const SortedWordForms& sorted = words();
        out.prefix_fst = build_prefix_fst(sorted, typo.term_frequencies);
        typo.term_frequencies = {};
        out.fst_ms = elapsed_ms(fst_start);
        out.prefix_map = build_prefix_map(sorted);
      });
  return out;
}

// Merges field by field in parallel, each task filling its own slot, and collects the results on
// one thread. A field whose merge yields nothing is left out of the map, and `build_sort_indexes`
// builds any sortable field absent from the map it is given.
index::SortIndexMap merge_sort_indexes(std::span<const schema::FieldDef> fields,
                                       std::span<const SortSource> sources,
                                       std::uint32_t doc_count) {
  const std::vector<const schema::FieldDef*> sortable = sortable_fields(fields);
  std::vector<std::optional<index::SortIndex>> merged(sortable.size());
  tbb::parallel_for(std::size_t{0}, sortable.size(), [&](std::size_t k) {
    const schema::FieldDef& f = *sortable[k];
    std::vector<index::SortMergePart> parts;
    parts.reserve(sources.size());
    for (const SortSource& s : sources) {
      const index::SortIndex* own = nullptr;
      if (s.indexes != nullptr) {
        if (auto it = s.indexes->find(f.field_id); it != s.indexes->end()) own = &it->second;
      }
      // A source without an index for this field still adds a part, with a null index, so the
      // parts match `sources` one to one and in order.
      parts.push_back({own, s.doc_count, s.base, s.map});
    }
    merged[k] = index::merge_sort_index(f.type, parts, doc_count);
  });
  index::SortIndexMap out;
  for (std::size_t k = 0; k < sortable.size(); ++k) {
    if (merged[k]) out.emplace(sortable[k]->field_id, std::move(*merged[k]));
  }
  return out;
}

// Phases up to the reference indexes read the document store and the merged parts in place; only
// then are these moved into the segment. A new phase that reads them belongs before those moves.
index::IndexSegment finish_segment_build(FinishInput in) {
  const std::uint32_t n = in.doc_count;
  static const FieldRefs kNoFields;
  const FieldRefs& searchable = in.searchable != nullptr ? *in.searchable : kNoFields;
  index::IndexSegment seg;

  // The typo index (the longest phase) is built beside the prefix, sort, geo and vector
  // indexes: they read the same merged parts and write different members.
  const common::SteadyTime typo_start = common::steady_now();
  std::uint64_t symspell_ms = 0;
  std::uint64_t fst_ms = 0;
  std::uint64_t sort_ms = 0;
  std::uint64_t geo_ms = 0;
  std::uint64_t vector_ms = 0;
  // Given by a merge, or built here.
  const auto typo_and_prefix = [&] {
    // Sorted once for both prefix structures; views into in.merged.word_forms.
    SortedWordForms words;
    // When a vocabulary is given, the other arm is not evaluated at all: neither the typo terms
    // are collected nor the words sorted.
    FinishInput::Vocabulary v =
        in.vocabulary ? std::move(*in.vocabulary)
                      : build_vocabulary(typo_terms(in.merged.inverted, searchable, n),
                                         in.typo_base, typo_start, [&]() -> const SortedWordForms& {
                                           // Assigned to the outer `words` because the lambda
                                           // returns a reference that must outlive its own call.
                                           words = in.sorted_words
                                                       ? std::move(*in.sorted_words)
                                                       : sort_word_forms(in.merged.word_forms);
                                           return words;
                                         });
    seg.symspell = std::move(v.symspell);
    seg.prefix_fst = std::move(v.prefix_fst);
    seg.prefix_map = std::move(v.prefix_map);
    symspell_ms = v.symspell_ms;
    fst_ms = v.fst_ms;
  };
  tbb::parallel_invoke(typo_and_prefix, [&] {
    const common::SteadyTime sort_start = common::steady_now();
    // Without merged indexes an empty map is passed, so every sortable field is built from the
    // store.
    seg.sort_indexes = build_sort_indexes(
        in.fields, in.docstore, n, std::move(in.sort_indexes).value_or(index::SortIndexMap{}));
    sort_ms = in.sort_ms + elapsed_ms(sort_start);

    const common::SteadyTime geo_start = common::steady_now();
    seg.geo = build_geo_indexes(in.fields, in.docstore, n);
    geo_ms = elapsed_ms(geo_start);

    const common::SteadyTime vector_start = common::steady_now();
    for (std::size_t f = 0; f < in.fields.size(); ++f) {
      if (!vector::is_vector_field(in.fields[f])) continue;
      const auto id = static_cast<std::uint16_t>(f);
      if (auto vi = vector::build_vector_index(in.fields[f], id, in.docstore, n)) {
        index::insert_vector_index(seg.vectors, id, std::move(vi));
      }
    }
    vector_ms = elapsed_ms(vector_start);
  });
  purge_allocator_caches();

  seg.all_docs = index::all_docs_bitmap(n);

  // Dense bitmaps are never built here: the phase is two clock readings.
  const common::SteadyTime gpu_start = common::steady_now();
  const std::uint64_t gpu_bitmap_ms = elapsed_ms(gpu_start);

  // The phases overlap, so their times can add up to more than the total: 900 ms of typo index
  // beside 600 ms of sort, geo and vector work takes about 900 ms, not 1500. The id map and
  // reference indexes come later and are not in this total.
  const std::uint64_t total_ms = elapsed_ms(in.build_started);
  log::info(kBuilderTarget, "index build timing",
            {{"docs", n},
             {"total_ms", total_ms},
             {"partition_ms", in.partition_ms},
             {"docstore_ms", in.docstore_ms},
             {"merge_ms", in.merge_ms},
             {"sort_ms", sort_ms},
             {"symspell_ms", symspell_ms},
             {"fst_ms", fst_ms},
             {"geo_ms", geo_ms},
             {"vector_ms", vector_ms},
             {"gpu_bitmap_ms", gpu_bitmap_ms}});

  // Must come before the document store is moved away, since the ids are read from it.
  seg.id_map = in.id_map ? std::move(*in.id_map) : build_id_map(in.docstore.ids, n);

  const common::SteadyTime ref_start = common::steady_now();
  for (const schema::FieldDef& f : in.fields) {
    auto target = index::parse_reference(f);
    if (!target) continue;
    index::insert_reference_index(
        seg.references, f.field_id,
        index::ReferenceIndex::build(in.docstore.columns, n, f.field_id, std::move(target->first),
                                     std::move(target->second)));
  }
  const std::uint64_t reference_ms = elapsed_ms(ref_start);
  if (!seg.references.empty()) {
    log::info(kBuilderTarget, "reference indexes built",
              {{"reference_fields", seg.references.size()}, {"reference_ms", reference_ms}});
  }

  seg.docs = std::move(in.docstore);
  seg.inverted = std::move(in.merged.inverted);
  seg.string_filters = std::move(in.merged.string_filters);
  seg.numeric_filters = std::move(in.merged.numeric_filters);
  seg.bool_filters = std::move(in.merged.bool_filters);
  seg.doc_offset = in.doc_offset;
  // Runs once the moved-in parts are in place, so that they are covered too; the purge follows
  // because shrinking can itself free memory.
  seg.shrink_to_fit();
  purge_allocator_caches();
  return seg;
}

}  // namespace halvex::builder
