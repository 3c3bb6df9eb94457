// Facet counts and numeric facet statistics over a segment's candidates.
//
// Two ways to count string values: by the document store's dictionary codes, costing time in
// the number of candidates (chosen when they are under a quarter of the segment), or by one
// bitmap intersection per distinct value of the string filter index. Only the top
// max_facet_values entries are kept: highest counts, equal counts by value bytes, the order a
// merge over several segments cuts by.
#include "index/facet_counts.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <type_traits>

#include "common/exact_sum.hpp"
#include "text/case_mapping.hpp"

namespace halvex::index {

namespace {

using schema::FieldType;

// Calls f(doc) for each member in ascending order, reading the bitmap in blocks: several
// times faster than the element-wise iterator on dense sets.
template <class F>
void for_each_doc(const Roaring& bitmap, F f) {
  // The iterator lives on the stack and points into the bitmap, so f must not change the bitmap
  // while the loop runs.
  roaring_uint32_iterator_t it;
  roaring_init_iterator(&bitmap.roaring, &it);
  std::uint32_t buf[256];
  while (true) {
    const std::uint32_t got = roaring_read_uint32_iterator(&it, buf, 256);
    for (std::uint32_t i = 0; i < got; ++i) f(buf[i]);
    // A short read means the set is exhausted: 600 members arrive as 256, 256 and 88. A set of
    // exactly 256 takes one more read, which returns 0 and ends the loop.
    if (got < 256) break;
  }
}

// The facet query's text as it applies to one field.
struct QueryPrefix {
  // False when there is no facet query or it names another field; every value then passes and is
  // returned unmarked.
  bool active = false;
  std::string lowered;

  // A prefix test on bytes. Only A-Z of the value is folded here, without allocating, so `lowered`
  // must already be lower case. With "ap", "Apple" passes and "a" fails for being too short.
  bool passes(std::string_view value) const {
    if (!active) return true;
    if (value.size() < lowered.size()) return false;
    for (std::size_t i = 0; i < lowered.size(); ++i) {
      char c = value[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lowered[i]) return false;
    }
    return true;
  }

  // Marks as many leading bytes as the query has without testing them, so it expects a value that
  // passes() accepted. The value keeps its own case: "ap" on "Apple" gives "<mark>Ap</mark>ple".
  std::string highlight(std::string_view value) const {
    if (!active) return std::string(value);
    const std::size_t l = std::min(lowered.size(), value.size());
    std::string out;
    // 13 is the length of the two tags, 6 + 7 bytes.
    out.reserve(value.size() + 13);
    out.append("<mark>").append(value.substr(0, l)).append("</mark>").append(value.substr(l));
    return out;
  }
};

// Keeps the top `limit` (count, value) pairs: a heap whose root is the entry to evict, the
// smallest count and, among equal counts, the greatest value bytes.
class TopValues {
 public:
  // The reservation is capped so that a huge limit costs no memory up front; the heap still grows
  // to `limit` when that many values arrive.
  explicit TopValues(std::size_t limit) : limit_(limit) {
    heap_.reserve(std::min<std::size_t>(limit, 1024));
  }

  // Does not look for duplicates: a key offered twice takes two places, so callers offer each
  // distinct value once with its final count.
  void offer(std::uint64_t count, std::string_view key) {
    // Without this a zero limit would fall through to front() on an empty heap.
    if (limit_ == 0) return;
    if (heap_.size() < limit_) {
      heap_.push_back({count, key});
      std::push_heap(heap_.begin(), heap_.end(), later);
      return;
    }
    const Entry& root = heap_.front();
    // A full heap changes only for an entry that ranks strictly before the root. With root (5,
    // "pear"), (5, "plum") is dropped while (5, "fig") and (6, "plum") replace it.
    if (count < root.count || (count == root.count && key >= root.key)) return;
    // pop_heap moves the root to the last slot, where it is overwritten; push_heap then restores
    // the heap, whose size stays at the limit.
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.back() = {count, key};
    std::push_heap(heap_.begin(), heap_.end(), later);
  }

  struct Entry {
    std::uint64_t count;
    // A view, not a copy: the dictionary or index it points into must outlive this object. Only
    // the winners are copied, in make_count.
    std::string_view key;
  };
  // In heap order, not result order, which is why the callers run sort_counts afterwards.
  const std::vector<Entry>& entries() const { return heap_; }

 private:
  // Heap order: std::*_heap keep the greatest first, so "greater" here means "evicted first".
  static bool later(const Entry& x, const Entry& y) {
    // True when x is to be kept longer than y. Between (9, "a") and (2, "b") the first is "less",
    // so the second sits nearer the root.
    if (x.count != y.count) return x.count > y.count;
    return x.key < y.key;
  }

  std::size_t limit_;
  std::vector<Entry> heap_;
};

// Must rank exactly as TopValues::later does, or the kept entries would not be the first ones of
// the full list. Values are distinct, so no two entries tie and the unstable sort still gives one
// fixed order.
void sort_counts(std::vector<FacetValueCount>& counts) {
  std::sort(counts.begin(), counts.end(), [](const FacetValueCount& a, const FacetValueCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return std::string_view(a.value) < std::string_view(b.value);
  });
}

FacetValueCount make_count(std::string_view value, std::uint64_t count, const QueryPrefix& q) {
  FacetValueCount out;
  out.value = std::string(value);
  out.highlighted = q.highlight(value);
  out.count = count;
  return out;
}

// Offers every counted code that passes the facet query and keeps the top.
void finish_code_counts(const std::vector<std::uint32_t>& counts, const StringPool& dictionary,
                        const QueryPrefix& q, std::size_t max_values, FacetCounts& out) {
  TopValues top(max_values);
  for (std::uint32_t code = 0; code < counts.size(); ++code) {
    // The dictionary covers the whole segment, so many codes may have no candidate behind them.
    // Skipping them first also spares the prefix test.
    if (counts[code] == 0) continue;
    const std::string_view value = dictionary[code];
    if (!q.passes(value)) continue;
    // Counted before the limit applies, so total_values can exceed the number of entries returned,
    // and is right even for a limit of 0.
    ++out.total_values;
    top.offer(counts[code], value);
  }
  for (const auto& e : top.entries()) out.counts.push_back(make_count(e.key, e.count, q));
  sort_counts(out.counts);
}

void count_dict_string(const DocColumn::DictString& c, const Roaring& candidates,
                       const QueryPrefix& q, std::size_t max_values, FacetCounts& out) {
  // One counter per dictionary code. 32 bits are enough: this path runs only for candidate sets
  // under a quarter of the 32-bit doc_count, and a document adds at most one to a code.
  std::vector<std::uint32_t> counts(c.dictionary.size(), 0);
  // Documents without a value are removed here, so whatever code their slot holds is not counted.
  const Roaring docs = candidates & c.presence;
  const std::size_t n_codes = c.codes.size();
  for_each_doc(docs, [&](std::uint32_t d) {
    if (d >= n_codes) return;
    const std::uint32_t code = c.codes[d];
    if (code < counts.size()) ++counts[code];
  });
  finish_code_counts(counts, c.dictionary, q, max_values, out);
}

void count_string_array(const DocColumn::StringArray& c, const Roaring& candidates,
                        const QueryPrefix& q, std::size_t max_values, FacetCounts& out) {
  std::vector<std::uint32_t> counts(c.dictionary.size(), 0);
  // The last document that counted each code, so that a value repeated within one array counts
  // once: codes 3, 5, 3 in document 7 add one to 3 and one to 5. One slot per code suffices
  // because documents are visited one after another. The initial value must not equal a
  // candidate's number, whose values would otherwise be skipped.
  std::vector<std::uint32_t> last_doc(c.dictionary.size(), kNullCode);
  const Roaring docs = candidates & c.presence;
  for_each_doc(docs, [&](std::uint32_t d) {
    // Document d needs offsets d and d + 1. Widening before the addition keeps the largest 32-bit
    // number from wrapping to 0.
    if (static_cast<std::size_t>(d) + 1 >= c.offsets.size()) return;
    const std::size_t end = std::min<std::size_t>(c.offsets[d + 1], c.codes.size());
    for (std::size_t i = c.offsets[d]; i < end; ++i) {
      const std::uint32_t code = c.codes[i];
      if (code >= counts.size() || last_doc[code] == d) continue;  // also skips kNullCode
      last_doc[code] = d;
      ++counts[code];
    }
  });
  finish_code_counts(counts, c.dictionary, q, max_values, out);
}

// Values intersected between two checks of FacetSource::stopped: one clock read per 1024
// bitmap intersections costs nothing measurable.
constexpr std::size_t kValuesPerStopCheck = 1024;

void count_by_bitmaps(const StringValueBitmaps& index, const Roaring& candidates,
                      const QueryPrefix& q, std::size_t max_values,
                      const std::function<bool()>& stopped, FacetCounts& out) {
  // An empty set has no real minimum or maximum to bound the loop with.
  if (candidates.isEmpty()) return;
  const std::uint32_t lo = candidates.minimum();
  const std::uint32_t hi = candidates.maximum();
  TopValues top(max_values);
  // The spans are parallel; if their lengths differ, the surplus of the longer one is ignored.
  const std::size_t n = std::min(index.values.size(), index.bitmaps.size());
  for (std::size_t i = 0; i < n; ++i) {
    // First asked at i = 1023, so a field with fewer values never asks here. Breaking leaves
    // partial counts, which are still sorted and returned below.
    if (stopped && i % kValuesPerStopCheck == kValuesPerStopCheck - 1 && stopped()) break;
    const Roaring& bitmap = index.bitmaps[i];
    // A cheap range test before the intersection: a value held only by documents 900 to 950 cannot
    // meet candidates 10 to 500.
    if (bitmap.isEmpty() || bitmap.maximum() < lo || bitmap.minimum() > hi) continue;
    const std::string_view value = index.values[i];
    if (!q.passes(value)) continue;
    // Counts the common members without building the intersection.
    const std::uint64_t count = bitmap.and_cardinality(candidates);
    if (count == 0) continue;
    ++out.total_values;
    top.offer(count, value);
  }
  for (const auto& e : top.entries()) out.counts.push_back(make_count(e.key, e.count, q));
  sort_counts(out.counts);
}

// Sums are exact (FacetStatsTally), so that statistics do not depend on how the documents are
// split into segments.
template <class Column>
void accumulate(const Column& c, const Roaring& candidates, FacetStatsTally& tally) {
  const Roaring docs = candidates & c.presence;
  const std::size_t size = c.values.size();
  // Kept apart from the tally and added once after the loop. 128 bits cannot overflow here: fewer
  // than 2^32 documents of 64-bit values stay below 2^96.
  __int128 whole = 0;
  for_each_doc(docs, [&](std::uint32_t d) {
    if (d >= size) return;
    if constexpr (std::is_floating_point_v<std::decay_t<decltype(c.values[d])>>) {
      tally.add_float(static_cast<double>(c.values[d]));
    } else {
      // Minimum and maximum are held as doubles, so a large integer is rounded there but not in
      // the sum: 9007199254740993 is noted as 9007199254740992 and added to `whole` unrounded.
      tally.note(static_cast<double>(c.values[d]));
      whole += c.values[d];
    }
  });
  // For a float column this adds 0, as its values went through add_float.
  tally.add_whole(whole);
}

void numeric_stats(const DocColumn* column, const Roaring& candidates, FacetCounts& out) {
  if (column == nullptr) return;
  FacetStatsTally tally;
  // Only these kinds read back as Int32, Int64 or Float values; every other kind adds nothing.
  if (const auto* c = column->as<DocColumn::Int32>()) accumulate(*c, candidates, tally);
  if (const auto* c = column->as<DocColumn::Int64>()) accumulate(*c, candidates, tally);
  if (const auto* c = column->as<DocColumn::Float64>()) accumulate(*c, candidates, tally);
  // Stays empty when no candidate has a value; the field is still reported, only without
  // statistics.
  out.stats = tally.finish();
}

QueryPrefix query_prefix(const std::optional<FacetQuery>& facet_query, const FacetField& field) {
  QueryPrefix q;
  if (facet_query && facet_query->field_name == field.name) {
    q.active = true;
    // Lowered once per field, so passes() has only the value's side to fold.
    q.lowered = text::to_lowercase(facet_query->text);
  }
  return q;
}

}  // namespace

FacetKind facet_kind(FieldType type) {
  switch (type.code) {
    case FieldType::Int32:
    case FieldType::Int64:
    case FieldType::Float64:
      return FacetKind::Stats;
    case FieldType::Text:
    case FieldType::String:
    case FieldType::StringArray:
    case FieldType::StringStar:
      return FacetKind::Values;
    // A type code without a case above yields no facet at all: compute_field_facets answers
    // nullopt for it.
    default:
      return FacetKind::None;
  }
}

std::optional<FacetStats> FacetStatsTally::finish() {
  // Without a value, min and max would still be the infinities they start from, and the average
  // would divide by zero.
  if (count_ == 0) return std::nullopt;
  // Integers and floats meet in one exact sum. Clearing whole_ keeps a second call from adding the
  // integers again.
  sum_.add_integer(whole_);
  whole_ = 0;
  FacetStats s;
  s.min = min_;
  s.max = max_;
  s.sum = sum_.value();
  s.sum_parts.assign(sum_.parts().begin(), sum_.parts().end());
  s.avg = s.sum / static_cast<double>(count_);
  s.count = count_;
  return s;
}

FacetCounts facet_counts_of_values(
    const FacetField& field, std::span<const std::pair<std::string_view, std::uint64_t>> tallies,
    const std::optional<FacetQuery>& facet_query, std::size_t max_facet_values) {
  FacetCounts out;
  out.field_name = field.name;
  const QueryPrefix q = query_prefix(facet_query, field);
  TopValues top(max_facet_values);
  for (const auto& [value, count] : tallies) {
    // Zero counts are dropped as in the other counting paths, so total_values means the same
    // however the values were counted.
    if (count == 0 || !q.passes(value)) continue;
    ++out.total_values;
    top.offer(count, value);
  }
  for (const auto& e : top.entries()) out.counts.push_back(make_count(e.key, e.count, q));
  sort_counts(out.counts);
  return out;
}

std::optional<FacetCounts> compute_field_facets(const FacetSource& source,
                                                const Roaring& candidates,
                                                const std::optional<FacetQuery>& facet_query,
                                                std::size_t max_facet_values,
                                                const FacetField& field) {
  // The id indexes the schema directly below, so it has to be checked first.
  if (field.field_id >= source.schema.fields.size()) return std::nullopt;
  const FieldType type = source.schema.fields[field.field_id].type;
  const DocColumn* column = source.docs.column(field.field_id);

  FacetCounts out;
  out.field_name = field.name;

  switch (facet_kind(type)) {
    case FacetKind::Stats:
      numeric_stats(column, candidates, out);
      return out;
    case FacetKind::Values:
      break;
    case FacetKind::None:
      return std::nullopt;
  }

  const QueryPrefix q = query_prefix(facet_query, field);

  const std::uint64_t c = candidates.cardinality();
  const std::uint64_t n = source.docs.doc_count;
  // Of 1000 documents, 249 candidates (996 < 1000) are counted by codes and 250 by bitmaps. A
  // missing column, or one of another kind, also falls through to the bitmaps.
  if (4 * c < n && column != nullptr) {
    if (const auto* dict = column->as<DocColumn::DictString>()) {
      count_dict_string(*dict, candidates, q, max_facet_values, out);
      return out;
    }
    if (const auto* arr = column->as<DocColumn::StringArray>()) {
      count_string_array(*arr, candidates, q, max_facet_values, out);
      return out;
    }
  }
  // Calling an empty std::function would throw, so a segment without filter indexes is caught
  // here.
  if (source.string_filters) {
    if (auto index = source.string_filters(field.field_id)) {
      count_by_bitmaps(*index, candidates, q, max_facet_values, source.stopped, out);
      return out;
    }
  }
  return std::nullopt;
}

std::vector<FacetCounts> compute_facets_parallel(const FacetSource& source,
                                                 const Roaring& candidates,
                                                 const std::optional<FacetQuery>& facet_query,
                                                 std::size_t max_facet_values,
                                                 std::span<const FacetField> fields) {
  // One slot per field: tasks write to different elements and need no lock, and the order of
  // `fields` survives whatever order they finish in.
  std::vector<std::optional<FacetCounts>> results(fields.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, fields.size(), 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        // Leaves the remaining slots of this range empty, so those fields are
                        // absent from the result. Both this callable and string_filters may run on
                        // several threads at once.
                        if (source.stopped && source.stopped()) return;
                        results[i] = compute_field_facets(source, candidates, facet_query,
                                                          max_facet_values, fields[i]);
                      }
                    });
  std::vector<FacetCounts> out;
  out.reserve(fields.size());
  for (auto& r : results) {
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace halvex::index
