// FrozenFieldIndex: construction and term lookup.
#include "index/inverted_index.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>

namespace halvex::index {

// Frequencies are held either as an owned vector (alternative 0) or as a pointer and count over
// bytes stored elsewhere (alternative 1); size and at hide which one it is.
std::size_t TermFreqs::size() const {
  if (const auto* owned = std::get_if<0>(&v)) return owned->size();
  return std::get<1>(v).count;
}

std::uint16_t TermFreqs::at(std::size_t k) const {
  if (const auto* owned = std::get_if<0>(&v)) return (*owned)[k];
  // In the second form each frequency takes two bytes, low byte first: 0x2C 0x01 reads as 300.
  // Going byte by byte needs no alignment of the data and gives the same value on any host.
  const std::uint8_t* p = std::get<1>(v).data + 2 * k;
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Compares values rather than storage, so an owned list equals a byte view with the same
// frequencies.
bool TermFreqs::operator==(const TermFreqs& o) const {
  if (size() != o.size()) return false;
  for (std::size_t k = 0; k < size(); ++k) {
    if (at(k) != o.at(k)) return false;
  }
  return true;
}

TermPostings TermPostings::from_pairs(std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs) {
  // Sorting by document and then frequency puts the lowest frequency of a repeated document first,
  // and that is the one kept. Pairs (7,3), (2,5), (7,1) leave documents {2, 7}, with frequencies
  // taken from 5 and 1. Ascending order also makes the k-th frequency belong to the k-th document
  // of the bitmap.
  std::sort(pairs.begin(), pairs.end());
  TermPostings out;
  std::vector<std::uint16_t> freqs;
  freqs.reserve(pairs.size());
  for (const auto& [doc, f] : pairs) {
    if (!out.docs.addChecked(doc)) continue;  // one entry per document
    freqs.push_back(saturate_freq(f));
  }
  out.freqs.v = std::move(freqs);
  return out;
}

std::uint64_t PostingRef::cardinality() const {
  if (bitmap_ == nullptr) return count_;
  // One frequency per document (loading checks it): counting the bitmap's containers is
  // needed only for a posting kept without frequencies.
  const std::size_t n = bitmap_->freqs.size();
  return n != 0 ? n : bitmap_->docs.cardinality();
}

std::optional<std::uint16_t> PostingRef::frequency(std::uint32_t doc) const {
  if (bitmap_ != nullptr) {
    if (!bitmap_->docs.contains(doc)) return std::nullopt;
    // rank counts the documents up to and including doc, so it is one more than the index into
    // freqs: in {2, 7, 9}, document 7 has rank 2 and its frequency is at index 1. A posting kept
    // without frequencies fails the next test and gives nullopt, even though it contains the
    // document.
    const std::uint64_t r = bitmap_->docs.rank(doc);
    if (r == 0 || r > bitmap_->freqs.size()) return std::nullopt;
    return bitmap_->freqs.at(r - 1);
  }
  const std::uint32_t* end = docs_ + count_;
  // The short form relies on docs_ being ascending; the position found there is also the position
  // in freqs_.
  const std::uint32_t* it = std::lower_bound(docs_, end, doc);
  if (it == end || *it != doc) return std::nullopt;
  return freqs_[it - docs_];
}

// k counts documents in ascending order and is not checked here; callers keep it below the number
// of frequencies.
std::uint16_t PostingRef::frequency_at(std::size_t k) const {
  return bitmap_ != nullptr ? bitmap_->freqs.at(k) : freqs_[k];
}

void PostingRef::add_to(Roaring& set) const {
  if (bitmap_ != nullptr) {
    set |= bitmap_->docs;
  } else if (count_ > 0) {
    set.addMany(count_, docs_);
  }
}

Roaring PostingRef::to_bitmap() const {
  if (bitmap_ != nullptr) return bitmap_->docs;
  Roaring out;
  if (count_ > 0) out.addMany(count_, docs_);
  out.runOptimize();
  out.shrinkToFit();
  return out;
}

FrozenFieldIndex FrozenFieldIndex::build(std::vector<std::pair<std::string, TermPostings>> terms,
                                         std::vector<std::uint32_t> doc_lengths) {
  auto by_term = [](const auto& a, const auto& b) { return a.first < b.first; };
  // The segment builder hands its terms over already in order.
  if (!std::is_sorted(terms.begin(), terms.end(), by_term)) {
    std::sort(terms.begin(), terms.end(), by_term);
  }
  FrozenFieldIndex out;
  out.terms.reserve(terms.size());
  out.postings.reserve(terms.size());
  for (auto& [term, postings] : terms) {
    out.terms.push_back(std::move(term));
    out.postings.push_back(std::move(postings));
  }
  std::uint64_t sum = 0;
  std::uint64_t non_zero = 0;
  for (const std::uint32_t len : doc_lengths) {
    sum += len;
    // Adds 1 for each document with a non-zero length, so empty documents do not pull the average
    // down: lengths {4, 0, 2} average 3.0, while total_docs is still 3.
    non_zero += len != 0;
  }
  out.avg_doc_length =
      non_zero == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(non_zero);
  out.total_docs = static_cast<std::uint32_t>(doc_lengths.size());
  out.doc_lengths = std::move(doc_lengths);
  return out;
}

// Before compaction slots is empty and ord indexes postings directly; afterwards slots says where
// each term's list lives. The reference points into this index's own vectors, so it must not be
// used after they are changed or destroyed. An ord past the end gives a default PostingRef.
PostingRef FrozenFieldIndex::posting(std::size_t ord) const {
  if (slots.empty()) return ord < postings.size() ? PostingRef(&postings[ord]) : PostingRef();
  if (ord >= slots.size()) return PostingRef();
  const PostingSlot& slot = slots[ord];
  // The count doubles as a marker: with kBitmapPosting, at is a position in postings, otherwise it
  // is an offset into short_docs and short_freqs.
  if (slot.count == PostingSlot::kBitmapPosting) return PostingRef(&postings[slot.at]);
  return PostingRef(short_docs.data() + slot.at, short_freqs.data() + slot.at, slot.count);
}

// Works in three passes: measure the lists in parallel, give each its place serially, then move
// the contents in parallel. It rewrites the vectors that PostingRefs point into, so it must run
// before the index is shared with readers.
void FrozenFieldIndex::compact_short_postings() {
  // Filled slots mean the lists were compacted already, so a second call does nothing.
  if (!slots.empty() || postings.size() != terms.size()) return;
  // Each list's length once (a bitmap's cardinality walks its containers); kKeep marks a
  // list that stays a bitmap.
  constexpr std::uint32_t kKeep = UINT32_MAX;
  constexpr std::size_t kGrain = 1024;
  const std::size_t n_terms = postings.size();
  std::vector<std::uint32_t> short_counts(n_terms, kKeep);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_terms, kGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        const TermPostings& p = postings[i];
                        const std::uint64_t n = p.docs.cardinality();
                        // The short form stores one frequency beside each document, so a list
                        // whose frequency count differs stays a bitmap whatever its length.
                        if (n <= kShortPostingMax && p.freqs.size() == n) {
                          short_counts[i] = static_cast<std::uint32_t>(n);
                        }
                      }
                    });
  const std::size_t base = short_docs.size();
  std::size_t short_total = base;
  // The layout is planned in locals, so the early return in the loop below leaves the index
  // unchanged.
  std::vector<PostingSlot> out(n_terms);
  std::uint32_t bitmap_count = 0;
  // Serial because each place depends on the totals before it. From base 0, lists of 2 documents,
  // a kept bitmap and 3 documents get {0, 2}, {0, kBitmapPosting} and {2, 3}, with short_total
  // ending at 5.
  for (std::size_t i = 0; i < n_terms; ++i) {
    const std::uint32_t n = short_counts[i];
    if (n == kKeep) {
      out[i] = {bitmap_count++, PostingSlot::kBitmapPosting};
    } else {
      out[i] = {static_cast<std::uint32_t>(short_total), n};
      short_total += n;
    }
    // Offsets are 32-bit; an index past that keeps every list a bitmap.
    if (short_total - base > PostingSlot::kBitmapPosting - kShortPostingMax) return;
  }
  std::vector<TermPostings> bitmaps(bitmap_count);
  // Sized before the parallel pass, so no task can reallocate the arrays while others write their
  // own ranges.
  short_docs.resize(short_total);
  short_freqs.resize(short_total);
  // Lists are written in their own places and the old bitmaps freed side by side.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_terms, kGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        TermPostings& p = postings[i];
                        if (short_counts[i] == kKeep) {
                          // Each kept list was given its own number, so parallel moves never share
                          // a target.
                          bitmaps[out[i].at] = std::move(p);
                          continue;
                        }
                        const std::uint32_t at = out[i].at;
                        p.docs.toUint32Array(short_docs.data() + at);
                        for (std::uint32_t k = 0; k < short_counts[i]; ++k) {
                          short_freqs[at + k] = p.freqs.at(k);
                        }
                        p = TermPostings();
                      }
                    });
  // From here on postings holds just the kept bitmaps, and has to be read through slots rather
  // than by term ordinal.
  postings = std::move(bitmaps);
  slots = std::move(out);
}

// Lists are compared through PostingRef, so an index with compacted lists equals one that still
// holds the same lists as bitmaps.
bool FrozenFieldIndex::operator==(const FrozenFieldIndex& o) const {
  if (terms != o.terms || doc_lengths != o.doc_lengths || avg_doc_length != o.avg_doc_length ||
      total_docs != o.total_docs) {
    return false;
  }
  const std::size_t n = posting_count();
  if (n != o.posting_count()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const PostingRef a = posting(i);
    const PostingRef b = o.posting(i);
    const std::uint64_t card = a.cardinality();
    if (card != b.cardinality() || a.to_bitmap() != b.to_bitmap()) return false;
    for (std::size_t k = 0; k < card; ++k) {
      if (a.frequency_at(k) != b.frequency_at(k)) return false;
    }
  }
  return true;
}

namespace {

// std::string's byte order, compared in line: terms are short and most pairs a search looks
// at differ in their first bytes, where a call to memcmp costs more than the comparison.
inline bool bytes_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Plain char may be signed, which would put bytes from 0x80 up before ASCII. That would
    // disagree with the order terms were sorted in, and the binary search in find would miss
    // terms.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  // When one string is a prefix of the other, the shorter comes first: car before cart.
  return a.size() < b.size();
}

}  // namespace

// The result is the term's ordinal, the same number posting takes.
std::optional<std::size_t> FrozenFieldIndex::find(std::string_view term) const {
  const auto it =
      std::lower_bound(terms.begin(), terms.end(), term,
                       [](const std::string& a, std::string_view b) { return bytes_less(a, b); });
  if (it == terms.end() || *it != term) return std::nullopt;
  return static_cast<std::size_t>(it - terms.begin());
}

// Returns a half-open range of term ordinals. For {car, cart, cat, dog}, the prefix car gives {0,
// 2}; a prefix that no term has gives two equal ends, and an empty prefix covers every term.
std::pair<std::size_t, std::size_t> FrozenFieldIndex::prefix_range(std::string_view prefix) const {
  const auto first =
      std::lower_bound(terms.begin(), terms.end(), prefix,
                       [](const std::string& a, std::string_view b) { return a < b; });
  // Terms with the prefix are contiguous from `first`.
  const auto last = std::partition_point(
      first, terms.end(), [&](const std::string& t) { return t.starts_with(prefix); });
  return {static_cast<std::size_t>(first - terms.begin()),
          static_cast<std::size_t>(last - terms.begin())};
}

void FrozenFieldIndex::shrink_to_fit() {
  terms.shrink_to_fit();
  postings.shrink_to_fit();
  for (TermPostings& p : postings) {
    // Only an owned vector has capacity to release; a byte view is skipped.
    if (auto* owned = std::get_if<0>(&p.freqs.v)) owned->shrink_to_fit();
  }
  slots.shrink_to_fit();
  short_docs.shrink_to_fit();
  short_freqs.shrink_to_fit();
  doc_lengths.shrink_to_fit();
}

}  // namespace halvex::index
