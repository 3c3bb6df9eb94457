// IndexMemoryBreakdown: the per-component estimate of a segment's heap bytes.
#include "index/memory_breakdown.hpp"

#include <limits>
#include <string>
#include <vector>

#include "index/index_segment.hpp"
#include "vector/vector_index.hpp"

namespace halvex::index {
namespace {

// Strings(L): the sum over the strings of (16 + length).
std::uint64_t strings_bytes(const std::vector<std::string>& list) {
  std::uint64_t sum = 0;
  for (const std::string& s : list) sum += 16 + s.size();
  return sum;
}

// Each list is charged once. Before compaction all lists sit in `postings` and the short arrays
// are empty; afterwards `postings` holds just the bitmap ones. Frequencies cost 2 bytes per entry
// whether the list owns them or maps them from a file.
std::uint64_t inverted_bytes(const FrozenFieldIndex& f) {
  std::uint64_t sum = strings_bytes(f.terms);
  for (const TermPostings& p : f.postings) {
    sum += bitmap_estimate_bytes(p.docs) + 2 * std::uint64_t{p.freqs.size()};
  }
  // Short lists: their slots, documents and frequencies.
  sum += 8 * std::uint64_t{f.slots.capacity()} + 4 * std::uint64_t{f.short_docs.capacity()} +
         2 * std::uint64_t{f.short_freqs.capacity()};
  return sum + 4 * std::uint64_t{f.doc_lengths.capacity()};
}

// Text is charged by length but the 16 bytes per string by vector capacity, unlike strings_bytes,
// which charges 16 per string held. Three 5-byte terms in a vector with room for four give 15 + 64
// = 79 bytes before the other lists.
std::uint64_t symspell_bytes(const text::SymSpellIndex& s) {
  std::uint64_t sum = 0;
  for (const std::string& t : s.terms) sum += t.size();
  sum += 16 * std::uint64_t{s.terms.capacity()} + 8 * std::uint64_t{s.frequencies.capacity()};
  sum += 4 * std::uint64_t{s.sorted_term_ids.capacity() + s.delete_hashes.capacity() +
                           s.delete_offsets.capacity() + s.delete_term_ids.capacity()};
  return sum;
}

std::uint64_t dense_bitmap_bytes(const DenseBitmaps& d) {
  // Key bytes by length: a short std::string keeps its bytes inline, so its capacity is not
  // heap it holds.
  std::uint64_t sum = 128 + 8 * std::uint64_t{d.words.capacity()};
  // A dense term adds just its key and a flat 12, because `words` is charged once above for all of
  // them. A sparse term owns a bitmap, so that is priced per entry.
  for (const auto& [key, value] : d.dense_terms) sum += key.size() + 12;
  for (const auto& [key, bitmap] : d.sparse_terms) {
    sum += key.size() + bitmap_estimate_bytes(bitmap) + 8;
  }
  return sum;
}

// Both directions are priced: a key counts once for each occurrence in doc_keys and once more in
// the distinct list, plus its document bitmap.
std::uint64_t reference_bytes(const ReferenceIndex& r) {
  std::uint64_t sum = 4 * std::uint64_t{r.doc_offsets.capacity()} + strings_bytes(r.doc_keys) +
                      strings_bytes(r.keys);
  for (const Roaring& b : r.key_docs) sum += bitmap_estimate_bytes(b);
  return sum;
}

// Comparing with max - b keeps the test itself from wrapping: for a = max - 1 and b = 2, a exceeds
// max - 2, so the result is held at max.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

std::uint64_t bitmap_estimate_bytes(const Roaring& b) {
  const std::uint64_t n = b.cardinality();
  // This must come first: an empty bitmap has no smallest or largest value, and the span below
  // would be computed from meaningless ends.
  if (n == 0) return 64;
  const std::uint64_t s = b.getSizeInBytes(true);  // the portable serialised size
  // The high 16 bits of a value name its block, and blocks in between count even when they hold
  // nothing. Values 5 and 200000 lie in blocks 0 and 3, so the span is 4 and the headers cost 160.
  const std::uint32_t span = (b.maximum() >> 16) - (b.minimum() >> 16) + 1;
  const std::uint64_t d = std::max<std::uint32_t>(span, 1);
  const std::uint64_t headers = 40 * std::uint64_t{span};
  // The division drops the remainder, so the average must reach 4097 to pass: over two blocks 8193
  // values still take the surcharge and 8194 do not.
  if (n / d > 4096) return headers + s;
  // The cast rounds down: a serialised size of 101 is charged as 131.
  return headers + static_cast<std::uint64_t>(1.3 * static_cast<double>(s));
}

// The order is a contract. sample_index_memory pairs the first 13 positions with its own label
// list by index, so a new field belongs after those, and memory_breakdown recognises the total by
// its name.
std::array<std::pair<std::string_view, std::uint64_t>, 15> IndexMemoryBreakdown::named_fields()
    const {
  return {{{"total_bytes", total_bytes},
           {"docs_bytes", docs_bytes},
           {"inverted_bytes", inverted_bytes},
           {"string_filter_bytes", string_filter_bytes},
           {"numeric_filter_bytes", numeric_filter_bytes},
           {"bool_filter_bytes", bool_filter_bytes},
           {"sort_bytes", sort_bytes},
           {"geo_bytes", geo_bytes},
           {"vector_bytes", vector_bytes},
           {"all_docs_bitmap_bytes", all_docs_bitmap_bytes},
           {"symspell_bytes", symspell_bytes},
           {"prefix_bytes", prefix_bytes},
           {"id_map_bytes", id_map_bytes},
           {"gpu_bitmap_bytes", gpu_bitmap_bytes},
           {"reference_bytes", reference_bytes}}};
}

// Totals are added as they stand, not recomputed from the parts, so the fixed 512 is counted once
// per segment: three segments together carry 1536.
IndexMemoryBreakdown& IndexMemoryBreakdown::operator+=(const IndexMemoryBreakdown& o) {
  total_bytes = sat_add(total_bytes, o.total_bytes);
  docs_bytes = sat_add(docs_bytes, o.docs_bytes);
  inverted_bytes = sat_add(inverted_bytes, o.inverted_bytes);
  string_filter_bytes = sat_add(string_filter_bytes, o.string_filter_bytes);
  numeric_filter_bytes = sat_add(numeric_filter_bytes, o.numeric_filter_bytes);
  bool_filter_bytes = sat_add(bool_filter_bytes, o.bool_filter_bytes);
  sort_bytes = sat_add(sort_bytes, o.sort_bytes);
  geo_bytes = sat_add(geo_bytes, o.geo_bytes);
  vector_bytes = sat_add(vector_bytes, o.vector_bytes);
  all_docs_bitmap_bytes = sat_add(all_docs_bitmap_bytes, o.all_docs_bitmap_bytes);
  symspell_bytes = sat_add(symspell_bytes, o.symspell_bytes);
  prefix_bytes = sat_add(prefix_bytes, o.prefix_bytes);
  id_map_bytes = sat_add(id_map_bytes, o.id_map_bytes);
  gpu_bitmap_bytes = sat_add(gpu_bitmap_bytes, o.gpu_bitmap_bytes);
  reference_bytes = sat_add(reference_bytes, o.reference_bytes);
  return *this;
}

IndexMemoryBreakdown memory_breakdown(const IndexSegment& seg) {
  IndexMemoryBreakdown m;
  // The store gets the same bitmap estimator that is used below, so bitmaps are priced by one rule
  // throughout.
  m.docs_bytes = seg.docs.estimate_bytes(&bitmap_estimate_bytes);
  for (const auto& [id, f] : seg.inverted) m.inverted_bytes += inverted_bytes(f);
  for (const auto& [id, f] : seg.string_filters) {
    m.string_filter_bytes += strings_bytes(f.values);
    for (const Roaring& b : f.bitmaps) m.string_filter_bytes += bitmap_estimate_bytes(b);
  }
  for (const auto& [id, f] : seg.numeric_filters) {
    // 72: the per-key cost of an ordered map node in the estimate's definition.
    for (const Roaring& b : f.bitmaps) m.numeric_filter_bytes += bitmap_estimate_bytes(b) + 72;
  }
  // Each field has two bitmaps, and an empty one still costs 64, so a field with no values at all
  // is charged 128.
  for (const auto& [id, f] : seg.bool_filters) {
    m.bool_filter_bytes += bitmap_estimate_bytes(f.trues) + bitmap_estimate_bytes(f.falses);
  }
  for (const auto& [id, s] : seg.sort_indexes) {
    m.sort_bytes += s.estimate_bytes(&bitmap_estimate_bytes);
  }
  for (const auto& [id, g] : seg.geo) {
    m.geo_bytes += 8 * std::uint64_t{g.lats().capacity() + g.lngs().capacity()};
  }
  for (const auto& [id, v] : seg.vectors) {
    // A field may be present with a null index; it adds nothing and must be skipped before the
    // dereferences below.
    if (!v) continue;
    m.vector_bytes += 4 * std::uint64_t{v->vectors.size()};
    // Graph links are priced layer by layer, 4 bytes per neighbour entry and 2 per count, by size
    // and not by capacity.
    for (const HnswLayer& l : v->graph.layers) {
      m.vector_bytes += 4 * std::uint64_t{l.neighbours.size()} + 2 * std::uint64_t{l.counts.size()};
    }
  }
  m.all_docs_bitmap_bytes = bitmap_estimate_bytes(seg.all_docs);
  m.symspell_bytes = symspell_bytes(seg.symspell);
  m.prefix_bytes = seg.prefix_fst.bytes().size() + strings_bytes(seg.prefix_map.words) +
                   strings_bytes(seg.prefix_map.terms);
  m.id_map_bytes =
      seg.id_map.ids.estimate_bytes() + 4 * std::uint64_t{seg.id_map.doc_numbers.capacity()};
  // The dense bitmaps are optional; a segment without them reports 0, not the fixed 128 of an
  // empty set.
  m.gpu_bitmap_bytes = seg.dense_bitmaps ? dense_bitmap_bytes(*seg.dense_bitmaps) : 0;
  for (const auto& [id, r] : seg.references) m.reference_bytes += reference_bytes(r);

  // The total comes last because it reads the finished fields. It starts from the fixed 512, so
  // even a segment whose parts were all zero would report that much.
  std::uint64_t total = 512;
  for (const auto& [name, value] : m.named_fields()) {
    // Walking the named list means a component added there joins the total with no change here.
    // The total's own entry is left out, since it is the value being computed.
    if (name != "total_bytes") total = sat_add(total, value);
  }
  m.total_bytes = total;
  return m;
}

}  // namespace halvex::index
