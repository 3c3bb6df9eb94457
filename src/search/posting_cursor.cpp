// Forward rank cursor over a posting's Roaring containers.
#include "search/posting_cursor.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "index/inverted_index.hpp"

namespace halvex::search {

namespace {

// Set bits of words[from, to). The build targets plain x86-64, where std::popcount is a
// library call; the hardware instruction is taken when the CPU has it.
__attribute__((target("popcnt"))) std::uint64_t count_bits_hw(const std::uint64_t* words,
                                                              std::uint32_t from,
                                                              std::uint32_t to) {
  // Bits of the half-open word range are summed; an empty range, where `from` is not below `to`,
  // gives 0.
  std::uint64_t n = 0;
  for (std::uint32_t i = from; i < to; ++i)
    n += static_cast<std::uint64_t>(__builtin_popcountll(words[i]));
  return n;
}

// The same sum for a CPU without the instruction; both versions must return equal counts, since
// count_bits picks either.
std::uint64_t count_bits_sw(const std::uint64_t* words, std::uint32_t from, std::uint32_t to) {
  std::uint64_t n = 0;
  for (std::uint32_t i = from; i < to; ++i)
    n += static_cast<std::uint64_t>(std::popcount(words[i]));
  return n;
}

std::uint64_t count_bits(const std::uint64_t* words, std::uint32_t from, std::uint32_t to) {
  // Asked once, on the first call, and kept for the process. The check has to come first because
  // the popcnt instruction is illegal on a CPU that lacks it.
  static const bool hw = __builtin_cpu_supports("popcnt");
  return hw ? count_bits_hw(words, from, to) : count_bits_sw(words, from, to);
}

// How many values a container holds, which is how far ranks advance when seek_container skips it
// whole. `type` must be the one container_unwrap_shared reported: a shared wrapper's code would
// land in the default case and count as 0.
std::uint64_t cardinality_of(const void* data, std::uint8_t type) {
  switch (type) {
    case BITSET_CONTAINER_TYPE_CODE: {
      const auto* b = static_cast<const bitset_container_t*>(data);
      // CRoaring marks a bitset whose bits have not been counted yet with a negative cardinality,
      // so that case counts all its words.
      if (b->cardinality >= 0) return static_cast<std::uint64_t>(b->cardinality);
      return count_bits(b->array, 0, BITSET_CONTAINER_SIZE_IN_WORDS);
    }
    case ARRAY_CONTAINER_TYPE_CODE:
      return static_cast<std::uint64_t>(static_cast<const array_container_t*>(data)->cardinality);
    case RUN_CONTAINER_TYPE_CODE: {
      const auto* r = static_cast<const run_container_t*>(data);
      std::uint64_t n = 0;
      // A run stores its length minus one: value 10 with length 4 covers 10 to 14, five values.
      // Widening before the + 1 lets a full run of length 65535 count as 65536.
      for (std::int32_t i = 0; i < r->n_runs; ++i) n += std::uint64_t{r->runs[i].length} + 1;
      return n;
    }
    default:
      return 0;
  }
}

// Frequencies by rank, from 16-bit values when `owned` is set and from raw byte pairs otherwise.
// It borrows both pointers and is meant to live for one batch call.
struct FreqView {
  const std::uint16_t* owned;
  const std::uint8_t* bytes;
  std::uint64_t count;

  std::uint16_t at(std::uint64_t rank) const {
    // Checked before either pointer is read, so a rank past the stored frequencies yields 0 and an
    // empty list may have a null pointer.
    if (rank >= count) return 0;
    if (owned != nullptr) return owned[rank];
    const std::uint8_t* p = bytes + 2 * rank;
    // Built byte by byte, low byte first, so neither alignment nor host byte order matters: bytes
    // 0x2C, 0x01 give 300.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }
};

// Frequencies of `docs` (all in one bitset container, ascending). `pos` and `count` are the
// cursor's word and the bits before it.
[[gnu::always_inline]] inline void bitset_docs(const std::uint64_t* words,
                                               std::span<const std::uint32_t> docs,
                                               std::uint16_t* out, std::uint32_t& pos,
                                               std::uint64_t& count, std::uint64_t base,
                                               const FreqView& freqs) {
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::uint32_t low = docs[i] & 0xFFFF;
    const std::uint32_t w = low >> 6;
    // Every word passed is counted once, and `pos` never moves back. Documents in the same word
    // reuse `count`; a document in an earlier word would get a wrong rank.
    for (; pos < w; ++pos) count += static_cast<std::uint64_t>(__builtin_popcountll(words[pos]));
    const std::uint64_t word = words[w];
    const std::uint64_t bit = std::uint64_t{1} << (low & 63);
    // The rank is the values in earlier containers, plus the bits in earlier words, plus the bits
    // below this one. With word 0b10110 and low bits 4, the mask 0b1111 leaves 0b0110, so two
    // values come before it in the word.
    out[i] = (word & bit) == 0
                 ? 0
                 : freqs.at(base + count +
                            static_cast<std::uint64_t>(__builtin_popcountll(word & (bit - 1))));
  }
}

__attribute__((target("popcnt"))) void bitset_docs_hw(const std::uint64_t* words,
                                                      std::span<const std::uint32_t> docs,
                                                      std::uint16_t* out, std::uint32_t& pos,
                                                      std::uint64_t& count, std::uint64_t base,
                                                      const FreqView& freqs) {
  // The shared body is forced inline so that its popcount builtins are compiled for this
  // function's target and become the instruction.
  bitset_docs(words, docs, out, pos, count, base, freqs);
}

void bitset_docs_sw(const std::uint64_t* words, std::span<const std::uint32_t> docs,
                    std::uint16_t* out, std::uint32_t& pos, std::uint64_t& count,
                    std::uint64_t base, const FreqView& freqs) {
  bitset_docs(words, docs, out, pos, count, base, freqs);
}

// The first position at or after `p` whose value is at least `target`, in ascending
// `values[0, count)`. The next such value is usually near, so it gallops from `p`.
template <class T>
std::uint32_t gallop(const T* values, std::uint32_t count, std::uint32_t p, T target) {
  // Already at or past the target, so the position stays; this also keeps repeated targets cheap.
  if (p >= count || values[p] >= target) return p;
  // values[lo] is below the target throughout, while `hi` probes ahead with doubling steps: from p
  // = 0 it looks at 1, 3, 7, 15.
  std::uint32_t step = 1, lo = p, hi = p + 1;
  while (hi < count && values[hi] < target) {
    lo = hi;
    step *= 2;
    hi = lo + step;
  }
  // The answer lies in (lo, hi], so only that stretch is searched, cut at `count`. When no value
  // reaches the target the result is `count`.
  return static_cast<std::uint32_t>(
      std::lower_bound(values + lo + 1, values + std::min(hi + 1, count), target) - values);
}

// The range [p, e) of the ascending `values` (from `pos` on) that lies between the first and
// the last of `docs` under `mask`; `pos` moves to the first value at or after the last document.
template <class T>
std::pair<std::uint32_t, std::uint32_t> docs_window(const T* values, std::uint32_t count,
                                                    std::span<const std::uint32_t> docs,
                                                    std::uint32_t mask, std::uint32_t& pos) {
  // `docs` must not be empty here, and under the 0xFFFF mask all of them must share one container,
  // or their low bits would not ascend.
  const auto first = static_cast<T>(docs.front() & mask);
  const auto last = static_cast<T>(docs.back() & mask);
  const std::uint32_t p = gallop(values, count, pos, first);
  std::uint32_t e = gallop(values, count, p, last);
  // Stored before the step past `last`, so a later call that starts with the same document still
  // finds it.
  pos = e;
  while (e < count && values[e] == last) ++e;
  return {p, e};
}

// Calls `found(j, q)` for each document docs[j] (`docs` ascending) that is values[q] in the
// ascending `values` of a posting; `values` holds the documents' low bits when `mask` is
// 0xFFFF. `pos` is the cursor's position in `values`; it ends at the first value at or after
// the last document. When the values in the documents' range are few, each is looked up among
// the documents; otherwise both lists are walked together.
template <class T, class Found>
void match_docs(const T* values, std::uint32_t count, std::span<const std::uint32_t> docs,
                std::uint32_t mask, std::uint32_t& pos, Found&& found) {
  const std::size_t n = docs.size();
  // Leaves `pos` alone and keeps docs_window from reading the front of an empty span.
  if (n == 0) return;
  const auto [p, e] = docs_window(values, count, docs, mask, pos);
  // With 100 documents, 24 values in range are looked up one by one (96 < 100), while 25 are
  // merged (100 is not below 100).
  if (std::size_t{e - p} * 4 < n) {
    std::size_t j = 0;
    for (std::uint32_t q = p; q < e; ++q) {
      const T v = values[q];
      // Values ascend, so each search resumes where the previous one ended.
      j = static_cast<std::size_t>(
          std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(j), docs.end(), v,
                           [mask](std::uint32_t d, T x) { return static_cast<T>(d & mask) < x; }) -
          docs.begin());
      // A document listed more than once is reported for each of its entries.
      for (; j < n && static_cast<T>(docs[j] & mask) == v; ++j) found(j, q);
    }
    return;
  }
  std::uint32_t q = p;
  for (std::size_t j = 0; j < n; ++j) {
    const auto d = static_cast<T>(docs[j] & mask);
    while (q < e && values[q] < d) ++q;
    // `q` stays put on a match, so a repeated document matches the same value again.
    if (q < e && values[q] == d) found(j, q);
  }
}

// Frequencies of `docs` (ascending) from a posting's `values`, with `freq(q)` the frequency of
// values[q]; 0 for a document not there.
template <class T, class Freq>
void merge_docs(const T* values, std::uint32_t count, std::span<const std::uint32_t> docs,
                std::uint32_t mask, std::uint16_t* out, std::uint32_t& pos, Freq&& freq) {
  // match_docs reports matches only, so the zeros for absent documents have to be written first.
  std::fill_n(out, docs.size(), std::uint16_t{0});
  match_docs(values, count, docs, mask, pos,
             [&](std::size_t j, std::uint32_t q) { out[j] = freq(q); });
}

// Marks in `hit` the documents of `docs` (ascending) found in a posting's `values`.
template <class T>
void mark_docs(const T* values, std::uint32_t count, std::span<const std::uint32_t> docs,
               std::uint32_t mask, std::uint8_t* hit, std::uint32_t& pos) {
  // Only ones are written; entries of documents not found keep what they held, so marks from
  // several postings can pile up in one array.
  match_docs(values, count, docs, mask, pos, [&](std::size_t j, std::uint32_t) { hit[j] = 1; });
}

// Frequencies of `docs` (all in one run container, ascending). `pos` and `count` are the
// cursor's run and the values before it.
void run_docs(const rle16_t* runs, std::uint32_t n_runs, std::span<const std::uint32_t> docs,
              std::uint16_t* out, std::uint32_t& pos, std::uint64_t& count, std::uint64_t base,
              const FreqView& freqs) {
  std::uint32_t p = pos;
  std::uint64_t c = count;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::uint32_t low = docs[i] & 0xFFFF;
    // Skips runs that end before the document. value + length is the run's last value, inclusive,
    // and is added in 32 bits so it cannot wrap.
    while (p < n_runs && std::uint32_t{runs[p].value} + runs[p].length < low) {
      c += std::uint64_t{runs[p].length} + 1;
      ++p;
    }
    // The current run ends at or after `low`, so the document is in it exactly when the run starts
    // no later. With seven values counted before run 10 to 14, document 12 has rank base + 7 + 2;
    // a document in a gap gets 0.
    out[i] = p < n_runs && runs[p].value <= low ? freqs.at(base + c + (low - runs[p].value)) : 0;
  }
  pos = p;
  count = c;
}

// Sets the bits of [from, to] (inclusive, to < num_words x 64).
void set_bit_range(std::uint64_t* words, std::uint64_t from, std::uint64_t to) {
  const std::uint64_t fw = from >> 6, tw = to >> 6;
  // Masks from the first bit upward and from the last bit downward. For bits 3 to 5 they are
  // ...11111000 and 0b111111, which meet in 0b111000. Both shift counts stay within 0 to 63.
  const std::uint64_t first = ~std::uint64_t{0} << (from & 63);
  const std::uint64_t last = ~std::uint64_t{0} >> (63 - (to & 63));
  if (fw == tw) {
    words[fw] |= first & last;
    return;
  }
  words[fw] |= first;
  // Words strictly between the two ends are covered whole, so they can be assigned rather than
  // merged.
  for (std::uint64_t w = fw + 1; w < tw; ++w) words[w] = ~std::uint64_t{0};
  words[tw] |= last;
}

// The end of the run of `docs` (ascending) from `i` that shares docs[i]'s container.
std::size_t container_end(std::span<const std::uint32_t> docs, std::size_t i) {
  const std::uint32_t key = docs[i] >> 16;
  // For the last container (key + 1) << 16 would wrap to 0 in 32 bits; the search would then
  // return `i` and the caller's loop would never advance.
  if (key == 0xFFFF) return docs.size();
  return static_cast<std::size_t>(
      std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(i), docs.end(), (key + 1) << 16) -
      docs.begin());
}

}  // namespace

// Adds the posting's documents to a bit array by OR, so bits already set stay. Documents at or
// past num_words x 64 are left out.
void set_posting_bits(const index::PostingRef& posting, std::uint64_t* words,
                      std::size_t num_words) {
  if (!posting) return;
  const std::uint64_t end = std::uint64_t{num_words} * 64;
  const index::TermPostings* bitmap = posting.bitmap();
  if (bitmap == nullptr) {
    for (const std::uint32_t d : posting.short_docs()) {
      // Short documents ascend, so none after this one fits either.
      if (d >= end) break;
      words[d >> 6] |= std::uint64_t{1} << (d & 63);
    }
    return;
  }
  set_bitmap_bits(bitmap->docs, words, num_words);
}

void set_bitmap_bits(const Roaring& bitmap, std::uint64_t* words, std::size_t num_words) {
  const std::uint64_t end = std::uint64_t{num_words} * 64;
  const roaring_array_t& ra = bitmap.roaring.high_low_container;
  for (std::int32_t c = 0; c < ra.size; ++c) {
    const std::uint64_t base = std::uint64_t{ra.keys[c]} << 16;
    // Container keys ascend, so all later containers start past the end too.
    if (base >= end) break;
    std::uint8_t type = ra.typecodes[c];
    // A copy-on-write container sits behind a shared wrapper; unwrapping yields the real data and
    // overwrites `type` with the real code, hence the local copy.
    const void* data = container_unwrap_shared(ra.containers[c], &type);
    std::uint64_t* w = words + (base >> 6);
    // `base` and `end` are both multiples of 64, so this is at least 64 and `room - 1` below
    // cannot underflow.
    const std::uint64_t room = end - base;  // documents of this container inside `words`
    if (type == BITSET_CONTAINER_TYPE_CODE) {
      const std::uint64_t* src = static_cast<const bitset_container_t*>(data)->array;
      // Stops at the caller's last word. With 1500 words, container 1 starts at word 1024, has
      // room for 30464 documents and copies 476 words.
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(BITSET_CONTAINER_SIZE_IN_WORDS, room / 64));
      for (std::size_t k = 0; k < n; ++k) w[k] |= src[k];
    } else if (type == ARRAY_CONTAINER_TYPE_CODE) {
      const auto* a = static_cast<const array_container_t*>(data);
      for (std::int32_t k = 0; k < a->cardinality; ++k) {
        const std::uint16_t v = a->array[k];
        if (v >= room) break;
        w[v >> 6] |= std::uint64_t{1} << (v & 63);
      }
    } else if (type == RUN_CONTAINER_TYPE_CODE) {
      const auto* r = static_cast<const run_container_t*>(data);
      for (std::int32_t k = 0; k < r->n_runs; ++k) {
        const std::uint64_t from = r->runs[k].value;
        if (from >= room) break;
        // A run reaching past the array is cut at its last bit, as set_bit_range does no bounds
        // check.
        const std::uint64_t to = std::min<std::uint64_t>(from + r->runs[k].length, room - 1);
        set_bit_range(w, from, to);
      }
    }
  }
}

// Takes pointers into the posting without copying, so the posting must outlive the cursor. A short
// posting sets the short_ fields, a longer one the container array and its frequencies; the other
// methods tell the two apart by which pointer is set.
PostingCursor::PostingCursor(const index::PostingRef& ref) {
  if (!ref) return;
  const index::TermPostings* posting = ref.bitmap();
  if (posting == nullptr) {
    short_docs_ = ref.short_docs().data();
    short_freqs_ = ref.short_freqs().data();
    short_count_ = static_cast<std::uint32_t>(ref.short_docs().size());
    return;
  }
  ra_ = &posting->docs.roaring.high_low_container;
  // Frequencies are either held as 16-bit values or mapped as raw bytes; freq_at reads the bytes
  // only when `freqs_` is null.
  if (const auto* owned = std::get_if<0>(&posting->freqs.v)) {
    freqs_ = owned->data();
    freq_count_ = owned->size();
  } else {
    const auto& mapped = std::get<1>(posting->freqs.v);
    freq_bytes_ = mapped.data;
    freq_count_ = mapped.count;
  }
}

// Opens the container at `container_`, which must be below the array's size. Position and count
// restart because they are relative to the container; `base_`, which covers the containers before
// it, is kept.
void PostingCursor::enter_container() {
  std::uint8_t type = ra_->typecodes[container_];
  data_ = container_unwrap_shared(ra_->containers[container_], &type);
  type_ = type;
  pos_ = 0;
  count_ = 0;
  entered_ = true;
}

std::uint16_t PostingCursor::freq_at(std::uint64_t rank) const {
  // Comes before the pointer test, so frequencies that run out read as 0.
  if (rank >= freq_count_) return 0;
  if (freqs_ != nullptr) return freqs_[rank];
  const std::uint8_t* p = freq_bytes_ + 2 * rank;
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint16_t PostingCursor::tf_short(std::uint32_t doc) {
  // The search starts at the last position, so documents must be asked for in ascending order.
  // Repeats are fine; one already passed gives 0.
  const std::uint32_t p = gallop(short_docs_, short_count_, short_pos_, doc);
  short_pos_ = p;
  return p < short_count_ && short_docs_[p] == doc ? short_freqs_[p] : 0;
}

// Term frequency of one document, 0 when the posting lacks it. The high 16 bits choose the
// container and the low 16 the place inside it; calls must not go back to a smaller document.
std::uint16_t PostingCursor::tf(std::uint32_t doc) {
  if (short_docs_ != nullptr) return tf_short(doc);
  if (ra_ == nullptr || !seek_container(static_cast<std::uint16_t>(doc >> 16))) return 0;
  return tf_in_container(doc);
}

// Fills one frequency per document of the ascending `docs`. It advances the same position, count
// and base as tf, so the two can be mixed as long as documents never decrease.
void PostingCursor::tf_many(std::span<const std::uint32_t> docs, std::uint16_t* out) {
  if (short_docs_ != nullptr) {
    // Short postings hold whole document ids, so the mask keeps all 32 bits.
    merge_docs(short_docs_, short_count_, docs, 0xFFFFFFFFu, out, short_pos_,
               [this](std::uint32_t q) { return short_freqs_[q]; });
    return;
  }
  if (ra_ == nullptr) {
    std::fill_n(out, docs.size(), std::uint16_t{0});
    return;
  }
  static const bool hw_popcount = __builtin_cpu_supports("popcnt");
  const FreqView freqs{freqs_, freq_bytes_, freq_count_};
  std::size_t i = 0;
  while (i < docs.size()) {
    // The documents of one container, handled with the container's own loop.
    const std::uint32_t key = docs[i] >> 16;
    const std::size_t j = container_end(docs, i);
    const std::span<const std::uint32_t> part = docs.subspan(i, j - i);
    // No container for these documents: they all get 0, and the cursor waits at the next larger
    // key.
    if (!seek_container(static_cast<std::uint16_t>(key))) {
      std::fill_n(out + i, part.size(), std::uint16_t{0});
    } else if (type_ == BITSET_CONTAINER_TYPE_CODE) {
      const std::uint64_t* words = static_cast<const bitset_container_t*>(data_)->array;
      if (hw_popcount) {
        bitset_docs_hw(words, part, out + i, pos_, count_, base_, freqs);
      } else {
        bitset_docs_sw(words, part, out + i, pos_, count_, base_, freqs);
      }
    } else if (type_ == ARRAY_CONTAINER_TYPE_CODE) {
      const auto* a = static_cast<const array_container_t*>(data_);
      // In an array container the index is itself the rank within the container, so no separate
      // count is needed.
      merge_docs(a->array, static_cast<std::uint32_t>(a->cardinality), part, 0xFFFFu, out + i, pos_,
                 [&](std::uint32_t q) { return freqs.at(base_ + q); });
    } else if (type_ == RUN_CONTAINER_TYPE_CODE) {
      const auto* r = static_cast<const run_container_t*>(data_);
      run_docs(r->runs, static_cast<std::uint32_t>(r->n_runs), part, out + i, pos_, count_, base_,
               freqs);
    } else {
      for (std::size_t k = 0; k < part.size(); ++k) out[i + k] = tf_in_container(part[k]);
    }
    i = j;
  }
}

// Sets hit[i] for each docs[i] in the posting and leaves other entries as they are. It skips
// containers and runs without adding up `base_` or `count_`, so a cursor used here must not be
// used for tf or tf_many afterwards: their ranks would be wrong.
void PostingCursor::mark_many(std::span<const std::uint32_t> docs, std::uint8_t* hit) {
  if (short_docs_ != nullptr) {
    mark_docs(short_docs_, short_count_, docs, 0xFFFFFFFFu, hit, short_pos_);
    return;
  }
  if (ra_ == nullptr) return;
  std::size_t i = 0;
  while (i < docs.size()) {
    const std::uint32_t key = docs[i] >> 16;
    const std::size_t j = container_end(docs, i);
    const std::span<const std::uint32_t> part = docs.subspan(i, j - i);
    std::uint8_t* h = hit + i;
    // Advanced before the `continue` below, which would otherwise repeat the same documents
    // forever; `h` already points at their entries.
    i = j;
    // Only the container index moves here: no ranks are kept.
    while (container_ < ra_->size && ra_->keys[container_] < key) {
      ++container_;
      entered_ = false;
    }
    if (container_ >= ra_->size || ra_->keys[container_] != key) continue;
    if (!entered_) enter_container();
    if (type_ == BITSET_CONTAINER_TYPE_CODE) {
      const std::uint64_t* words = static_cast<const bitset_container_t*>(data_)->array;
      for (std::size_t k = 0; k < part.size(); ++k) {
        const std::uint32_t low = part[k] & 0xFFFF;
        // Membership needs just the bit itself, so no words are counted; the OR keeps a mark set
        // earlier.
        h[k] |= static_cast<std::uint8_t>((words[low >> 6] >> (low & 63)) & 1);
      }
    } else if (type_ == ARRAY_CONTAINER_TYPE_CODE) {
      const auto* a = static_cast<const array_container_t*>(data_);
      mark_docs(a->array, static_cast<std::uint32_t>(a->cardinality), part, 0xFFFFu, h, pos_);
    } else if (type_ == RUN_CONTAINER_TYPE_CODE) {
      const auto* r = static_cast<const run_container_t*>(data_);
      const auto n_runs = static_cast<std::uint32_t>(r->n_runs);
      std::uint32_t p = pos_;
      for (std::size_t k = 0; k < part.size(); ++k) {
        const std::uint32_t low = part[k] & 0xFFFF;
        while (p < n_runs && std::uint32_t{r->runs[p].value} + r->runs[p].length < low) ++p;
        if (p < n_runs && r->runs[p].value <= low) h[k] = 1;
      }
      // The run index is kept for the next batch in this container, while `count_` stays behind.
      pos_ = p;
    }
  }
}

// Moves forward to the container with this key and opens it. When it returns false the cursor
// rests on the first larger key, or at the end, ready for later documents.
bool PostingCursor::seek_container(std::uint16_t key) {
  while (container_ < ra_->size && ra_->keys[container_] < key) {
    if (!entered_) enter_container();
    // A skipped container must be open first, since its size is read from the unwrapped data.
    // After skipping containers of 10 and 20 values, ranks in the next one start at 30.
    base_ += cardinality_of(data_, type_);
    ++container_;
    entered_ = false;
  }
  if (container_ >= ra_->size || ra_->keys[container_] != key) return false;
  if (!entered_) enter_container();
  return true;
}

// Looks up one document in the open container, which seek_container must have matched to its high
// bits. Each case turns the low bits into a rank and leaves `pos_` where the next, not smaller,
// document can continue.
std::uint16_t PostingCursor::tf_in_container(std::uint32_t doc) {
  const auto low = static_cast<std::uint16_t>(doc & 0xFFFF);
  switch (type_) {
    case ARRAY_CONTAINER_TYPE_CODE: {
      const auto* a = static_cast<const array_container_t*>(data_);
      const auto card = static_cast<std::uint32_t>(a->cardinality);
      if (pos_ >= card) return 0;
      if (a->array[pos_] != low) {
        // The next value is already larger, so the document is absent; the position stays for
        // later ones.
        if (a->array[pos_] > low) return 0;
        // Gallop: the next match is usually near.
        std::uint32_t step = 1, lo = pos_, hi = pos_ + 1;
        while (hi < card && a->array[hi] < low) {
          lo = hi;
          step *= 2;
          hi = lo + step;
        }
        // The value at `lo` is known to be smaller and `hi` is the first probe not smaller or past
        // the end, so the search covers just what lies between, `hi` included.
        const std::uint16_t* first = a->array + lo + 1;
        const std::uint16_t* last = a->array + std::min(hi + 1, card);
        pos_ = static_cast<std::uint32_t>(std::lower_bound(first, last, low) - a->array);
        if (pos_ >= card || a->array[pos_] != low) return 0;
      }
      return freq_at(base_ + pos_);
    }
    case BITSET_CONTAINER_TYPE_CODE: {
      const auto* b = static_cast<const bitset_container_t*>(data_);
      const std::uint32_t w = low >> 6;
      // Within the same word the earlier count still holds; only words newly passed are counted.
      if (w > pos_) {
        count_ += count_bits(b->array, pos_, w);
        pos_ = w;
      }
      const std::uint64_t word = b->array[w];
      const std::uint64_t bit = std::uint64_t{1} << (low & 63);
      // Absent, yet the advanced word and count remain valid for the next document.
      if ((word & bit) == 0) return 0;
      return freq_at(base_ + count_ + static_cast<std::uint64_t>(std::popcount(word & (bit - 1))));
    }
    case RUN_CONTAINER_TYPE_CODE: {
      const auto* r = static_cast<const run_container_t*>(data_);
      while (pos_ < static_cast<std::uint32_t>(r->n_runs) &&
             std::uint32_t{r->runs[pos_].value} + r->runs[pos_].length < low) {
        count_ += std::uint64_t{r->runs[pos_].length} + 1;
        ++pos_;
      }
      // Either the runs are used up or the document falls in the gap before the current run.
      if (pos_ >= static_cast<std::uint32_t>(r->n_runs) || r->runs[pos_].value > low) return 0;
      return freq_at(base_ + count_ + (low - r->runs[pos_].value));
    }
    default:
      // An unknown container type is treated as holding nothing, matching its count of 0 in
      // cardinality_of.
      return 0;
  }
}

}  // namespace halvex::search
