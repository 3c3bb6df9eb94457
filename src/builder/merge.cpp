// Merge of partial indexes. The union runs on the calling thread; the per-field builds run
// on the shared pool, each field touching only its own accumulator entry.
#include "builder/merge.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <utility>

#include "builder/build_timing.hpp"
#include "builder/byte_order.hpp"
#include "common/log.hpp"

namespace halvex::builder {
namespace {

// Terms per task when one field's terms are split among the pool's threads.
constexpr std::size_t kTermGrain = 1024;

// Joins `from` onto the end of `to`, keeping both orders. An empty `to` takes over the buffer
// instead of copying it.
void append(std::vector<std::uint32_t>& to, std::vector<std::uint32_t>& from) {
  if (to.empty()) {
    to = std::move(from);
  } else {
    to.insert(to.end(), from.begin(), from.end());
  }
  // The swap gives the capacity back at once; clear() would keep it allocated until the partial
  // index goes.
  std::vector<std::uint32_t>().swap(from);
}

// The frequencies of `entry`'s documents: postings summed per document, saturated.
index::TermFreqs term_freqs(TermEntry& entry) {
  // Frequencies are positional: entry k belongs to the k-th document of the bitmap, so both must
  // describe the same document set. The postings are consumed here.
  std::vector<Posting>& postings = entry.postings;
  const std::uint64_t card = entry.docs.cardinality();
  std::vector<std::uint16_t> freqs(card, 0);
  // As many postings as documents, in strictly rising order, means that no document has two
  // postings, so the sort and the summing can be skipped.
  bool in_order = postings.size() == card;
  for (std::size_t i = 1; in_order && i < postings.size(); ++i) {
    in_order = postings[i - 1].doc < postings[i].doc;
  }
  if (in_order) {
    // One posting per document, ascending: the bitmap holds exactly these documents.
    for (std::size_t i = 0; i < postings.size(); ++i) freqs[i] = postings[i].tf;
  } else {
    // Taken when partial indexes share a document or arrive out of order. Postings (3,2), (5,1),
    // (3,4) over the bitmap {3, 5} sort to (3,2), (3,4), (5,1) and give the frequencies 6 and 1.
    std::stable_sort(postings.begin(), postings.end(),
                     [](const Posting& a, const Posting& b) { return a.doc < b.doc; });
    std::size_t cur = 0;
    std::size_t k = 0;
    for (const std::uint32_t doc : entry.docs) {
      while (cur < postings.size() && postings[cur].doc < doc) ++cur;
      // Summed in 64 bits and saturated afterwards, so the total cannot wrap on its way to 16
      // bits.
      std::uint64_t sum = 0;
      while (cur < postings.size() && postings[cur].doc == doc) sum += postings[cur++].tf;
      freqs[k++] = index::saturate_freq(sum);
    }
  }
  std::vector<Posting>().swap(postings);
  return index::TermFreqs{std::move(freqs)};
}

}  // namespace

// Turns the hash map of one field into parallel arrays in byte order, then fills them by position
// from several threads. It consumes both containers and may itself run inside a parallel loop, as
// merge_partial_indexes does.
index::FrozenFieldIndex build_field_inverted_index(StringMap<TermEntry> terms,
                                                   std::vector<FieldLength> lengths,
                                                   std::uint32_t doc_count) {
  // Indexed by document number: a document without an entry keeps length 0, a number at or past
  // `doc_count` is ignored, and the last of several entries for one document wins.
  std::vector<std::uint32_t> doc_lengths(doc_count, 0);
  for (const FieldLength& l : lengths) {
    if (l.doc < doc_count) doc_lengths[l.doc] = l.length;
  }
  std::vector<FieldLength>().swap(lengths);

  // Terms in byte order, so that the index needs no sort of its own.
  std::vector<std::string_view> names;
  // The names view the keys of `terms` and the pointers aim at its values, so the map must not be
  // changed until the parallel loop has finished.
  std::vector<TermEntry*> unsorted;
  names.reserve(terms.size());
  unsorted.reserve(terms.size());
  for (auto& [term, entry] : terms) {
    names.push_back(term);
    unsorted.push_back(&entry);
  }
  const std::vector<std::uint32_t> order = byte_order(names);
  std::vector<std::pair<std::string, index::TermPostings>> kept(order.size());
  std::vector<TermEntry*> entries(order.size());
  // `order` holds positions in map order. Names b, a, c give the order 1, 0, 2, so slot 0 receives
  // "a" together with the entry found at position 1.
  for (std::size_t i = 0; i < order.size(); ++i) {
    kept[i].first = names[order[i]];
    entries[i] = unsorted[order[i]];
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size(), kTermGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t k = r.begin(); k != r.end(); ++k) {
                        TermEntry& e = *entries[k];
                        // The frequencies come first, because term_freqs walks the bitmap that is
                        // moved away below.
                        kept[k].second.freqs = term_freqs(e);
                        e.docs.runOptimize();
                        e.docs.shrinkToFit();
                        kept[k].second.docs = std::move(e.docs);
                      }
                    });
  terms.clear();
  return index::FrozenFieldIndex::build(std::move(kept), std::move(doc_lengths));
}

// Moves the bitmaps out of the map but copies the value strings, since map keys are const. The
// pairs are in hash order at this point.
index::StringFilterIndex build_string_filter(StringMap<Roaring> values) {
  std::vector<std::pair<std::string, Roaring>> pairs;
  pairs.reserve(values.size());
  for (auto& [value, docs] : values) {
    docs.runOptimize();
    docs.shrinkToFit();
    pairs.emplace_back(value, std::move(docs));
  }
  values.clear();
  return index::StringFilterIndex::build(std::move(pairs));
}

// A field can arrive with two empty lists, for example when its documents held only empty bool
// arrays; nullopt then lets the merge leave the field out.
std::optional<index::BoolFilterIndex> build_bool_filter(BoolLists lists) {
  index::BoolFilterIndex out;
  if (!lists.trues.empty()) out.trues.addMany(lists.trues.size(), lists.trues.data());
  if (!lists.falses.empty()) out.falses.addMany(lists.falses.size(), lists.falses.data());
  if (out.trues.isEmpty() && out.falses.isEmpty()) return std::nullopt;
  out.trues.runOptimize();
  out.falses.runOptimize();
  return out;
}

// Works in two stages: first the partial indexes are folded into one accumulator in list order,
// then that accumulator is emptied field by field into the final indexes. With no partial indexes
// the result is empty.
MergedIndex merge_partial_indexes(std::vector<PartialIndex> partials, std::uint32_t doc_count,
                                  std::size_t searchable, std::size_t filterable) {
  log::debug(kBuilderTarget, "Merging partial indexes",
             {{"total_docs", doc_count},
              {"searchable", searchable},
              {"filterable", filterable},
              {"est_lengths_mb", (static_cast<std::uint64_t>(searchable) * doc_count * 4) >> 20}});

  PartialIndex acc;
  bool first = true;
  // The first partial index is taken over whole, so a build that produced just one pays nothing
  // for the union.
  for (PartialIndex& p : partials) {
    if (first) {
      acc = std::move(p);
      first = false;
      continue;
    }
    for (auto& [id, terms] : p.postings) {
      StringMap<TermEntry>& into = acc.postings[id];
      for (auto& [term, entry] : terms) {
        auto [pos, inserted] = into.try_emplace(term);
        if (inserted) {
          pos->second = std::move(entry);
        } else {
          // Postings are appended without looking for a document already present; term_freqs adds
          // up such repeats later, while the bitmap unites them here.
          pos->second.docs |= entry.docs;
          auto& to = pos->second.postings;
          to.insert(to.end(), entry.postings.begin(), entry.postings.end());
        }
      }
    }
    for (auto& [id, list] : p.field_lengths) {
      auto& to = acc.field_lengths[id];
      to.insert(to.end(), list.begin(), list.end());
    }
    for (auto& [id, values] : p.string_values) {
      StringMap<Roaring>& into = acc.string_values[id];
      for (auto& [value, docs] : values) {
        auto [pos, inserted] = into.try_emplace(value);
        if (inserted) {
          pos->second = std::move(docs);
        } else {
          pos->second |= docs;
        }
      }
    }
    for (auto& [id, keys] : p.numeric_values) {
      auto& into = acc.numeric_values[id];
      for (auto& [key, docs] : keys) {
        auto [pos, inserted] = into.try_emplace(key);
        if (inserted) {
          pos->second = std::move(docs);
        } else {
          pos->second |= docs;
        }
      }
    }
    for (auto& [id, lists] : p.bool_values) {
      BoolLists& b = acc.bool_values[id];
      append(b.trues, lists.trues);
      append(b.falses, lists.falses);
    }
    // try_emplace leaves an existing word alone, so the earliest partial index decides its term.
    for (auto& [word, term] : p.word_forms) acc.word_forms.try_emplace(word, std::move(term));
    // Frees what remains of this partial index before the next is read, which keeps the peak
    // memory down.
    p = PartialIndex{};
  }
  partials.clear();

  MergedIndex out;

  // Inverted indexes: fields in parallel, each field's terms split further among the pool.
  std::vector<std::pair<std::uint16_t, StringMap<TermEntry>*>> term_fields;
  for (auto& [id, terms] : acc.postings) term_fields.emplace_back(id, &terms);
  // Sized in advance so that the tasks write to separate slots; the output map is filled
  // afterwards on one thread, because inserting into it concurrently would be a race.
  std::vector<index::FrozenFieldIndex> inverted(term_fields.size());
  tbb::parallel_for(std::size_t{0}, term_fields.size(), [&](std::size_t k) {
    std::vector<FieldLength> lengths;
    // Uses find because operator[] could insert into a map that other tasks are reading. A field
    // without lengths passes an empty list and gets zeros.
    if (auto it = acc.field_lengths.find(term_fields[k].first); it != acc.field_lengths.end()) {
      lengths = std::move(it->second);
    }
    inverted[k] = build_field_inverted_index(std::move(*term_fields[k].second), std::move(lengths),
                                             doc_count);
  });
  for (std::size_t k = 0; k < term_fields.size(); ++k) {
    out.inverted.emplace(term_fields[k].first, std::move(inverted[k]));
  }
  acc.postings.clear();
  acc.field_lengths.clear();
  purge_allocator_caches();

  std::vector<std::pair<std::uint16_t, StringMap<Roaring>*>> string_fields;
  for (auto& [id, values] : acc.string_values) string_fields.emplace_back(id, &values);
  std::vector<index::StringFilterIndex> strings(string_fields.size());
  // The same pattern as for the inverted indexes: pointers into the accumulator, one result slot
  // per field, then a serial insert.
  tbb::parallel_for(std::size_t{0}, string_fields.size(), [&](std::size_t k) {
    strings[k] = build_string_filter(std::move(*string_fields[k].second));
  });
  for (std::size_t k = 0; k < string_fields.size(); ++k) {
    out.string_filters.emplace(string_fields[k].first, std::move(strings[k]));
  }
  acc.string_values.clear();

  // Numeric fields are built one after another on the calling thread; the keys of each already
  // stand in ascending order in its map.
  for (auto& [id, keys] : acc.numeric_values) {
    if (keys.empty()) continue;
    for (auto& [key, docs] : keys) docs.runOptimize();
    out.numeric_filters.emplace(id, index::NumericFilterIndex::build(std::move(keys)));
  }
  acc.numeric_values.clear();

  std::vector<std::pair<std::uint16_t, BoolLists*>> bool_fields;
  for (auto& [id, lists] : acc.bool_values) bool_fields.emplace_back(id, &lists);
  std::vector<std::optional<index::BoolFilterIndex>> bools(bool_fields.size());
  tbb::parallel_for(std::size_t{0}, bool_fields.size(), [&](std::size_t k) {
    bools[k] = build_bool_filter(std::move(*bool_fields[k].second));
  });
  for (std::size_t k = 0; k < bool_fields.size(); ++k) {
    // A field whose two lists were empty gets no entry in the result.
    if (bools[k]) out.bool_filters.emplace(bool_fields[k].first, std::move(*bools[k]));
  }
  acc.bool_values.clear();

  out.word_forms = std::move(acc.word_forms);
  return out;
}

}  // namespace halvex::builder
