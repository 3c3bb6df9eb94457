// Segment merge: documents renumbered source after source, each component carried over under
// the new numbers by its own file (segment_merge_postings, _filters, _docstore, _words), then
// the builder's own finishing; and the decisions whether to merge or to build anew.
#include "builder/segment_merge.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "builder/build_pool.hpp"
#include "builder/build_segment.hpp"
#include "builder/build_timing.hpp"
#include "builder/merge.hpp"
#include "builder/prefix_build.hpp"
#include "builder/segment_finish.hpp"
#include "builder/segment_merge_parts.hpp"
#include "builder/typo_vocabulary.hpp"
#include "common/allocator.hpp"
#include "index/sort_index_merge.hpp"

namespace halvex::builder {
namespace merge_parts {

std::vector<Placed> place(std::span<const MergeSource> sources) {
  std::vector<Placed> out(sources.size());
  std::uint32_t next = 0;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    Placed& p = out[s];
    p.seg = sources[s].segment;
    p.base = next;
    const std::uint32_t n = p.seg->doc_count();
    if (sources[s].dropped != nullptr) {
      p.dropped = *sources[s].dropped;
      roaring_bitmap_remove_range(&p.dropped.roaring, n, std::uint64_t{0x100000000});
    }
    if (p.dropped.isEmpty()) {
      p.kept = n;
    } else {
      p.map.assign(n, kDropped);
      std::uint32_t k = next;
      for (std::uint32_t d = 0; d < n; ++d) {
        if (!p.dropped.contains(d)) p.map[d] = k++;
      }
      p.kept = k - next;
    }
    next += p.kept;
  }
  return out;
}

// The kept documents of `docs` under their new numbers, appended to `out` (ascending).
void remap_docs(const Placed& p, const std::uint32_t* docs, std::size_t n,
                std::vector<std::uint32_t>& out) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p.keeps(docs[i])) out.push_back(p.to_new(docs[i]));
  }
}

void remap_bitmap(const Placed& p, const Roaring& bitmap, std::vector<std::uint32_t>& out,
                  std::vector<std::uint32_t>& scratch) {
  scratch.resize(bitmap.cardinality());
  if (scratch.empty()) return;
  bitmap.toUint32Array(scratch.data());
  remap_docs(p, scratch.data(), scratch.size(), out);
}

Roaring bitmap_of(const std::vector<std::uint32_t>& docs) {
  Roaring r;
  if (!docs.empty()) r.addMany(docs.size(), docs.data());
  r.runOptimize();
  r.shrinkToFit();
  return r;
}

}  // namespace merge_parts

using namespace merge_parts;

namespace {

// A one-slot arena of the calling thread, for small merges.
tbb::task_arena& inline_arena() {
  thread_local tbb::task_arena arena(1, 1);
  return arena;
}

std::optional<index::IndexSegment> merge_in_arena(const schema::Schema& schema,
                                                  std::span<const MergeSource> sources) {
  const common::SteadyTime started = common::steady_now();
  const std::vector<Placed> ps = place(sources);
  std::uint64_t total = 0;
  for (const Placed& p : ps) total += p.kept;
  if (total > std::numeric_limits<std::uint32_t>::max() - 1) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(total);
  const FieldRefs searchable = searchable_fields(schema);

  // The document store and the indexes read different parts of the sources: merged side
  // by side.
  std::optional<index::DocStore> docstore;
  std::uint64_t docstore_ms = 0;
  std::optional<SortedWordForms> words;
  std::vector<SegmentWords> word_sources;
  MergedIndex merged;
  std::uint64_t merge_ms = 0;
  std::optional<index::IdMap> id_map;
  // The typo index of the source with the most typo terms lends its deletes.
  const text::SymSpellIndex* typo_base = nullptr;
  for (const Placed& p : ps) {
    if (typo_base == nullptr || p.seg->symspell.terms.size() > typo_base->terms.size()) {
      typo_base = &p.seg->symspell;
    }
  }
  // When every document stays, a term's frequencies are the sums of the sources': the typo
  // index and the prefix structures are then built beside the postings.
  const bool keeps_all = std::all_of(ps.begin(), ps.end(), [](const Placed& p) {
    return p.map.empty() && p.kept == p.seg->doc_count();
  });
  std::optional<FinishInput::Vocabulary> vocabulary;
  common::SteadyTime merge_start;
  // Postings and filter indexes, field by field.
  const auto merge_postings_and_filters = [&] {
    std::vector<std::uint16_t> fields(schema.fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = static_cast<std::uint16_t>(i);
    std::vector<std::optional<index::FrozenFieldIndex>> inverted(fields.size());
    std::vector<std::optional<index::StringFilterIndex>> strings(fields.size());
    std::vector<std::optional<index::NumericFilterIndex>> numerics(fields.size());
    std::vector<std::optional<index::BoolFilterIndex>> bools(fields.size());
    tbb::parallel_for(std::size_t{0}, fields.size(), [&](std::size_t i) {
      inverted[i] = merge_field_index(ps, fields[i], n);
      strings[i] = merge_string_filter(ps, fields[i]);
      numerics[i] = merge_numeric_filter(ps, fields[i]);
      bools[i] = merge_bool_filter(ps, fields[i]);
    });
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (inverted[i]) merged.inverted.emplace(fields[i], std::move(*inverted[i]));
      if (strings[i]) merged.string_filters.emplace(fields[i], std::move(*strings[i]));
      if (numerics[i]) merged.numeric_filters.emplace(fields[i], std::move(*numerics[i]));
      if (bools[i]) merged.bool_filters.emplace(fields[i], std::move(*bools[i]));
    }
    merge_ms = elapsed_ms(merge_start);
  };
  // The typo index and the prefix structures from the sources' frequencies and the merged
  // word forms.
  const auto vocabulary_of_sources = [&] {
    const common::SteadyTime typo_start = common::steady_now();
    std::vector<const index::InvertedMap*> inverted_of;
    for (const Placed& p : ps) inverted_of.push_back(&p.seg->inverted);
    return build_vocabulary(typo_terms_of_sources(inverted_of, searchable, n), typo_base,
                            typo_start, [&]() -> const SortedWordForms& { return *words; });
  };
  // The sort indexes need only the sources' own and the new numbering.
  std::vector<SortSource> sort_sources;
  for (const Placed& p : ps)
    sort_sources.push_back({&p.seg->sort_indexes, p.seg->doc_count(), p.base, p.map});
  index::SortIndexMap sort_indexes;
  std::uint64_t sort_ms = 0;
  tbb::parallel_invoke(
      [&] {
        const common::SteadyTime docstore_start = common::steady_now();
        docstore = merge_docstore(ps, schema, n);
        docstore_ms = elapsed_ms(docstore_start);
      },
      [&] { id_map = merge_id_maps(ps, n); },
      [&] {
        const common::SteadyTime sort_start = common::steady_now();
        sort_indexes = merge_sort_indexes(schema.fields, sort_sources, n);
        sort_ms = elapsed_ms(sort_start);
      },
      [&] {
        merge_start = common::steady_now();
        words = merge_word_forms(ps, schema, searchable, word_sources);
        if (!words) return;
        tbb::parallel_invoke(merge_postings_and_filters, [&] {
          if (keeps_all) vocabulary = vocabulary_of_sources();
        });
      });
  if (!docstore || !words) return std::nullopt;

  FinishInput in;
  in.fields = schema.fields;
  in.docstore = std::move(*docstore);
  in.merged = std::move(merged);
  in.doc_count = n;
  in.doc_offset = 0;
  in.searchable = &searchable;
  in.build_started = started;
  in.docstore_ms = docstore_ms;
  in.merge_ms = merge_ms;
  in.sorted_words = std::move(*words);
  in.id_map = std::move(id_map);
  in.typo_base = typo_base;
  in.vocabulary = std::move(vocabulary);
  in.sort_indexes = std::move(sort_indexes);
  in.sort_ms = sort_ms;
  return finish_segment_build(std::move(in));
}

bool same_fields(const schema::Schema& a, const schema::Schema& b) {
  return a.fields == b.fields && a.symbols_to_index == b.symbols_to_index &&
         a.token_separators == b.token_separators;
}

}  // namespace

std::optional<index::IndexSegment> merge_segments(const schema::Schema& schema,
                                                  std::span<const MergeSource> sources) {
  // A stemming dictionary may have changed since the stored documents were analysed: the
  // rebuild analyses every document with it as it is now.
  for (const schema::FieldDef& f : schema.fields) {
    if (f.stem_dictionary) return std::nullopt;
  }
  std::uint64_t docs = 0;
  for (const MergeSource& s : sources) docs += s.segment->doc_count();
  std::optional<index::IndexSegment> out;
  if (docs <= kInlineBuildDocs) {
    inline_arena().execute([&] { out = merge_in_arena(schema, sources); });
  } else {
    BuildPool pool(available_cpus());
    pool.run([&] { out = merge_in_arena(schema, sources); });
  }
  return out;
}

std::vector<schema::TypedDocument> kept_documents(std::span<const MergeSource> sources) {
  const std::vector<Placed> ps = place(sources);
  std::vector<std::pair<const Placed*, std::uint32_t>> refs;
  for (const Placed& p : ps) {
    p.for_each_kept([&](std::uint32_t d, std::uint32_t) { refs.emplace_back(&p, d); });
  }
  std::vector<schema::TypedDocument> out(refs.size());
  std::vector<std::uint8_t> present(refs.size(), 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, refs.size(), 1024),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        auto doc = refs[i].first->seg->docs.get_document(refs[i].second);
                        if (!doc) continue;
                        out[i] = std::move(*doc);
                        present[i] = 1;
                      }
                    });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!present[i]) continue;
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.resize(kept);
  return out;
}

namespace {

// The one segment of rebuild_with_documents; `appended` gets base, dropped and added when
// the merge took the bundle's only segment and a segment of `added` alone, and `ready` gets
// `appended` before the merge.
index::IndexSegment rebuild(const schema::Schema& schema, const index::IndexBundle& bundle,
                            std::optional<std::string_view> leave_out,
                            std::vector<schema::TypedDocument> added,
                            index::AppendedSegment* appended, const AppendedReady& ready = {}) {
  // The ids to leave out of the bundle's segments.
  std::vector<std::string_view> ids;
  ids.reserve(added.size() + 1);
  for (const auto& d : added) ids.push_back(d.id);
  if (leave_out) ids.push_back(*leave_out);
  std::vector<Roaring> dropped(bundle.segments.size());
  std::uint64_t stored = 0;
  for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
    const index::IndexSegment& seg = *bundle.segments[s];
    if (s < bundle.deleted.size()) dropped[s] = bundle.deleted[s];
    const index::IdMap& map = seg.id_map;
    for (const std::string_view id : ids) {
      // Every document of the id (equal ids sit together, ascending by document number).
      std::size_t lo = 0;
      std::size_t hi = map.ids.size();
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (map.ids[mid] < id) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      for (; lo < map.ids.size() && map.ids[lo] == id; ++lo) dropped[s].add(map.doc_numbers[lo]);
    }
    stored += seg.doc_count();
  }
  std::vector<MergeSource> sources;
  for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
    if (bundle.segments[s]->doc_count() == 0) continue;
    sources.push_back({bundle.segments[s].get(), &dropped[s]});
  }
  const bool mergeable =
      stored > 0 && bundle.schema != nullptr && same_fields(*bundle.schema, schema);
  if (!mergeable) {
    std::vector<schema::TypedDocument> all = kept_documents(sources);
    all.reserve(all.size() + added.size());
    for (auto& d : added) all.push_back(std::move(d));
    return build_segment(schema, std::move(all));
  }
  auto fresh = std::make_shared<const index::IndexSegment>(build_segment(schema, std::move(added)));
  // A large batch's build leaves its temporaries' pages free but resident; handed back before
  // the merge they do not add to its peak (1M catalogue, last 250 000: ~1 850 -> ~1 730 MB).
  if (is_large_batch(fresh->doc_count(), stored)) common::release_free_memory();
  if (appended != nullptr && bundle.segments.size() == 1) {
    appended->base = bundle.segments[0];
    appended->dropped = dropped[0];
    appended->added = fresh;
    if (ready) ready(*appended);
  }
  // A merge of packed segments with a smaller batch allocates little beside its result: a
  // packed copy of it would hand back next to nothing, so it counts as packed (a quiet pass
  // after every single write would otherwise copy the whole stored segment again).
  const bool packed = !is_large_batch(fresh->doc_count(), stored) &&
                      std::all_of(sources.begin(), sources.end(),
                                  [](const MergeSource& s) { return s.segment->packed; });
  sources.push_back({fresh.get(), nullptr});
  std::optional<index::IndexSegment> merged = merge_segments(schema, sources);
  if (!merged) return build_segment(schema, kept_documents(sources));
  merged->packed = packed;
  return std::move(*merged);
}

}  // namespace

index::IndexSegment rebuild_with_documents(const schema::Schema& schema,
                                           const index::IndexBundle& bundle,
                                           std::optional<std::string_view> leave_out,
                                           std::vector<schema::TypedDocument> added) {
  return rebuild(schema, bundle, leave_out, std::move(added), nullptr);
}

index::IndexBundle rebuild_bundle_with_documents(std::shared_ptr<const schema::Schema> schema,
                                                 const index::IndexBundle& bundle,
                                                 std::optional<std::string_view> leave_out,
                                                 std::vector<schema::TypedDocument> added,
                                                 const AppendedReady& ready) {
  index::AppendedSegment appended;
  index::IndexBundle out = index::IndexBundle::from_segment(
      rebuild(*schema, bundle, leave_out, std::move(added), &appended, ready), schema);
  if (appended.added) {
    out.appended = std::make_shared<const index::AppendedSegment>(std::move(appended));
  }
  return out;
}

bool is_large_batch(std::uint64_t added, std::uint64_t collection_docs) {
  return added >= 100000 && added * 8 >= collection_docs;
}

index::IndexBundle merge_bundle_segments(const index::IndexBundle& bundle) {
  return index::IndexBundle::from_segment(
      rebuild(*bundle.schema, bundle, std::nullopt, {}, nullptr), bundle.schema);
}

}  // namespace halvex::builder
