// apply_curation_rules: candidates, matching, effects and the fold into the request.
#include "search/curation_rules.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <string>

#include "common/clock.hpp"
#include "schema/schema_def.hpp"
#include "search/curation_registry.hpp"
#include "search/pinned_hits.hpp"
#include "search/sort_parser_text.hpp"
#include "text/case_mapping.hpp"

namespace halvex::search {
namespace {

// What the matching items add up to.
struct Accumulated {
  // Each id is held once; the first item that pins it decides the position.
  std::vector<PinnedHit> pins;
  std::vector<std::string> hidden;
  std::vector<std::string> filters;  // the items' filter_by texts, in order
  // Here, as with replace_query and metadata, the first applied item that has a value wins.
  std::optional<std::string> sort_by;
  std::optional<std::string> replace_query;
  // Lowered words of the matching rules, compared later with the words of the query as typed.
  std::vector<std::string> removal_tokens;
  bool curated_only = false;
  std::optional<boost::json::value> metadata;
};

// Both ends belong to the window: an item from 100 to 200 applies at 100 and at 200. An absent end
// leaves that side open.
bool in_window(const CurationItem& item, std::int64_t now) {
  if (item.effective_from_ts && now < *item.effective_from_ts) return false;
  if (item.effective_to_ts && now > *item.effective_to_ts) return false;
  return true;
}

// One shared tag is enough. A rule without tags applies to every search, while a rule with tags
// needs the request to bring one of them.
bool tags_allow(const CurationRule& rule, std::span<const std::string> tags) {
  if (!rule.tags || rule.tags->empty()) return true;
  for (const std::string& t : *rule.tags) {
    if (std::ranges::find(tags, t) != tags.end()) return true;
  }
  return false;
}

// Tries each start where the run still fits. For the query words red, running, shoes the run
// "running shoes" matches at i = 1, but "red shoes" does not, since the words must be adjacent.
bool contains_run(std::span<const std::string_view> query, std::span<const std::string> run) {
  if (run.size() > query.size()) return false;
  for (std::size_t i = 0; i + run.size() <= query.size(); ++i) {
    if (std::equal(run.begin(), run.end(), query.begin() + static_cast<std::ptrdiff_t>(i))) {
      return true;
    }
  }
  return false;
}

// Folds the letters A to Z and compares other bytes as they are, so a letter outside ASCII has to
// match in its exact form.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "({}) && ({})".
std::string and_text(std::string_view a, std::string_view b) {
  std::string out;
  // The parentheses and the operator add eight characters, which the 10 covers in one allocation.
  // Each side is wrapped so that it stays one unit whatever operators it contains.
  out.reserve(a.size() + b.size() + 10);
  out += '(';
  out += a;
  out += ") && (";
  out += b;
  out += ')';
  return out;
}

// One set's candidates in entry order: its exact rules for the query merged with its others.
struct SetCursor {
  const CurationSetIndex* index = nullptr;
  std::span<const std::uint32_t> exact;
  std::span<const std::uint32_t> scanned;
  // Next unread place in `exact` and in `scanned`.
  std::size_t e = 0, s = 0;

  bool done() const { return e == exact.size() && s == scanned.size(); }
  // Not to be called once done() holds, as it would read past the end of `scanned`. Both lists
  // ascend and share no position, so exact {1, 4} with scanned {0, 2, 5} comes out as 0, 1, 2, 4,
  // 5.
  std::uint32_t peek() const {
    if (e == exact.size()) return scanned[s];
    if (s == scanned.size()) return exact[e];
    return std::min(exact[e], scanned[s]);
  }
  // Has to step the list that peek() just read from, so its comparisons must agree with the ones
  // there.
  void advance() {
    if (e == exact.size()) {
      ++s;
    } else if (s == scanned.size() || exact[e] < scanned[s]) {
      ++e;
    } else {
      ++s;
    }
  }
  const CurationSetIndex::Entry& entry() const { return index->entries()[peek()]; }
};

// Walks the candidates; false from `visit` stops.
template <class Visit>
void walk_candidates(std::vector<SetCursor>& cursors, Visit visit) {
  // The entries of a single set are already in id order, so no ids need comparing.
  if (cursors.size() == 1) {
    for (SetCursor& c = cursors.front(); !c.done(); c.advance()) {
      if (!visit(c.entry())) return;
    }
    return;
  }
  for (;;) {
    // The smallest id; on equal ids the set named first (cursors are in set-list order).
    SetCursor* best = nullptr;
    for (SetCursor& c : cursors) {
      if (c.done()) continue;
      if (best == nullptr || c.entry().item->id < best->entry().item->id) best = &c;
    }
    if (best == nullptr) return;
    const CurationSetIndex::Entry& e = best->entry();
    // Stepping first is fine: `e` refers to an element of the index, not to the cursor.
    best->advance();
    if (!visit(e)) return;
  }
}

// Called once for each item that applies, in walk order, and that order settles which item wins.
// Pins, hidden ids, filters and removal words add up; sort, replacement query and metadata keep
// the first value found.
void apply_effects(const CurationItem& item, std::span<const std::string> matched,
                   Accumulated& acc) {
  if (item.includes) {
    for (const CurationInclude& inc : *item.includes) {
      if (std::ranges::find(acc.pins, inc.id, &PinnedHit::id) == acc.pins.end()) {
        acc.pins.push_back({inc.id, inc.position});
      }
    }
  }
  if (item.excludes) {
    for (const CurationExclude& exc : *item.excludes) {
      if (std::ranges::find(acc.hidden, exc.id) == acc.hidden.end()) acc.hidden.push_back(exc.id);
    }
  }
  if (item.filter_by) acc.filters.push_back(*item.filter_by);
  if (item.sort_by && !acc.sort_by) acc.sort_by = item.sort_by;
  if (item.replace_query && !acc.replace_query) acc.replace_query = item.replace_query;
  // `matched` is empty for a "*" rule or a rule with a filter alone, so the flag has no effect on
  // those.
  if (item.remove_matched_tokens.value_or(false)) {
    acc.removal_tokens.insert(acc.removal_tokens.end(), matched.begin(), matched.end());
  }
  if (item.filter_curated_hits.value_or(false)) acc.curated_only = true;
  if (item.metadata && !acc.metadata) acc.metadata = item.metadata;
}

// Moves the results into the request and leaves acc.metadata alone, since the caller still returns
// it.
void fold(Accumulated& acc, SearchRequest& request) {
  // q: a replacement wins over token removal.
  if (acc.replace_query) {
    request.q = std::move(*acc.replace_query);
  } else if (!acc.removal_tokens.empty()) {
    std::string kept;
    for (std::string_view token : split_white_space_runs(request.q)) {
      const bool removed = std::ranges::any_of(
          acc.removal_tokens, [&](const std::string& r) { return ascii_iequal(token, r); });
      if (removed) continue;
      if (!kept.empty()) kept += ' ';
      kept += token;
    }
    // Kept words are joined by single spaces. Removing red and shoes from "Red Shoes sale" leaves
    // "sale"; from "Red Shoes" nothing is left and the query becomes "*".
    request.q = kept.empty() ? std::string("*") : std::move(kept);
  }

  // filter_by: the texts stay apart for parsing; filter_by shows them joined.
  if (!acc.filters.empty()) {
    // Three texts nest to the left, as ((f1) && (f2)) && (f3); a single one stays without
    // parentheses. Built before the texts are moved into `parts` below.
    std::string text = acc.filters.front();
    for (std::size_t i = 1; i < acc.filters.size(); ++i) text = and_text(text, acc.filters[i]);
    std::vector<std::string> parts;
    // Parts already in the request are taken over; otherwise its filter_by counts as one part. The
    // rules' texts follow, so they stand at the end of the list.
    if (!request.filter_by_parts.empty()) {
      parts = std::move(request.filter_by_parts);
    } else if (request.filter_by) {
      parts.push_back(*request.filter_by);
    }
    // Records how many of the trailing parts came from rules.
    request.rule_filters += acc.filters.size();
    for (std::string& f : acc.filters) parts.push_back(std::move(f));
    request.filter_by = request.filter_by ? and_text(*request.filter_by, text) : std::move(text);
    request.filter_by_parts = std::move(parts);
  }

  // Replaces the sort given in the request instead of adding to it.
  if (acc.sort_by) request.sort_by = std::move(acc.sort_by);

  if (!acc.pins.empty()) {
    std::string text;
    for (const PinnedHit& p : acc.pins) {
      if (!text.empty()) text += ',';
      text += p.id;
      text += ':';
      text += std::to_string(p.position);
    }
    std::vector<PinnedHit> list = std::move(acc.pins);
    // Rule pins stand ahead of the request's own, in the list as in the text. The call takes the
    // request, so it has to run before pinned_hits and pinned_list are overwritten below.
    for (PinnedHit& p : request_pins(request)) list.push_back(std::move(p));
    if (request.pinned_hits) {
      text += ',';
      text += *request.pinned_hits;
    }
    request.pinned_hits = std::move(text);
    request.pinned_list = std::move(list);
  }

  if (!acc.hidden.empty()) {
    std::string text;
    for (const std::string& id : acc.hidden) {
      if (!text.empty()) text += ',';
      text += id;
    }
    std::vector<std::string> list = std::move(acc.hidden);
    // Copies the ids into strings of their own before hidden_hits, which the views may refer to,
    // is replaced.
    for (std::string_view id : request_hidden_ids(request)) list.emplace_back(id);
    if (request.hidden_hits) {
      text += ',';
      text += *request.hidden_hits;
    }
    request.hidden_hits = std::move(text);
    request.hidden_list = std::move(list);
  }

  // Can switch the option on but leaves a request's own true in place when no item asks for it.
  if (acc.curated_only) request.filter_curated_hits = true;
}

}  // namespace

// enable_curations decides whenever it is given, so false with enable_overrides true gives false.
// With neither given, curation is on.
bool curation_enabled(std::optional<bool> enable_curations, std::optional<bool> enable_overrides) {
  if (enable_curations) return *enable_curations;
  if (enable_overrides) return *enable_overrides;
  return true;
}

std::vector<std::string> split_nonempty_comma_list(std::string_view text) {
  std::vector<std::string> out;
  // Views into `text`, not into the strings of `out`, which may move when the vector grows.
  absl::flat_hash_set<std::string_view> seen;
  std::size_t start = 0;
  // Ends once `start` is one past the size, which is what the last piece sets. " a, ,b,a" gives a
  // and b.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = detail::trim_white_space(text.substr(start, comma - start));
    // A tag given twice counts once: every rule's tags are looked up in the list.
    if (!piece.empty() && seen.insert(piece).second) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// Gathers the effects of the matching items first and changes the request in one go at the end, so
// matching sees the request as it came in. The result is the metadata of the first applied item
// that has some.
std::optional<boost::json::value> apply_curation_rules(const CurationRegistry& registry,
                                                       const schema::Schema& schema,
                                                       SearchRequest& request, bool enabled,
                                                       std::span<const std::string> tags) {
  if (!enabled || !schema.curation_sets) return std::nullopt;
  // A clock before the epoch counts as 0.
  const std::int64_t now = std::max<std::int64_t>(common::unix_seconds(), 0);

  // Each named set as it stands now: a change published later is not seen by this search.
  const std::vector<CurationSetPtr> sets = registry.find_all(*schema.curation_sets);
  // Lowered by the same function as the rule texts in CurationSetIndex, which the hash lookup
  // relies on. query_tokens are views into this string, so it has to live through the walk.
  const std::string lowered = text::to_lowercase(request.q);
  const std::vector<std::string_view> query_tokens = split_white_space_runs(lowered);

  std::vector<SetCursor> cursors;
  cursors.reserve(sets.size());
  for (const CurationSetPtr& set : sets) {
    if (!set) continue;
    // Holds a bare pointer and spans into the index; `sets` owns the index until the function
    // returns.
    SetCursor c{set.get(), set->exact(lowered), set->scanned()};
    if (!c.done()) cursors.push_back(c);
  }
  if (cursors.empty()) return std::nullopt;

  Accumulated acc;
  // A reference to the request's filter, which stays unchanged until fold. Filters added by
  // earlier items therefore do not count when a rule's filter is compared.
  const std::optional<std::string>& request_filter = request.filter_by;
  walk_candidates(cursors, [&](const CurationSetIndex::Entry& e) -> bool {
    const CurationItem& item = *e.item;
    if (!in_window(item, now) || !tags_allow(item.rule, tags)) return true;
    std::span<const std::string> matched;
    switch (e.kind) {
      case CurationSetIndex::Kind::Exact:  // found by the lowered query's hash
        matched = e.tokens;
        break;
      case CurationSetIndex::Kind::Contains:
        if (!contains_run(query_tokens, e.tokens)) return true;
        matched = e.tokens;
        break;
      case CurationSetIndex::Kind::Any:
      case CurationSetIndex::Kind::FilterOnly:
        break;
    }
    // The texts must be equal byte for byte; the same filter with different spacing does not
    // match. Returning true moves on to the next candidate without applying this one.
    if (item.rule.filter_by && (!request_filter || *request_filter != *item.rule.filter_by)) {
      return true;
    }
    apply_effects(item, matched, acc);
    // An applied item ends the walk unless it sets stop_processing to false. Items that did not
    // match have returned above and do not stop it.
    return !item.stop_processing.value_or(true);
  });

  fold(acc, request);
  return std::move(acc.metadata);
}

}  // namespace halvex::search
