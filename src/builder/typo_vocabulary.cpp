// Typo vocabulary build: frequencies over the searchable fields, scoping by field name,
// pruning of rare terms in large segments, deletes generated in chunks in parallel.
#include "builder/typo_vocabulary.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <array>
#include <string>

#include "builder/build_timing.hpp"
#include "common/log.hpp"

namespace halvex::builder {

bool is_typo_field(std::string_view name) {
  // Only the part after the last dot is judged, so "url.title" counts as "title" and is accepted,
  // while "shop.url_path" counts as "url_path" and is refused. A name without a dot is judged
  // whole.
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    name = name.substr(dot + 1);
  }
  std::string s(name);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 6> kSuffixes = {"code",  "id",     "slug",
                                                                "email", "number", "section"};
  for (const std::string_view suffix : kSuffixes) {
    // This compares letters, not whole words, so "barcode" is refused through "code" and "paid"
    // through "id".
    if (s.ends_with(suffix)) return false;
  }
  return !s.starts_with("url") && !s.starts_with("postal");
}

namespace {

using TermCounts = std::vector<std::pair<std::string_view, std::uint64_t>>;

// Two lists sorted by term into one, counts of a term in both summed.
TermCounts merge_counts(const TermCounts& a, const TermCounts& b) {
  // Both inputs must be ascending with each term at most once, and the result keeps that rule, so
  // it can be merged again. For example (ant 2, bee 1) and (bee 4, cat 3) give (ant 2, bee 5, cat
  // 3). Only views are carried over, so the indexes that own the terms must outlive the result.
  TermCounts out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].first < b[j].first) {
      out.push_back(a[i++]);
    } else if (b[j].first < a[i].first) {
      out.push_back(b[j++]);
    } else {
      out.emplace_back(a[i].first, a[i].second + b[j].second);
      ++i;
      ++j;
    }
  }
  // At least one list is used up here, so at most one of these two inserts adds anything.
  out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
  return out;
}

// The lists merged into one, pairwise in rounds, the pairs of a round in parallel.
TermCounts merge_all(const std::vector<const TermCounts*>& lists) {
  if (lists.empty()) return {};
  if (lists.size() == 1) return *lists[0];
  // The first round reads the callers' lists, which stay intact, and an odd last list is copied.
  // Later rounds own their lists and may move them. Five lists shrink to 3, then 2, then 1.
  std::vector<TermCounts> round((lists.size() + 1) / 2);
  tbb::parallel_for(std::size_t{0}, round.size(), [&](std::size_t i) {
    round[i] =
        2 * i + 1 < lists.size() ? merge_counts(*lists[2 * i], *lists[2 * i + 1]) : *lists[2 * i];
  });
  while (round.size() > 1) {
    std::vector<TermCounts> next((round.size() + 1) / 2);
    tbb::parallel_for(std::size_t{0}, next.size(), [&](std::size_t i) {
      next[i] = 2 * i + 1 < round.size() ? merge_counts(round[2 * i], round[2 * i + 1])
                                         : std::move(round[2 * i]);
    });
    round = std::move(next);
  }
  // An element of a local vector is not moved implicitly on return, so without the explicit move
  // the whole list would be copied.
  return std::move(round[0]);
}

// Each field's (term, documents) list, sorted by term, with the field's id.
using FieldCounts = std::vector<std::pair<std::uint16_t, TermCounts>>;

TermCounts counts_of(const index::FrozenFieldIndex& field) {
  TermCounts counts;
  counts.reserve(field.num_terms());
  for (std::size_t k = 0; k < field.num_terms(); ++k) {
    counts.emplace_back(field.terms[k], field.posting(k).cardinality());
  }
  // merge_counts relies on this order. Checking first keeps a field whose terms are already
  // ascending at one linear pass. Pairs compare by term before count, and string_view compares
  // bytes as unsigned values.
  if (!std::is_sorted(counts.begin(), counts.end())) std::sort(counts.begin(), counts.end());
  return counts;
}

// Merged, the fields' lists give every term's frequency in byte order, and the typo fields'
// lists the typo vocabulary in byte order: its index then needs no sort of its own.
TypoTerms typo_terms_of_counts(const FieldCounts& per_field, const FieldRefs& searchable,
                               std::uint32_t doc_count) {
  std::vector<std::uint16_t> typo_fields;
  for (const schema::FieldDef& f : searchable) {
    if (is_typo_field(f.name)) typo_fields.push_back(f.field_id);
  }

  TypoTerms out;
  TermCounts typo_counts;
  std::vector<const TermCounts*> all;
  std::vector<const TermCounts*> typo;
  for (const auto& [id, counts] : per_field) {
    all.push_back(&counts);
    if (std::find(typo_fields.begin(), typo_fields.end(), id) != typo_fields.end()) {
      typo.push_back(&counts);
    }
  }
  // The typo lists are a subset of all lists, so equal sizes mean the same lists, and one merge
  // with a copy replaces two merges.
  if (typo.size() == all.size()) {
    out.term_frequencies = merge_all(all);
    typo_counts = out.term_frequencies;
  } else {
    tbb::parallel_invoke([&] { out.term_frequencies = merge_all(all); },
                         [&] { typo_counts = merge_all(typo); });
  }
  // The limit applies to the sum over the typo fields, not to distinct documents: a term in the
  // title and the body of the same two documents counts 4 and stays. At 999 documents nothing is
  // dropped. The full frequencies are a separate list and keep the rare terms.
  if (doc_count >= kTypoPruneDocs) {
    std::erase_if(typo_counts, [](const auto& kv) { return kv.second <= 2; });
  }

  log::info(kBuilderTarget, "SymSpell vocabulary scoped",
            {{"total_terms", out.term_frequencies.size()},
             {"typo_terms", typo_counts.size()},
             {"typo_fields", typo_fields.size()},
             {"total_fields", searchable.size()}});

  out.terms.reserve(typo_counts.size());
  out.frequencies.reserve(typo_counts.size());
  // Terms become owned strings here, at the same position as their frequency, while
  // term_frequencies still holds views into the indexes.
  for (const auto& [term, freq] : typo_counts) {
    out.terms.emplace_back(term);
    out.frequencies.push_back(freq);
  }
  return out;
}

}  // namespace

TypoTerms typo_terms(const index::InvertedMap& inverted, const FieldRefs& searchable,
                     std::uint32_t doc_count) {
  // The map is flattened so that the parallel loop can reach a field by number. Each task writes
  // only its own slot of per_field, which has its full size beforehand.
  std::vector<std::pair<std::uint16_t, const index::FrozenFieldIndex*>> fields;
  for (const auto& [id, field] : inverted) fields.emplace_back(id, &field);
  FieldCounts per_field(fields.size());
  tbb::parallel_for(std::size_t{0}, fields.size(), [&](std::size_t f) {
    per_field[f] = {fields[f].first, counts_of(*fields[f].second)};
  });
  return typo_terms_of_counts(per_field, searchable, doc_count);
}

TypoTerms typo_terms_of_sources(std::span<const index::InvertedMap* const> sources,
                                const FieldRefs& searchable, std::uint32_t doc_count) {
  // Every (source, field) list counted in parallel, then each field's lists merged.
  std::vector<std::uint16_t> ids;
  // The first member is a position in ids, not a field id. Sources with fields (3, 5) and (5, 7)
  // give ids 3, 5, 7 and lists at positions 0, 1, 1, 2.
  std::vector<std::pair<std::size_t, const index::FrozenFieldIndex*>> lists;
  for (const index::InvertedMap* inverted : sources) {
    for (const auto& [id, field] : *inverted) {
      auto at = std::find(ids.begin(), ids.end(), id);
      // The iterator that insert returns is used because the insertion may reallocate ids and
      // invalidate the old one.
      if (at == ids.end()) at = ids.insert(ids.end(), id);
      lists.emplace_back(static_cast<std::size_t>(at - ids.begin()), &field);
    }
  }
  std::vector<TermCounts> counted(lists.size());
  tbb::parallel_for(std::size_t{0}, lists.size(),
                    [&](std::size_t l) { counted[l] = counts_of(*lists[l].second); });
  FieldCounts per_field(ids.size());
  for (std::size_t f = 0; f < ids.size(); ++f) per_field[f].first = ids[f];
  for (std::size_t l = 0; l < lists.size(); ++l) {
    TermCounts& into = per_field[lists[l].first].second;
    // The first list of a field is moved in and later ones are added by merging. If the lists so
    // far had no terms, replacing them loses nothing.
    into = into.empty() ? std::move(counted[l]) : merge_counts(into, counted[l]);
  }
  return typo_terms_of_counts(per_field, searchable, doc_count);
}

text::SymSpellIndex build_typo_index(std::vector<std::string> terms,
                                     std::vector<std::uint64_t> frequencies,
                                     const text::SymSpellIndex* base) {
  if (base != nullptr && !base->terms.empty()) {
    return text::SymSpellIndex::extend(*base, std::move(terms), std::move(frequencies));
  }
  // Rounds up: 5000 terms make 3 chunks, the last with 904 terms. No terms make no chunks, and the
  // loop below does not run.
  const std::size_t chunks = (terms.size() + kDeleteChunkTerms - 1) / kDeleteChunkTerms;
  std::vector<std::vector<text::DeletePair>> pairs(chunks);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    const std::size_t first = c * kDeleteChunkTerms;
    const std::size_t len = std::min(kDeleteChunkTerms, terms.size() - first);
    // About 29 pairs per term: the prefix and its one- and two-character deletes.
    pairs[c].reserve(len * 30);
    // The subspan counts from zero, so the chunk's starting position in the whole vocabulary is
    // passed along. The tasks read terms in place, which is why it is moved away only after the
    // loop has finished.
    text::generate_term_deletes(std::span<const std::string>(terms).subspan(first, len),
                                static_cast<std::uint32_t>(first), pairs[c]);
  });
  return text::SymSpellIndex::from_vocabulary(std::move(terms), std::move(frequencies), pairs);
}

TypoVocabulary build_typo_vocabulary(const index::InvertedMap& inverted,
                                     const FieldRefs& searchable, std::uint32_t doc_count) {
  TypoTerms t = typo_terms(inverted, searchable, doc_count);
  TypoVocabulary out;
  out.symspell = build_typo_index(std::move(t.terms), std::move(t.frequencies), nullptr);
  out.term_frequencies.reserve(t.term_frequencies.size());
  // Only the terms and frequencies were moved out of t, so this list is still whole. Merging left
  // each term in it once, so no emplace meets a key already present.
  for (const auto& [term, weight] : t.term_frequencies) out.term_frequencies.emplace(term, weight);
  return out;
}

}  // namespace halvex::builder
