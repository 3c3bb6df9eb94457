// Chunked BM25 scoring of candidate lists.
//
// Candidates are ascending, so each entry's posting is read with a cursor that moves forward
// only (see posting_cursor.hpp).
#include "search/scoring.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <variant>

#include "index/index_segment.hpp"
#include "index/inverted_index.hpp"
#include "search/posting_cursor.hpp"

namespace halvex::search {

namespace {

// Documents of a best-list block between two looks at the list's last score.
constexpr std::size_t kPruneBlock = 256;
// Relative slack on a score bound, far above the rounding of f32 sums of a few thousand terms.
constexpr double kBoundSlack = 1e-3;
// Bounds are not kept for more entries than this.
constexpr std::size_t kMaxBoundedEntries = 2048;
// Documents scored ahead for a floor under the list's last score, and posting documents
// looked at to find them (in all); only for candidate lists longer than kSeedFrom.
constexpr std::size_t kMaxSeeds = 64;
constexpr std::size_t kSeedLooks = 4096;
constexpr std::uint64_t kSeedFrom = 2048;
// Candidates below this number are looked up in one bitset of the essential postings.
constexpr std::uint32_t kMaxUnionDocs = std::uint32_t{1} << 20;
// Candidate words (64 documents each) read at most between two looks at the last score.
constexpr std::size_t kPruneWords = 64;

// Scores a block of candidates entry by entry: each cursor reads the whole block in one
// tight loop, and a document's field sums still add its entries in entry order.
//
// Filling a best-list, a document whose score bound is below the list's last score is
// passed over unscored (it would be turned away). An entry's bound is its BM25 at its
// largest frequency and a field length of 0; entries are taken as "non-essential" from the
// smallest bound up while the fold of their bounds stays below the last score, and only the
// documents of the block found in some other entry's posting are scored (all entries, in
// entry order, so scores are those of the full pass).
class Scorer {
 public:
  Scorer(std::span<const TermScoreEntry> entries, std::size_t num_fields, TextMatchType type)
      : entries_(entries), num_fields_(num_fields), type_(type) {
    cursors_.reserve(entries.size());
    for (const TermScoreEntry& e : entries) cursors_.emplace_back(e.posting);
  }

  // The scores of `docs` (ascending, after every earlier block) into `out`.
  void score_block(std::span<const std::uint32_t> docs, std::span<float> out) {
    const std::size_t n = docs.size();
    if (num_fields_ == 0 || entries_.size() < num_fields_) {
      std::fill(out.begin(), out.end(), 0.0f);
      return;
    }
    acc_.assign(n * num_fields_, 0.0f);
    tfs_.resize(n);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].posting) continue;
      cursors_[i].tf_many(docs, tfs_.data());
      accumulate(i, docs, tfs_.data());
    }
    fold(n, out);
  }

  // Lets push_block() pass over documents; `total` is about how many it will be given,
  // none of them past `last_doc`.
  void bound_scores(std::uint64_t total, std::uint32_t last_doc) {
    last_doc_ = last_doc;
    prepare_bounds(total);
  }

  // A floor under the last score of a `k`-pair list filled from all of `docs` (ascending),
  // before it is full: the k-th best score of a few documents of `docs` found in the
  // postings of the entries with the largest bounds. Each of them will be pushed, so the
  // list ends with k scores at or above the floor.
  void seed_floor(std::span<const std::uint32_t> docs, std::size_t k) {
    seed_floor_of([&](std::uint32_t d) { return std::binary_search(docs.begin(), docs.end(), d); },
                  k);
  }

  // seed_floor() of the candidates `is_candidate` accepts.
  template <class IsCandidate>
  void seed_floor_of(IsCandidate&& is_candidate, std::size_t k) {
    if (!bounded_ || k == 0 || k > kMaxSeeds / 2) return;
    const std::size_t want = std::min(kMaxSeeds, 4 * k);
    std::vector<std::uint32_t> seeds;
    seeds.reserve(want);
    const auto take = [&](std::uint32_t d) {
      if (is_candidate(d)) seeds.push_back(d);
      return seeds.size() < want;
    };
    std::size_t looked = 0;  // over all entries
    for (auto it = order_.rbegin();
         it != order_.rend() && seeds.size() < want && looked < kSeedLooks; ++it) {
      const index::PostingRef& posting = entries_[*it].posting;
      if (!posting) continue;
      if (const index::TermPostings* b = posting.bitmap()) {
        for (auto d = b->docs.begin(); d != b->docs.end() && looked < kSeedLooks; ++d, ++looked) {
          if (!take(*d)) break;
        }
      } else {
        for (const std::uint32_t d : posting.short_docs()) {
          if (++looked > kSeedLooks || !take(d)) break;
        }
      }
    }
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    if (seeds.size() < k) return;
    // Scored as score_block does, with cursors of their own.
    const std::size_t n = seeds.size();
    acc_.assign(n * num_fields_, 0.0f);
    tfs_.resize(n);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].posting) continue;
      PostingCursor(entries_[i].posting).tf_many(seeds, tfs_.data());
      accumulate(i, seeds, tfs_.data());
    }
    scores_.resize(n);
    fold(n, scores_);
    std::nth_element(scores_.begin(), scores_.begin() + static_cast<std::ptrdiff_t>(k - 1),
                     scores_.end(), std::greater<>());
    floor_ = scores_[k - 1];
  }

  // Pushes the documents of `docs` (ascending, after every earlier block) into `top`,
  // scoring only those that may enter it once it is full.
  void push_block(std::span<const std::uint32_t> docs, TopK& top) {
    for (std::size_t start = 0; start < docs.size(); start += kPruneBlock) {
      const auto part = docs.subspan(start, std::min(kPruneBlock, docs.size() - start));
      if (!bounded_ || (!top.full() && !floor_) || !choose_essential(last_score(top)) ||
          !push_essential(part, top)) {
        scores_.resize(part.size());
        score_block(part, scores_);
        for (std::size_t i = 0; i < part.size(); ++i) top.push(part[i], scores_[i]);
      }
    }
  }

  // Whether push_all() can take a candidate set whose largest document is `last_doc`.
  bool can_push_all() const { return bounded_ && last_doc_ < kMaxUnionDocs; }

  // Pushes every document of `candidates` (its largest last_doc_) into `top` as push_block()
  // does, reading the candidates from one bitset: a block whose documents can be passed over
  // takes only the candidates in the essential postings' union, word by word.
  void push_all(const Roaring& candidates, TopK& top) {
    const std::size_t num_words = last_doc_ / 64 + 1;
    thread_local std::vector<std::uint64_t> words;
    words.assign(num_words, 0);
    set_bitmap_bits(candidates, words.data(), num_words);
    const std::uint64_t* cand = words.data();
    if (candidates.cardinality() >= kSeedFrom) {
      seed_floor_of(
          [&](std::uint32_t d) { return d / 64 < num_words && (cand[d / 64] >> (d % 64)) & 1; },
          top.capacity());
    }
    // The documents of words w, w + 1, ... (below `end`) into `out`, up to the first word
    // boundary after kPruneBlock documents; their number.
    // Kept by the thread and only grown: a resize per search would zero 16 KiB.
    thread_local std::vector<std::uint32_t> ids;
    if (ids.size() < 64 * kPruneWords) ids.resize(64 * kPruneWords);
    std::uint32_t* const out = ids.data();
    const auto extract = [&](const auto& word_at, std::size_t& w, std::size_t end) {
      std::size_t k = 0;
      for (; w < end && k < kPruneBlock; ++w) {
        std::uint64_t bits = word_at(w);
        const auto base = static_cast<std::uint32_t>(w * 64);
        while (bits != 0) {
          out[k++] = base + static_cast<std::uint32_t>(__builtin_ctzll(bits));
          bits &= bits - 1;
        }
      }
      return k;
    };
    for (std::size_t w = 0; w < num_words;) {
      const std::size_t end = std::min(num_words, w + kPruneWords);
      if ((top.full() || floor_) && choose_essential(last_score(top))) {
        if (union_.empty() || union_of_ != essential_) build_union();
        const std::uint64_t* ess = union_.data();
        const std::size_t k = extract([&](std::size_t i) { return cand[i] & ess[i]; }, w, end);
        push_kept(std::span<const std::uint32_t>(out, k), top);
      } else {
        const std::size_t k = extract([&](std::size_t i) { return cand[i]; }, w, end);
        const std::span<const std::uint32_t> part(out, k);
        scores_.resize(k);
        score_block(part, scores_);
        for (std::size_t i = 0; i < k; ++i) top.push(part[i], scores_[i]);
      }
    }
  }

 private:
  // Adds entry i's BM25 of every document with a frequency to the field sums.
  void accumulate(std::size_t i, std::span<const std::uint32_t> docs, const std::uint16_t* tfs) {
    const TermScoreEntry& e = entries_[i];
    const std::size_t f = i % num_fields_;
    for (std::size_t j = 0; j < docs.size(); ++j) {
      if (tfs[j] == 0) continue;
      acc_[j * num_fields_ + f] += bm25_term(e.idf, static_cast<float>(tfs[j]),
                                             field_length(e.lengths, docs[j]), e.average_length);
    }
  }

  void fold(std::size_t n, std::span<float> out) {
    switch (num_fields_) {
      case 1:
        return fold_typed<1>(n, out);
      case 2:
        return fold_typed<2>(n, out);
      case 3:
        return fold_typed<3>(n, out);
      default:
        break;
    }
    // One loop per match type, so each folds with a constant type.
    const auto fold_all = [&](TextMatchType type) {
      for (std::size_t j = 0; j < n; ++j) {
        out[j] = fold_scores(std::span<const float>(acc_.data() + j * num_fields_, num_fields_),
                             entries_, type);
      }
    };
    switch (type_) {
      case TextMatchType::MaxScore:
        fold_all(TextMatchType::MaxScore);
        break;
      case TextMatchType::MaxWeight:
        fold_all(TextMatchType::MaxWeight);
        break;
      case TextMatchType::SumScore:
        fold_all(TextMatchType::SumScore);
        break;
    }
  }

  // fold() of N fields, the weights held in registers; the same operations as fold_scores.
  template <std::size_t N>
  void fold_typed(std::size_t n, std::span<float> out) {
    std::array<float, N> w;
    for (std::size_t f = 0; f < N; ++f) w[f] = entries_[f].weight;
    const float* acc = acc_.data();
    switch (type_) {
      case TextMatchType::MaxScore:
        for (std::size_t j = 0; j < n; ++j) {
          float result = 0.0f;
          for (std::size_t f = 0; f < N; ++f) {
            const float v = acc[j * N + f] * w[f];
            if (v > result) result = v;
          }
          out[j] = result;
        }
        break;
      case TextMatchType::MaxWeight:
        for (std::size_t j = 0; j < n; ++j) {
          float result = 0.0f;
          for (std::size_t f = 0; f < N; ++f) {
            if (acc[j * N + f] > 0.0f) {
              result = acc[j * N + f] * w[f];
              break;
            }
          }
          out[j] = result;
        }
        break;
      case TextMatchType::SumScore:
        for (std::size_t j = 0; j < n; ++j) {
          float result = 0.0f;
          for (std::size_t f = 0; f < N; ++f) result += acc[j * N + f] * w[f];
          out[j] = result;
        }
        break;
    }
  }

  // The largest frequency of a posting, or 0xFFFF when finding it would cost more than
  // reading `budget` frequencies.
  static std::uint16_t max_frequency(const index::PostingRef& posting, std::uint64_t budget) {
    const index::TermPostings* bitmap = posting.bitmap();
    if (bitmap == nullptr) {
      const auto freqs = posting.short_freqs();
      return largest(freqs.size(), [&](std::size_t k) { return freqs[k]; });
    }
    if (const auto* owned = std::get_if<0>(&bitmap->freqs.v)) {
      if (owned->empty() || owned->size() > budget) return 0xFFFF;
      return largest(owned->size(), [&](std::size_t k) { return (*owned)[k]; });
    }
    const auto& mapped = std::get<1>(bitmap->freqs.v);
    if (mapped.count > budget) return 0xFFFF;
    if constexpr (std::endian::native == std::endian::little) {
      return largest(mapped.count, [&](std::size_t k) {
        std::uint16_t v;
        std::memcpy(&v, mapped.data + 2 * k, 2);
        return v;
      });
    }
    return largest(mapped.count, [&](std::size_t k) {
      return static_cast<std::uint16_t>(mapped.data[2 * k] | (mapped.data[2 * k + 1] << 8));
    });
  }

  // The largest of at(0) .. at(n - 1), 0 for none; in runs of 16 the compiler can widen.
  template <class At>
  static std::uint16_t largest(std::size_t n, At&& at) {
    std::array<std::uint16_t, 16> lanes{};
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16) {
      for (std::size_t l = 0; l < 16; ++l) lanes[l] = std::max(lanes[l], at(k + l));
    }
    for (; k < n; ++k) lanes[0] = std::max(lanes[0], at(k));
    return *std::max_element(lanes.begin(), lanes.end());
  }

  // Entry bounds for scoring about `total` documents into a best-list, when every figure
  // they rest on is a finite non-negative number.
  void prepare_bounds(std::uint64_t total) {
    if (num_fields_ == 0 || entries_.size() < num_fields_ || entries_.size() > kMaxBoundedEntries) {
      return;
    }
    for (std::size_t f = 0; f < num_fields_; ++f) {
      const float w = entries_[f].weight;
      if (!std::isfinite(w) || w < 0.0f) return;
    }
    bound_.assign(entries_.size(), 0.0);
    const std::uint64_t budget = 8 * total + 4096;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const TermScoreEntry& e = entries_[i];
      if (!e.posting) continue;
      if (!std::isfinite(e.idf) || e.idf < 0.0f || !std::isfinite(e.average_length) ||
          e.average_length <= 0.0f) {
        return;
      }
      const double tf = max_frequency(e.posting, budget);
      // idf x tf x 2.2 / ((0.75 x len / avg + 0.25) x 1.2 + tf) at len = 0.
      bound_[i] = static_cast<double>(e.idf) * tf * 2.2 / (0.3 + tf);
    }
    order_.resize(entries_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return bound_[a] < bound_[b]; });
    field_bound_.resize(num_fields_);
    essential_.resize(entries_.size());
    members_.reserve(entries_.size());
    for (const TermScoreEntry& e : entries_) members_.emplace_back(e.posting);
    bounded_ = true;
  }

  // The score a document has to reach to enter the list.
  float last_score(const TopK& top) const {
    if (!top.full()) return *floor_;
    return floor_ ? std::max(*floor_, top.worst().score) : top.worst().score;
  }

  // The fold of per-field bound sums, with the slack.
  double folded_bound() const {
    double out = 0;
    for (std::size_t f = 0; f < num_fields_; ++f) {
      const double v = field_bound_[f] * entries_[f].weight;
      out = type_ == TextMatchType::SumScore ? out + v : std::max(out, v);
    }
    return out * (1.0 + kBoundSlack);
  }

  // Marks the entries to read for every document, given the list's last score; false when
  // every entry with a posting is one of them.
  bool choose_essential(float last) {
    if (std::isnan(last)) return false;
    std::fill(field_bound_.begin(), field_bound_.end(), 0.0);
    bool any_skipped = false;
    for (std::size_t i : order_) {
      essential_[i] = entries_[i].posting ? 1 : 0;
      if (!essential_[i]) continue;
      const std::size_t f = i % num_fields_;
      field_bound_[f] += bound_[i];
      if (folded_bound() < static_cast<double>(last)) {
        essential_[i] = 0;
        any_skipped = true;
      } else {
        field_bound_[f] -= bound_[i];
      }
    }
    return any_skipped;
  }

  // Scores and pushes the documents of `docs` found in an essential entry's posting; the
  // others stay below the list's last score. False when every document has to be scored.
  bool push_essential(std::span<const std::uint32_t> docs, TopK& top) {
    const std::size_t n = docs.size();
    const std::size_t m = entries_.size();
    // Which documents some essential posting holds, without reading frequencies: from the
    // union of the essential postings as one bitset when the documents' numbers are small,
    // else posting by posting.
    kept_.resize(n);
    std::size_t k = 0;
    if (last_doc_ < kMaxUnionDocs) {
      if (union_.empty() || union_of_ != essential_) build_union();
      const std::uint64_t* words = union_.data();
      for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t d = docs[j];
        kept_[k] = d;
        k += static_cast<std::size_t>((words[d >> 6] >> (d & 63)) & 1);
      }
    } else {
      hit_.assign(n, 0);
      for (std::size_t i = 0; i < m; ++i) {
        if (essential_[i]) members_[i].mark_many(docs, hit_.data());
      }
      for (std::size_t j = 0; j < n; ++j) {
        kept_[k] = docs[j];
        k += hit_[j];
      }
    }
    push_kept(std::span<const std::uint32_t>(kept_.data(), k), top);
    return true;
  }

  // Scores the documents of `kept` (ascending, after every earlier block) and pushes them
  // into `top`.
  void push_kept(std::span<const std::uint32_t> kept, TopK& top) {
    const std::size_t k = kept.size();
    const std::size_t m = entries_.size();
    if (k == 0) return;
    // Every entry's frequencies of the kept documents, scored as score_block does.
    acc_.assign(k * num_fields_, 0.0f);
    tfs_.resize(k);
    for (std::size_t i = 0; i < m; ++i) {
      if (!entries_[i].posting) continue;
      cursors_[i].tf_many(kept, tfs_.data());
      accumulate(i, kept, tfs_.data());
    }
    scores_.resize(k);
    fold(k, scores_);
    for (std::size_t j = 0; j < k; ++j) top.push(kept[j], scores_[j]);
  }

  // The union of the essential postings over documents 0 .. last_doc_.
  void build_union() {
    const std::size_t words = last_doc_ / 64 + 1;
    union_.assign(words, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (essential_[i]) set_posting_bits(entries_[i].posting, union_.data(), words);
    }
    union_of_ = essential_;
  }

  std::span<const TermScoreEntry> entries_;
  std::size_t num_fields_;
  TextMatchType type_;
  std::vector<PostingCursor> cursors_;
  std::vector<float> acc_;  // block document x field sums
  std::vector<std::uint16_t> tfs_;
  std::vector<float> scores_;

  bool bounded_ = false;                  // bounds hold for every entry
  std::vector<double> bound_;             // per entry, before the field weight
  std::vector<std::size_t> order_;        // entries by ascending bound
  std::vector<double> field_bound_;       // non-essential bounds summed per field
  std::vector<std::uint8_t> essential_;   // 1: read for every document of a block
  std::vector<PostingCursor> members_;    // per entry, for mark_many() only
  std::vector<std::uint8_t> hit_;         // 1: some essential entry has the document
  std::vector<std::uint64_t> union_;      // bits of the documents of union_of_'s postings
  std::vector<std::uint8_t> union_of_;    // the essential_ union_ was built for
  std::uint32_t last_doc_ = 0xFFFFFFFFu;  // no document of push_block() is past it
  std::vector<std::uint32_t> kept_;
  std::optional<float> floor_;  // see seed_floor()
};

template <class Sink>
bool score_chunks(std::span<const std::uint32_t> docs, Scorer& scorer, Deadline deadline,
                  Sink&& sink) {
  std::vector<float> scores(std::min(docs.size(), kScoreChunk));
  for (std::size_t start = 0; start < docs.size(); start += kScoreChunk) {
    const std::size_t end = std::min(docs.size(), start + kScoreChunk);
    const std::span<const std::uint32_t> block = docs.subspan(start, end - start);
    scorer.score_block(block, std::span<float>(scores.data(), block.size()));
    for (std::size_t i = 0; i < block.size(); ++i) sink(block[i], scores[i]);
    if (deadline && end < docs.size() && std::chrono::steady_clock::now() > *deadline) {
      return true;
    }
  }
  // A deadline already past after the last chunk still counts as cut.
  return deadline && std::chrono::steady_clock::now() > *deadline;
}

}  // namespace

std::vector<FieldWeight> query_field_weights(std::span<const QueryField> fields) {
  std::vector<FieldWeight> out;
  out.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) out.push_back({i, fields[i].weight});
  return out;
}

std::vector<float> bundle_term_idf(std::span<const QueryField> fields,
                                   std::span<const std::string> terms, const BundleStats& stats) {
  std::vector<float> out;
  out.reserve(terms.size() * fields.size());
  const double n_total = stats.doc_count;
  for (const std::string& term : terms) {
    for (const QueryField& f : fields) {
      if (stats.segments.empty()) {
        out.push_back(static_cast<float>(std::log((n_total + 0.5) * 2.0 + 1.0)));
        continue;
      }
      std::uint32_t n = 0;
      for (const auto& segment : stats.segments) {
        if (!segment) continue;
        const auto it = segment->inverted.find(f.field_id);
        if (it == segment->inverted.end()) continue;
        if (const auto ord = it->second.find(term)) {
          const std::uint64_t c = it->second.posting(*ord).cardinality();
          const std::uint64_t sum = std::uint64_t{n} + c;
          n = sum > std::numeric_limits<std::uint32_t>::max()
                  ? std::numeric_limits<std::uint32_t>::max()
                  : static_cast<std::uint32_t>(sum);
        }
      }
      out.push_back(bm25_idf(stats.doc_count, n));
    }
  }
  return out;
}

std::vector<TermScoreEntry> build_term_score_entries(std::span<const std::string> terms,
                                                     std::span<const QueryField> fields,
                                                     const std::vector<float>* bundle_idf) {
  std::vector<TermScoreEntry> entries;
  entries.reserve(terms.size() * fields.size());
  for (const std::string& term : terms) {
    for (const QueryField& f : fields) {
      TermScoreEntry e;
      e.lengths = f.index->doc_lengths;
      e.average_length = static_cast<float>(f.index->avg_doc_length);
      e.weight = f.weight;
      std::uint64_t n = 0;
      if (const auto ord = f.index->find(term)) {
        e.posting = f.index->posting(*ord);
        n = e.posting.cardinality();
      }
      e.idf = bundle_idf != nullptr && entries.size() < bundle_idf->size()
                  ? (*bundle_idf)[entries.size()]
                  : bm25_idf(f.index->total_docs, n);
      entries.push_back(e);
    }
  }
  return entries;
}

TermStatistics build_term_statistics(std::span<const std::string> query_terms,
                                     std::span<const QueryField> fields) {
  return {build_term_score_entries(query_terms, fields, nullptr), query_terms.size(),
          fields.size()};
}

void score_into_top_k(std::span<const std::uint32_t> docs, std::span<const TermScoreEntry> entries,
                      std::size_t num_fields, TextMatchType type, TopK& top) {
  Scorer scorer(entries, num_fields, type);
  score_chunks(docs, scorer, Deadline(), [&](std::uint32_t d, float s) { top.push(d, s); });
}

void score_into_buffer(std::span<const std::uint32_t> docs, std::span<const TermScoreEntry> entries,
                       std::size_t num_fields, TextMatchType type, std::span<float> buffer) {
  Scorer scorer(entries, num_fields, type);
  score_chunks(docs, scorer, Deadline(), [&](std::uint32_t d, float s) {
    if (d < buffer.size()) buffer[d] = s;
  });
}

bool score_chunks_into_top_k(std::span<const std::uint32_t> docs,
                             std::span<const TermScoreEntry> entries, std::size_t num_fields,
                             TextMatchType type, TopK& top, Deadline deadline) {
  Scorer scorer(entries, num_fields, type);
  return score_chunks(docs, scorer, deadline, [&](std::uint32_t d, float s) { top.push(d, s); });
}

bool score_candidates_into_top_k(const Roaring& candidates, std::uint64_t limit,
                                 std::span<const TermScoreEntry> entries, std::size_t num_fields,
                                 TextMatchType type, TopK& top, Deadline deadline) {
  Scorer scorer(entries, num_fields, type);
  const std::uint64_t total = std::min(limit, candidates.cardinality());
  scorer.bound_scores(total, total > 0 ? candidates.maximum() : 0);
  // Every candidate, no deadline, small document numbers: read from one bitset.
  if (!deadline && total > 0 && total == candidates.cardinality()) {
    if (scorer.can_push_all()) {
      scorer.push_all(candidates, top);
      return false;
    }
  }
  // The candidates copied out once into a buffer kept by the thread.
  thread_local std::vector<std::uint32_t> docs;
  constexpr std::uint64_t kKept = std::uint64_t{1} << 17;  // larger buffers are not kept
  if (docs.capacity() > kKept && total <= kKept) docs = {};
  // Only grown: a resize per search would zero what the copy overwrites.
  if (docs.size() < total) docs.resize(total);
  if (total == candidates.cardinality()) {
    candidates.toUint32Array(docs.data());
  } else if (total > 0) {
    candidates.rangeUint32Array(docs.data(), 0, total);
  }
  // With a deadline the list may stop short of the documents scored ahead.
  if (!deadline && total >= kSeedFrom) {
    scorer.seed_floor(std::span<const std::uint32_t>(docs.data(), total), top.capacity());
  }
  for (std::uint64_t done = 0; done < total;) {
    const std::uint64_t got = std::min<std::uint64_t>(total - done, kScoreChunk);
    scorer.push_block(std::span<const std::uint32_t>(docs.data() + done, got), top);
    done += got;
    if (deadline && done < total && std::chrono::steady_clock::now() > *deadline) return true;
  }
  // A deadline already past after the last chunk still counts as cut.
  return deadline && std::chrono::steady_clock::now() > *deadline;
}

bool score_chunks_into_buffer(std::span<const std::uint32_t> docs,
                              std::span<const TermScoreEntry> entries, std::size_t num_fields,
                              TextMatchType type, std::span<float> buffer, Deadline deadline) {
  Scorer scorer(entries, num_fields, type);
  return score_chunks(docs, scorer, deadline, [&](std::uint32_t d, float s) {
    if (d < buffer.size()) buffer[d] = s;
  });
}

}  // namespace halvex::search
