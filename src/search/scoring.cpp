// Chunked BM25 scoring of candidate lists.
//
// Candidates are ascending, so each entry's posting is read with a cursor that moves forward
// only: the k-th document of a posting owns frequency k. A posting much longer than the
// candidate list is probed (contains + rank) instead of walked.
#include "search/scoring.hpp"

#include <algorithm>
#include <limits>

#include "index/index_segment.hpp"
#include "index/inverted_index.hpp"

namespace halvex::search {

namespace {

class PostingCursor {
 public:
  PostingCursor(const index::TermPostings* posting, std::size_t candidates)
      : posting_(posting),
        walk_(posting != nullptr && posting->docs.cardinality() <= 8 * candidates + 64) {
    if (walk_) roaring_init_iterator(&posting_->docs.roaring, &it_);
  }

  // The frequency of `doc`, 0 when the posting lacks it. Documents must be asked ascending.
  std::uint16_t tf(std::uint32_t doc) {
    if (posting_ == nullptr) return 0;
    if (!walk_) return term_frequency(*posting_, doc).value_or(0);
    while (it_.has_value && it_.current_value < doc) {
      roaring_advance_uint32_iterator(&it_);
      ++k_;
    }
    if (!it_.has_value || it_.current_value != doc || k_ >= posting_->freqs.size()) return 0;
    return posting_->freqs.at(k_);
  }

 private:
  const index::TermPostings* posting_;
  bool walk_;
  roaring_uint32_iterator_t it_{};
  std::size_t k_ = 0;
};

class Scorer {
 public:
  Scorer(std::span<const TermScoreEntry> entries, std::size_t num_fields, TextMatchType type,
         std::size_t candidates)
      : entries_(entries), num_fields_(num_fields), type_(type), field_scores_(num_fields) {
    cursors_.reserve(entries.size());
    for (const TermScoreEntry& e : entries) cursors_.emplace_back(e.posting, candidates);
  }

  float score(std::uint32_t doc) {
    if (num_fields_ == 0) return 0.0f;
    std::fill(field_scores_.begin(), field_scores_.end(), 0.0f);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::uint16_t tf = cursors_[i].tf(doc);
      if (tf == 0) continue;
      const TermScoreEntry& e = entries_[i];
      field_scores_[i % num_fields_] +=
          bm25_term(e.idf, static_cast<float>(tf), field_length(e.lengths, doc), e.average_length);
    }
    return fold_scores(field_scores_, entries_, type_);
  }

 private:
  std::span<const TermScoreEntry> entries_;
  std::size_t num_fields_;
  TextMatchType type_;
  std::vector<PostingCursor> cursors_;
  std::vector<float> field_scores_;
};

template <class Sink>
bool score_chunks(std::span<const std::uint32_t> docs, Scorer& scorer, Deadline deadline,
                  Sink&& sink) {
  for (std::size_t start = 0; start < docs.size(); start += kScoreChunk) {
    const std::size_t end = std::min(docs.size(), start + kScoreChunk);
    for (std::size_t i = start; i < end; ++i) sink(docs[i], scorer.score(docs[i]));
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
          const std::uint64_t c = it->second.postings[*ord].docs.cardinality();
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
        e.posting = &f.index->postings[*ord];
        n = e.posting->docs.cardinality();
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
  Scorer scorer(entries, num_fields, type, docs.size());
  for (std::uint32_t d : docs) top.push(d, scorer.score(d));
}

void score_into_buffer(std::span<const std::uint32_t> docs, std::span<const TermScoreEntry> entries,
                       std::size_t num_fields, TextMatchType type, std::span<float> buffer) {
  Scorer scorer(entries, num_fields, type, docs.size());
  for (std::uint32_t d : docs) {
    if (d < buffer.size()) buffer[d] = scorer.score(d);
  }
}

bool score_chunks_into_top_k(std::span<const std::uint32_t> docs,
                             std::span<const TermScoreEntry> entries, std::size_t num_fields,
                             TextMatchType type, TopK& top, Deadline deadline) {
  Scorer scorer(entries, num_fields, type, docs.size());
  return score_chunks(docs, scorer, deadline, [&](std::uint32_t d, float s) { top.push(d, s); });
}

bool score_chunks_into_buffer(std::span<const std::uint32_t> docs,
                              std::span<const TermScoreEntry> entries, std::size_t num_fields,
                              TextMatchType type, std::span<float> buffer, Deadline deadline) {
  Scorer scorer(entries, num_fields, type, docs.size());
  return score_chunks(docs, scorer, deadline, [&](std::uint32_t d, float s) {
    if (d < buffer.size()) buffer[d] = s;
  });
}

}  // namespace halvex::search
