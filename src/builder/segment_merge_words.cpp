// Segment merge, word forms and ids: the sources' words with their terms settled without a new
// analysis where the sources allow it, and the id map of the kept documents.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "builder/build_segment.hpp"
#include "builder/prefix_build.hpp"
#include "builder/segment_merge_parts.hpp"

namespace halvex::builder::merge_parts {
namespace {

// Documents analysed again, at most, to tell whether a word of a left-out document still
// occurs; past that the merge declines.
constexpr std::size_t kWordCheckDocs = 4096;

void read_segment_words(const index::IndexSegment& seg, SegmentWords& out) {
  std::vector<std::size_t> ends;
  common::FstStream stream = seg.prefix_fst.stream();
  while (stream.next()) {
    out.bytes.insert(out.bytes.end(), stream.key().begin(), stream.key().end());
    ends.push_back(out.bytes.size());
  }
  out.words.reserve(ends.size());
  const index::PrefixMap& pm = seg.prefix_map;
  std::size_t m = 0;
  std::size_t begin = 0;
  for (const std::size_t end : ends) {
    const std::string_view word(out.bytes.data() + begin, end - begin);
    begin = end;
    while (m < pm.words.size() && std::string_view(pm.words[m]) < word) ++m;
    const bool mapped = m < pm.words.size() && pm.words[m] == word && m < pm.terms.size();
    out.words.emplace_back(word, mapped ? std::string_view(pm.terms[m]) : word);
  }
}

// The (lower-cased word, term) pairs of the searchable values of one stored document.
void document_words(const index::IndexSegment& seg, std::uint32_t doc, const schema::Schema& schema,
                    const FieldRefs& searchable,
                    const std::function<bool(const text::AnalyzedTerm&)>& each) {
  const auto stored = seg.docs.get_document(doc);
  if (!stored) return;
  for (const schema::FieldDef& f : searchable) {
    const schema::FieldValue* value = stored->value_of(f.field_id);
    if (value == nullptr) continue;
    auto one = [&](const std::string& text) {
      for (const text::AnalyzedTerm& t : analyze_field_text(text, schema, f, stored->language)) {
        if (!each(t)) return false;
      }
      return true;
    };
    if (value->kind() == schema::FieldValue::Kind::String) {
      if (!one(std::get<std::string>(value->v))) return;
    } else if (value->kind() == schema::FieldValue::Kind::StringArray) {
      for (const auto& e : std::get<schema::OptStringList>(value->v)) {
        if (e && !one(*e)) return;
      }
    }
  }
}

// True when a word's term depends on the word alone: one stemming setting for every searchable
// field and, when stemming is on, one language for every document.
bool terms_depend_on_word_alone(const std::vector<Placed>& ps, const FieldRefs& searchable) {
  if (searchable.empty()) return true;
  const schema::FieldDef& first = searchable.front();
  bool stems = false;
  for (const schema::FieldDef& f : searchable) {
    if (f.stem != first.stem || f.stem_dictionary != first.stem_dictionary) return false;
    stems |= f.stem;
  }
  if (!stems) return true;
  std::optional<std::uint8_t> lang;
  for (const Placed& p : ps) {
    for (const std::uint8_t l : p.seg->docs.languages) {
      if (lang && *lang != l) return false;
      lang = l;
    }
  }
  return true;
}

}  // namespace

// The merged word forms, ascending: every source's words, the earlier source's term first.
// Words of left-out documents stay only when a kept document still holds them. Nullopt when
// that cannot be told without analysing too many documents. Views into `sources`.
std::optional<SortedWordForms> merge_word_forms(const std::vector<Placed>& ps,
                                                const schema::Schema& schema,
                                                const FieldRefs& searchable,
                                                std::vector<SegmentWords>& sources) {
  sources.resize(ps.size());
  tbb::parallel_for(std::size_t{0}, ps.size(),
                    [&](std::size_t s) { read_segment_words(*ps[s].seg, sources[s]); });
  SortedWordForms out;
  {
    std::size_t total = 0;
    for (const auto& w : sources) total += w.words.size();
    out.reserve(total);
    std::vector<std::size_t> pos(ps.size(), 0);
    while (true) {
      std::optional<std::pair<std::string_view, std::string_view>> least;
      for (std::size_t s = 0; s < ps.size(); ++s) {
        if (pos[s] >= sources[s].words.size()) continue;
        const auto& w = sources[s].words[pos[s]];
        if (!least || w.first < least->first) least = w;
      }
      if (!least) break;
      out.push_back(*least);
      for (std::size_t s = 0; s < ps.size(); ++s) {
        if (pos[s] < sources[s].words.size() && sources[s].words[pos[s]].first == least->first) {
          ++pos[s];
        }
      }
    }
  }
  bool any_dropped = false;
  for (const Placed& p : ps) any_dropped |= !p.dropped.isEmpty();
  if (!any_dropped) return out;
  if (!terms_depend_on_word_alone(ps, searchable)) return std::nullopt;

  // The words of the left-out documents.
  StringMap<std::string> gone;
  for (const Placed& p : ps) {
    for (const std::uint32_t d : p.dropped) {
      document_words(*p.seg, d, schema, searchable, [&](const text::AnalyzedTerm& t) {
        gone.try_emplace(t.lowercased, t.term);
        return true;
      });
    }
  }
  // Words per term, for the terms of those words, in each source that lost documents.
  absl::flat_hash_set<std::string_view> gone_terms;
  for (const auto& [word, term] : gone) gone_terms.insert(term);
  std::vector<absl::flat_hash_map<std::string_view, std::uint32_t>> forms(ps.size());
  for (std::size_t s = 0; s < ps.size(); ++s) {
    if (ps[s].dropped.isEmpty()) continue;
    for (const auto& [word, term] : sources[s].words) {
      if (gone_terms.contains(term)) ++forms[s][term];
    }
  }
  std::size_t budget = kWordCheckDocs;
  // 1: a kept document of source s holds the word; 0: none does; -1: undecided within the
  // budget. Only called for a source that lost documents and lists the word.
  auto still_in = [&](std::size_t s, std::string_view word, std::string_view term) -> int {
    const Placed& p = ps[s];
    const bool only_form = forms[s][term] == 1;
    for (const schema::FieldDef& f : searchable) {
      auto it = p.seg->inverted.find(f.field_id);
      if (it == p.seg->inverted.end()) continue;
      const auto ord = it->second.find(term);
      if (!ord) continue;
      const index::PostingRef ref = it->second.posting(*ord);
      // Where the word is its term's only form, any kept holder of the term holds the word.
      if (only_form) {
        if (const auto* b = ref.bitmap()) {
          if (ref.cardinality() > b->docs.and_cardinality(p.dropped)) return 1;
        } else {
          for (const std::uint32_t d : ref.short_docs()) {
            if (p.keeps(d)) return 1;
          }
        }
        continue;
      }
      int found = 0;
      auto check = [&](std::uint32_t d) {
        if (!p.keeps(d)) return true;
        if (budget == 0) {
          found = -1;
          return false;
        }
        --budget;
        document_words(*p.seg, d, schema, searchable, [&](const text::AnalyzedTerm& t) {
          if (t.lowercased == word) found = 1;
          return found == 0;
        });
        return found == 0;
      };
      if (const auto* b = ref.bitmap()) {
        for (const std::uint32_t d : b->docs) {
          if (!check(d)) break;
        }
      } else {
        for (const std::uint32_t d : ref.short_docs()) {
          if (!check(d)) break;
        }
      }
      if (found != 0) return found;
    }
    return 0;
  };
  absl::flat_hash_set<std::string_view> absent;
  for (const auto& [word, term] : gone) {
    // Sources that lost nothing and list the word settle it at once.
    bool present = false;
    for (std::size_t s = 0; s < ps.size() && !present; ++s) {
      present = ps[s].dropped.isEmpty() && sources[s].term_of(word).has_value();
    }
    for (std::size_t s = 0; s < ps.size() && !present; ++s) {
      if (ps[s].dropped.isEmpty() || !sources[s].term_of(word)) continue;
      const int r = still_in(s, word, term);
      if (r < 0) return std::nullopt;
      present = r == 1;
    }
    if (!present) absent.insert(word);
  }
  if (!absent.empty()) {
    std::erase_if(out, [&](const auto& w) { return absent.contains(w.first); });
  }
  return out;
}

// The id map of the kept documents under their new numbers: the sources' sorted ids merged,
// equal ids by source. A source's run before the next source's head is found by a galloping
// search and copied without comparing each id (1M stored and 10 000 new ids: a few thousand
// runs).
index::IdMap merge_id_maps(const std::vector<Placed>& ps, std::uint32_t n) {
  index::IdMap out;
  std::size_t bytes = 0;
  for (const Placed& p : ps) bytes += p.seg->id_map.ids.byte_size();
  out.ids.reserve(n, bytes);
  out.doc_numbers.reserve(n);
  const std::size_t k = ps.size();
  std::vector<std::size_t> pos(k, 0);
  auto size = [&](std::size_t s) {
    const index::IdMap& m = ps[s].seg->id_map;
    return std::min(m.ids.size(), m.doc_numbers.size());
  };
  auto id = [&](std::size_t s, std::size_t i) { return ps[s].seg->id_map.ids[i]; };
  // Entry i of source s comes before entry j of source t != s: by id, then by source.
  auto before = [&](std::size_t s, std::size_t i, std::size_t t, std::size_t j) {
    const int c = id(s, i).compare(id(t, j));
    return c < 0 || (c == 0 && s < t);
  };
  while (true) {
    // The source whose head comes first, and the one whose head comes next.
    std::size_t best = k;
    std::size_t next = k;
    for (std::size_t s = 0; s < k; ++s) {
      if (pos[s] >= size(s)) continue;
      if (best == k || before(s, pos[s], best, pos[best])) {
        next = best;
        best = s;
      } else if (next == k || before(s, pos[s], next, pos[next])) {
        next = s;
      }
    }
    if (best == k) break;
    const std::size_t start = pos[best];
    std::size_t end = size(best);
    if (next != k) {
      // The first entry of `best` after start that does not come before next's head: probes
      // at start+1, +2, +4, ..., then a binary search between the last two.
      auto first = [&](std::size_t i) { return before(best, i, next, pos[next]); };
      std::size_t lo = start + 1;
      std::size_t hi = start + 1;
      std::size_t reach = 1;
      while (hi < end && first(hi)) {
        lo = hi + 1;
        hi = start + 1 + reach;
        reach = 2 * reach + 1;
      }
      hi = std::min(hi, end);
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (first(mid)) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      end = lo;
    }
    const Placed& p = ps[best];
    const index::IdMap& m = p.seg->id_map;
    for (std::size_t i = start; i < end; ++i) {
      const std::uint32_t d = m.doc_numbers[i];
      if (!p.keeps(d)) continue;
      out.ids.push_back(m.ids[i]);
      out.doc_numbers.push_back(p.to_new(d));
    }
    pos[best] = end;
  }
  return out;
}

}  // namespace halvex::builder::merge_parts
