// Chunked BM25 scoring of candidate lists.
//
// Candidates are ascending, so each entry's posting is read with a cursor that moves forward
// only (see posting_cursor.hpp).
#include "search/scoring.hpp"

#include <algorithm>
#include <limits>

#include "index/index_segment.hpp"
#include "index/inverted_index.hpp"
#include "search/posting_cursor.hpp"

namespace halvex::search {

namespace {

// Scores a block of candidates entry by entry: each cursor reads the whole block in one
// tight loop, and a document's field sums still add its entries in entry order.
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
      const TermScoreEntry& e = entries_[i];
      if (!e.posting) continue;
      cursors_[i].tf_many(docs, tfs_.data());
      const std::size_t f = i % num_fields_;
      for (std::size_t j = 0; j < n; ++j) {
        if (tfs_[j] == 0) continue;
        acc_[j * num_fields_ + f] += bm25_term(e.idf, static_cast<float>(tfs_[j]),
                                               field_length(e.lengths, docs[j]), e.average_length);
      }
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

 private:
  std::span<const TermScoreEntry> entries_;
  std::size_t num_fields_;
  TextMatchType type_;
  std::vector<PostingCursor> cursors_;
  std::vector<float> acc_;  // block document x field sums
  std::vector<std::uint16_t> tfs_;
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
  roaring_uint32_iterator_t it;
  roaring_init_iterator(&candidates.roaring, &it);
  std::vector<std::uint32_t> block(std::min<std::uint64_t>(total, kScoreChunk));
  std::vector<float> scores(block.size());
  std::uint64_t done = 0;
  while (done < total) {
    const auto want =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(total - done, kScoreChunk));
    // rangeUint32Array would extract a whole container again for every chunk.
    const std::uint32_t got = roaring_read_uint32_iterator(&it, block.data(), want);
    if (got == 0) break;
    scorer.score_block(std::span<const std::uint32_t>(block.data(), got),
                       std::span<float>(scores.data(), got));
    for (std::uint32_t i = 0; i < got; ++i) top.push(block[i], scores[i]);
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
