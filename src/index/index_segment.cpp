// IndexSegment: the empty segment, derivation from the document store, trimming.
#include "index/index_segment.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.hpp"

namespace halvex::index {

std::optional<std::string_view> PrefixMap::term_of(std::string_view word) const {
  const auto it = std::lower_bound(words.begin(), words.end(), word,
                                   [](const std::string& a, std::string_view b) { return a < b; });
  if (it == words.end() || *it != word) return std::nullopt;
  const auto i = static_cast<std::size_t>(it - words.begin());
  if (i >= terms.size()) return std::nullopt;
  return terms[i];
}

void PrefixMap::shrink_to_fit() {
  words.shrink_to_fit();
  terms.shrink_to_fit();
}

IndexSegment IndexSegment::empty() { return IndexSegment(); }

IndexSegment IndexSegment::from_docstore(DocStore docs, std::span<const schema::FieldDef> fields) {
  IndexSegment s;
  s.docs = std::move(docs);
  s.all_docs = all_docs_bitmap(s.docs.doc_count);
  s.derive_id_map();
  s.derive_references(fields);
  return s;
}

void IndexSegment::shrink_to_fit() {
  // Every member trims its own storage: the trims run side by side.
  std::vector<std::function<void()>> trims;
  trims.emplace_back([this] { docs.shrink_to_fit(); });
  for (auto& [id, index] : inverted) {
    trims.emplace_back([&index] {
      index.compact_short_postings();
      index.shrink_to_fit();
    });
  }
  for (auto& [id, index] : string_filters) trims.emplace_back([&index] { index.shrink_to_fit(); });
  for (auto& [id, index] : sort_indexes) trims.emplace_back([&index] { index.shrink_to_fit(); });
  for (auto& [id, index] : geo) trims.emplace_back([&index] { index.shrink_to_fit(); });
  trims.emplace_back([this] {
    symspell.terms.shrink_to_fit();
    symspell.frequencies.shrink_to_fit();
    symspell.sorted_term_ids.shrink_to_fit();
  });
  trims.emplace_back([this] {
    symspell.delete_hashes.shrink_to_fit();
    symspell.delete_offsets.shrink_to_fit();
    symspell.delete_term_ids.shrink_to_fit();
  });
  trims.emplace_back([this] {
    prefix_map.shrink_to_fit();
    id_map.shrink_to_fit();
    for (auto& [id, index] : references) index.shrink_to_fit();
  });
  tbb::parallel_for(std::size_t{0}, trims.size(), [&](std::size_t i) { trims[i](); });
  log::info("halvex::index", "index compacted", {{"docs", std::uint64_t{docs.doc_count}}});
}

namespace {

// The copies a packed segment is made of, each filling its own part of the result.
using CopyTasks = std::vector<std::function<void()>>;

// One task per field: the keys are placed first, so the tasks write distinct values of a map
// that no longer rehashes.
template <class Map>
void add_field_copies(CopyTasks& tasks, Map& out, const Map& in) {
  out.reserve(in.size());
  for (const auto& [id, value] : in) out.try_emplace(id);
  for (const auto& [id, value] : in) {
    tasks.push_back([dst = &out.at(id), src = &value] { *dst = *src; });
  }
}

// Runs the tasks on up to `threads` threads of their own (new threads take glibc arenas that
// hold nothing else, so each copy lands on dense pages); on the caller when none can start.
void run_copies(const CopyTasks& tasks, unsigned threads) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < tasks.size(); i = next++) tasks[i]();
  };
  std::vector<std::thread> pool;
  const std::size_t n = std::min<std::size_t>(threads, tasks.size());
  for (std::size_t t = 1; t < n; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  // The caller copies only when no thread starts: its own arena holds other blocks.
  try {
    if (!pool.empty()) pool.emplace_back(work);
  } catch (const std::system_error&) {
  }
  if (pool.empty()) work();
  for (std::thread& t : pool) t.join();
}

unsigned copy_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw, 1u, 8u);
}

}  // namespace

std::optional<IndexSegment> IndexSegment::packed_copy() const {
  if (!geo.empty()) return std::nullopt;
  IndexSegment s;
  CopyTasks tasks;
  // The largest parts first: text columns and text fields' postings.
  s.docs.columns.resize(docs.columns.size());
  for (std::size_t i = 0; i < docs.columns.size(); ++i) {
    tasks.push_back([&, i] { s.docs.columns[i] = docs.columns[i]; });
  }
  add_field_copies(tasks, s.inverted, inverted);
  tasks.push_back([&] {
    s.docs.ids = docs.ids;
    s.docs.languages = docs.languages;
  });
  add_field_copies(tasks, s.string_filters, string_filters);
  add_field_copies(tasks, s.numeric_filters, numeric_filters);
  add_field_copies(tasks, s.bool_filters, bool_filters);
  add_field_copies(tasks, s.sort_indexes, sort_indexes);
  add_field_copies(tasks, s.references, references);
  tasks.push_back([&] { s.id_map = id_map; });
  tasks.push_back([&] {
    s.symspell = symspell;
    s.prefix_fst = prefix_fst;
    s.prefix_map = prefix_map;
    s.vectors = vectors;
    s.dense_bitmaps = dense_bitmaps;
    s.all_docs = all_docs;
  });
  run_copies(tasks, copy_threads());
  s.docs.doc_count = docs.doc_count;
  s.doc_offset = doc_offset;
  s.packed = true;
  return s;
}

Roaring all_docs_bitmap(std::uint32_t n) {
  Roaring out;
  if (n > 0) out.addRange(0, n);
  return out;
}

}  // namespace halvex::index
