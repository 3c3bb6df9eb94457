// Term expansion and token dropping.
#include "search/term_expansion.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <limits>

#include "index/index_segment.hpp"
#include "search/bitmap_union.hpp"
#include "stemming/snowball_stemmer.hpp"

namespace halvex::search {

namespace {

// Infix matching of one query term stops after this many dictionary matches.
constexpr std::size_t kInfixMatchLimit = 100;

// Appends to the caller's list the terms it does not yet hold. The list is kept by reference, so
// it must outlive this object, and terms added to it by other means would go unnoticed by `seen_`.
class ExpandedTerms {
 public:
  explicit ExpandedTerms(std::vector<std::string>& list) : list_(list) {
    for (const std::string& t : list_) seen_.insert(t);
  }
  void append(std::string_view term) {
    if (seen_.insert(std::string(term)).second) list_.emplace_back(term);
  }

 private:
  std::vector<std::string>& list_;
  absl::flat_hash_set<std::string> seen_;
};

// The union of a query term's postings, gathered first and built in one pass (a union of
// many bitmaps at once skips the counts a union of two keeps up to date).
class PostingUnion {
 public:
  // Keeps pointers and spans into the index, not copies, so the postings must stay alive and
  // unchanged until build() has run.
  void add(const index::PostingRef& posting) {
    if (const index::TermPostings* b = posting.bitmap()) {
      if (b->docs.isEmpty()) return;
      // The same term can arrive by several steps, such as exact match and prefix completion;
      // comparing addresses keeps its bitmap from being merged twice. Repeated short lists do no
      // harm, as adding a document again changes nothing.
      if (std::find(bitmaps_.begin(), bitmaps_.end(), &b->docs) == bitmaps_.end()) {
        bitmaps_.push_back(&b->docs);
      }
    } else if (!posting.short_docs().empty()) {
      shorts_.push_back(posting.short_docs());
    }
  }
  bool empty() const { return bitmaps_.empty() && shorts_.empty(); }

  Roaring build() const {
    Roaring out;
    if (!bitmaps_.empty()) out = union_of_bitmaps(bitmaps_);
    for (const std::span<const std::uint32_t> docs : shorts_) {
      out.addMany(docs.size(), docs.data());
    }
    return out;
  }

 private:
  std::vector<const Roaring*> bitmaps_;
  std::vector<std::span<const std::uint32_t>> shorts_;
};

void add_documents(std::string_view term, std::span<const QueryField> fields, PostingUnion& set) {
  for (const QueryField& f : fields) {
    // The ordinal belongs to one field's index, so the term is looked up anew in each field.
    if (const auto ord = f.index->find(term)) set.add(f.index->posting(*ord));
  }
}

Roaring documents_of(std::string_view term, std::span<const QueryField> fields) {
  PostingUnion set;
  add_documents(term, fields, set);
  return set.build();
}

bool typo_class_allows(std::string_view t, const ExpansionSettings& s) {
  const auto digits = static_cast<std::size_t>(
      std::count_if(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }));
  // "2024" counts as numerical, "mp3" as alpha-numerical, and "phone" is always allowed. An empty
  // term has 0 digits of 0 characters and so falls under the numerical setting.
  if (digits == t.size()) return s.typos_for_numerical;
  if (digits > 0) return s.typos_for_alpha_numerical;
  return true;
}

// At most max_candidates completions of `surface`, largest transducer value first; equal
// values keep key order.
std::shared_ptr<const std::vector<common::FstEntry>> prefix_completions(
    const common::Fst& fst, std::string_view surface, std::uint64_t max_candidates) {
  // Clamped before the cast, so that a huge request value is not cut to its low bits where size_t
  // is narrower than 64 bits.
  const auto n = static_cast<std::size_t>(
      std::min<std::uint64_t>(max_candidates, std::numeric_limits<std::size_t>::max()));
  return fst.shared_top_values(surface, n);
}

void infix_matches(std::string_view t, std::span<const QueryField> fields,
                   const ExpansionSettings& s, PostingUnion& set, ExpandedTerms& expanded) {
  std::size_t matches = 0;
  const bool set_was_empty = set.empty();
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const std::size_t at = fields[k].position;
    // A single mode applies to every field; otherwise each field takes the mode at its own
    // position. With two modes given, a field at position 2 is off.
    const InfixMode mode = s.infix.size() == 1   ? s.infix[0]
                           : at < s.infix.size() ? s.infix[at]
                                                 : InfixMode::Off;
    if (mode == InfixMode::Off) continue;
    // A Fallback field is scanned only while neither the earlier steps nor the fields before it
    // have found a document.
    if (mode == InfixMode::Fallback && !(set_was_empty && set.empty())) continue;
    if (s.deadline && std::chrono::steady_clock::now() > *s.deadline) return;
    const index::FrozenFieldIndex& idx = *fields[k].index;
    for (std::size_t ord = 0; ord < idx.terms.size(); ++ord) {
      const std::string& d = idx.terms[ord];
      // An infix match needs a longer dictionary term; the equal one was already looked up as the
      // exact match.
      if (d.size() <= t.size()) continue;
      const std::size_t p = d.find(t);
      if (p == std::string::npos) continue;
      if (s.max_extra_prefix && p > *s.max_extra_prefix) continue;
      // Only the first occurrence is measured. For "an" in "banana", p is 1, so the extra prefix
      // is 1 and the extra suffix 6 - 2 - 1 = 3.
      if (s.max_extra_suffix && d.size() - t.size() - p > *s.max_extra_suffix) continue;
      // Takes the term's documents from all fields given, not only from the one whose dictionary
      // is being scanned.
      add_documents(d, fields, set);
      expanded.append(d);
      // The count runs across fields, and a term found in two dictionaries counts twice. Reaching
      // the limit ends the scan of the remaining fields too.
      if (++matches >= kInfixMatchLimit) return;
    }
  }
}

}  // namespace

ExpansionSettings ExpansionSettings::from_request(const SearchRequest& r,
                                                  schema::Language language) {
  ExpansionSettings s;
  // Absent means 2, and a larger request is cut to 2.
  s.num_typos = std::min<std::uint64_t>(r.num_typos.value_or(2), 2);
  // The stricter of the two limits wins: the defaults give max(4, 3) = 4, so a term of 3 bytes is
  // not corrected.
  s.typo_length_threshold =
      std::max(r.min_len_1typo.value_or(4), r.typo_tokens_threshold.value_or(3));
  s.min_len_2typo = r.min_len_2typo.value_or(7);
  s.synonym_num_typos = std::min<std::uint64_t>(r.synonym_num_typos.value_or(0), 2);
  s.prefix = r.prefix.value_or(true);
  s.max_candidates = r.max_candidates.value_or(5);
  s.infix = parse_infix_modes(r.infix);
  s.max_extra_prefix = r.max_extra_prefix;
  s.max_extra_suffix = r.max_extra_suffix;
  // Only the exact value "off" disables splitting and joining; an absent or different value leaves
  // them on.
  s.split_join = !(r.split_join_tokens && *r.split_join_tokens == "off");
  s.typos_for_numerical = r.enable_typos_for_numerical_tokens.value_or(true);
  s.typos_for_alpha_numerical = r.enable_typos_for_alpha_numerical_tokens.value_or(true);
  s.prioritize_exact_match = r.prioritize_exact_match.value_or(true);
  s.drop_tokens_threshold = r.drop_tokens_threshold.value_or(1);
  s.drop_tokens_mode = r.drop_tokens_mode.value_or("right_to_left");
  s.language = language;
  s.deadline = r.query_deadline;
  return s;
}

// Builds one document set per query term, in query order, together with the list of all terms
// searched. `term_sets` can be shorter than `terms`: a join puts two terms into one set, and a
// passed deadline ends the loop early. Its indexes therefore need not match those of `terms`.
TermMatches match_query_terms(std::span<const QueryTerm> terms, std::span<const QueryField> fields,
                              const index::IndexSegment& segment, const ExpansionSettings& s,
                              const SynonymExpansion& synonyms) {
  TermMatches out;
  for (const QueryTerm& t : terms) out.expanded_terms.push_back(t.term);
  // Created after the query terms are in the list, so that they stay at its front and later steps
  // do not add them again.
  ExpandedTerms expanded(out.expanded_terms);
  const bool synonyms_on = synonyms.enabled();
  // The synonyms of each query term, found once.
  std::vector<std::vector<std::string>> term_synonyms(synonyms_on ? terms.size() : 0);
  if (synonyms_on) {
    for (std::size_t i = 0; i < terms.size(); ++i) {
      std::vector<std::string>& syns = term_synonyms[i];
      syns = synonyms.expand(terms[i].surface, terms[i].term);
      // A term given in several forms takes the synonyms of each.
      for (const std::string& more : terms[i].more_surfaces) {
        for (std::string& syn : synonyms.expand(more, terms[i].term)) {
          if (std::ranges::find(syns, syn) == syns.end()) syns.push_back(std::move(syn));
        }
      }
      for (const std::string& syn : syns) expanded.append(syn);
    }
  }

  for (std::size_t i = 0; i < terms.size(); ++i) {
    // Past the query deadline the caller fails the search: nothing more is looked up.
    if (s.deadline && std::chrono::steady_clock::now() > *s.deadline) break;
    const std::string& t = terms[i].term;
    PostingUnion set;
    // 1. Exact.
    add_documents(t, fields, set);
    // 2, 3. Synonyms, and typo corrections of a term that has none.
    if (synonyms_on) {
      const std::vector<std::string>& syns = term_synonyms[i];
      for (const std::string& syn : syns) add_documents(syn, fields, set);
      // Synonyms by way of a corrected spelling are tried only when the term has none of its own.
      if (syns.empty() && s.synonym_num_typos > 0) {
        for (const text::TypoSuggestion& g : segment.symspell.lookup(t, s.synonym_num_typos)) {
          add_documents(g.term, fields, set);
          expanded.append(g.term);
          // A correction has no separate written form, so it serves as both the word and the index
          // term.
          for (const std::string& syn : synonyms.expand(g.term, g.term)) {
            add_documents(syn, fields, set);
            expanded.append(syn);
          }
        }
      }
    }
    // 4. Prefix completions of the last word, for the term it gave.
    if (terms[i].prefix_surface && s.prefix) {
      const auto completions =
          prefix_completions(segment.prefix_fst, *terms[i].prefix_surface, s.max_candidates);
      for (const common::FstEntry& c : *completions) {
        // A completed key is mapped to the index term it stands for; a key without an entry is
        // searched as it is.
        const std::string_view term = segment.prefix_map.term_of(c.key).value_or(c.key);
        add_documents(term, fields, set);
        expanded.append(term);
      }
    }
    // 5. Typo correction.
    if (s.num_typos > 0 && typo_class_allows(t, s) && (set.empty() || !s.prioritize_exact_match) &&
        t.size() >= s.typo_length_threshold) {
      // Lengths are in bytes. With the defaults a term of 6 bytes gets distance 1 and one of 7
      // bytes distance 2; if the request allows 1 typo, both get 1.
      const std::uint64_t distance = t.size() < s.min_len_2typo ? 1 : s.num_typos;
      for (const text::TypoSuggestion& g : segment.symspell.lookup(t, distance)) {
        add_documents(g.term, fields, set);
        expanded.append(g.term);
      }
    }
    // 6. Infix.
    if (std::any_of(s.infix.begin(), s.infix.end(),
                    [](InfixMode m) { return m != InfixMode::Off; })) {
      infix_matches(t, fields, s, set, expanded);
    }
    // 7. Join with the next term, else split in two.
    std::optional<Roaring> split;
    if (set.empty() && s.split_join) {
      if (i + 1 < terms.size()) {
        // Both parts are already index terms, so the joined text is stemmed again to take the form
        // the index would hold.
        std::string j = stemming::stem_word(t + terms[i + 1].term, s.language);
        Roaring joined = documents_of(j, fields);
        if (!joined.isEmpty()) {
          expanded.append(j);
          out.term_sets.push_back(std::move(joined));
          // Together with the loop's own step this skips the next term, whose separate set would
          // otherwise still narrow the result.
          ++i;  // the next term is consumed
          continue;
        }
      }
      if (t.size() >= 2) {
        for (std::size_t p = 1; p < t.size(); ++p) {
          // A cut before a continuation byte would split a UTF-8 character in two.
          if ((static_cast<unsigned char>(t[p]) & 0xC0) == 0x80) continue;
          const std::string left =
              stemming::stem_word(std::string_view(t).substr(0, p), s.language);
          const std::string right = stemming::stem_word(std::string_view(t).substr(p), s.language);
          // Both halves must occur in the same document, though not in the same field. Cuts are
          // tried from the left and the first with a hit wins: "icecream" is tried as "i" and
          // "cecream" before it gets to "ice" and "cream".
          Roaring both = documents_of(left, fields) & documents_of(right, fields);
          if (!both.isEmpty()) {
            expanded.append(left);
            expanded.append(right);
            split = std::move(both);
            break;
          }
        }
      }
    }
    // A term that found nothing still adds its empty set, which empties the intersection of all
    // terms until that term is dropped.
    out.term_sets.push_back(split ? std::move(*split) : set.build());
  }
  return out;
}

// Intersects the sets of all terms and, when too few documents remain, tries ever shorter runs of
// neighbouring terms. The first run to reach the threshold is returned; failing that, the largest
// result found.
Roaring drop_tokens(std::span<const Roaring> sets, const ExpansionSettings& s) {
  const std::size_t n = sets.size();
  if (n == 0) return Roaring();
  if (n == 1) return sets[0];
  const auto intersect = [&](std::size_t first, std::size_t last) {  // [first, last]
    Roaring w = sets[first];
    for (std::size_t i = first + 1; i <= last; ++i) w &= sets[i];
    return w;
  };
  Roaring full = intersect(0, n - 1);
  // A threshold of 0 turns dropping off, even when the full intersection is empty.
  if (s.drop_tokens_threshold == 0 || full.cardinality() >= s.drop_tokens_threshold) return full;

  const DropTokensMode mode = split_drop_tokens_mode(s.drop_tokens_mode);
  // At most n - 1 terms are dropped, so a window keeps at least one term and n - k - 1 cannot wrap
  // below zero.
  const std::uint64_t max_k = std::min<std::uint64_t>(mode.limit.value_or(n - 1), n - 1);
  std::optional<Roaring> best;
  for (std::uint64_t k = 1; k <= max_k; ++k) {
    std::vector<std::pair<std::size_t, std::size_t>> windows;
    if (mode.name == "both_sides") {
      // With 4 terms and k = 1 the windows are 0 to 2, then 1 to 3; the one that drops from the
      // right is tried first.
      windows = {{0, n - k - 1}, {k, n - 1}};
    } else if (mode.name == "left_to_right") {
      windows = {{k, n - 1}};
    } else {
      windows = {{0, n - k - 1}};
    }
    for (const auto& [first, last] : windows) {
      Roaring w = intersect(first, last);
      if (w.cardinality() >= s.drop_tokens_threshold) return w;
      // Only a strictly larger result replaces the best, so on a tie the window that drops fewer
      // terms stays.
      if (!best || w.cardinality() > best->cardinality()) best = std::move(w);
    }
  }
  if (best && best->cardinality() > full.cardinality()) return std::move(*best);
  return full;
}

// Lists the windows that drop_tokens would try, in the same order, with the full one at index 0.
// Three terms from left to right, without a limit, give (0, 2), (1, 2), (2, 2). Both functions
// must keep the same order, or choose_drop_window would settle on a different window than
// drop_tokens does.
std::vector<TermWindow> drop_token_windows(std::size_t n, const ExpansionSettings& s) {
  std::vector<TermWindow> out;
  if (n == 0) return out;
  out.emplace_back(0, n - 1);
  const DropTokensMode mode = split_drop_tokens_mode(s.drop_tokens_mode);
  const std::uint64_t max_k = std::min<std::uint64_t>(mode.limit.value_or(n - 1), n - 1);
  for (std::uint64_t k = 1; k <= max_k; ++k) {
    if (mode.name == "both_sides") {
      out.emplace_back(0, n - k - 1);
      out.emplace_back(k, n - 1);
    } else if (mode.name == "left_to_right") {
      out.emplace_back(k, n - 1);
    } else {
      out.emplace_back(0, n - k - 1);
    }
  }
  return out;
}

Roaring window_documents(std::span<const Roaring> sets, TermWindow window) {
  // Both ends of a window are inclusive, so the last one must be below the number of sets; a
  // window that does not fit gives no documents.
  if (sets.empty() || window.first > window.second || window.second >= sets.size()) {
    return Roaring();
  }
  Roaring w = sets[window.first];
  for (std::size_t i = window.first + 1; i <= window.second; ++i) w &= sets[i];
  return w;
}

// Makes the choice of drop_tokens from counts alone, where counts[i] belongs to window i of
// drop_token_windows. With a threshold of 10, {2, 5, 5, 12} gives 3, {2, 5, 5} gives 1 and {2, 1}
// gives 0. Empty counts also give 0, which is then no valid index.
std::size_t choose_drop_window(std::span<const std::uint64_t> counts, const ExpansionSettings& s) {
  if (counts.empty() || s.drop_tokens_threshold == 0 || counts[0] >= s.drop_tokens_threshold) {
    return 0;
  }
  std::optional<std::size_t> best;
  for (std::size_t i = 1; i < counts.size(); ++i) {
    if (counts[i] >= s.drop_tokens_threshold) return i;
    if (!best || counts[i] > counts[*best]) best = i;
  }
  return best && counts[*best] > counts[0] ? *best : 0;
}

}  // namespace halvex::search
