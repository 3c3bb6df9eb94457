// Grouping of hits: group keys and the four grouping paths.
#include "search/grouping.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "index/index_segment.hpp"
#include "index/string_filter_index.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"
#include "search/sort_parser_text.hpp"

namespace halvex::search {
namespace {

using schema::FieldValue;
using Kind = FieldValue::Kind;

// Sorts a segment's candidates into groups identified by an exact byte string built from the group
// fields, and returns each group with its key values, retained hits and full count. One entry
// point picks the path from the sort clauses, the scored flag and the string filter index. All
// paths but the index one use a table that maps key bytes to a position in a creation-ordered
// list; the JSON key is read from the columns again when a group is finished. Paging works
// afterwards on the finished list.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The length in front keeps neighbouring values apart. With tags alone, the pairs `as`, `b` and
// `a`, `sb` would both be written as `sassb` and share a group.
void put_bytes(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}

// Appends the exact key bytes of one value; false when the value is missing.
bool encode_key_value(const FieldValue* value, std::string& out) {
  if (value == nullptr) return false;
  switch (value->kind()) {
    case Kind::Bool:
      out.push_back('b');
      out.push_back(std::get<bool>(value->v) ? 1 : 0);
      return true;
    case Kind::Int32:
      out.push_back('i');
      // Widening with the sign kept gives an Int32 -1 and an Int64 -1 the same tag and bytes, so
      // they are one key value.
      put_u64(out, static_cast<std::uint64_t>(std::int64_t{std::get<std::int32_t>(value->v)}));
      return true;
    case Kind::Int64:
      out.push_back('i');
      put_u64(out, static_cast<std::uint64_t>(std::get<std::int64_t>(value->v)));
      return true;
    case Kind::Float: {
      double d = std::get<double>(value->v);
      if (!std::isfinite(d)) {
        out.push_back('n');  // key value null, yet not missing
        return true;
      }
      if (d == 0) d = 0;  // -0 and 0 are one key value
      out.push_back('d');
      put_u64(out, std::bit_cast<std::uint64_t>(d));
      return true;
    }
    case Kind::String:
      out.push_back('s');
      put_bytes(out, std::get<std::string>(value->v));
      return true;
    case Kind::StringArray: {
      const auto& list = std::get<schema::OptStringList>(value->v);
      out.push_back('a');
      // The count marks where the list ends and the next field begins. Elements are written in
      // stored order, so `[x, y]` and `[y, x]` are different keys.
      put_u64(out, list.size());
      for (const auto& e : list) {
        if (e) {
          out.push_back('s');
          put_bytes(out, *e);
        } else {
          out.push_back('n');
        }
      }
      return true;
    }
    default:
      return false;
  }
}

// Key bytes of document `doc` read from the store's columns; false when the document has no
// key (unreadable, or a missing value while missing values are refused).
bool read_key(const index::IndexSegment& segment, std::uint32_t doc,
              const GroupSettings& settings, std::string& out) {
  // The buffer is reused from document to document, so old bytes must go first. After a false
  // return it may hold part of a key and must not be used.
  out.clear();
  if (doc >= segment.docs.doc_count) return false;
  for (std::uint16_t field : settings.fields) {
    const index::DocColumn* column = segment.docs.column(field);
    std::optional<FieldValue> value;
    if (column != nullptr && column->has_value(doc)) value = column->get(doc);
    if (!encode_key_value(value ? &*value : nullptr, out)) {
      if (!settings.missing_values) return false;
      // This is the same byte a non-finite float gets, so when missing values are accepted both
      // land in one group, whose key shows null.
      out.push_back('n');
    }
  }
  return true;
}

// Called for a document that already has a group, so refusal of missing values was settled by
// `read_key`; here a missing value simply becomes null.
boost::json::array key_values_of(const index::IndexSegment& segment, std::uint32_t doc,
                                 std::span<const std::uint16_t> fields) {
  boost::json::array key;
  for (std::uint16_t field : fields) {
    const index::DocColumn* column = segment.docs.column(field);
    std::optional<FieldValue> value;
    if (column != nullptr && column->has_value(doc)) value = column->get(doc);
    auto v = group_key_value(value ? &*value : nullptr);
    key.push_back(v ? std::move(*v) : boost::json::value(nullptr));
  }
  return key;
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Bytes are read as unsigned because a negative char would be sign-extended and flip the upper
  // bits of the hash as well.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// `representative` is the document whose columns supply the key values. All members have equal key
// bytes, so any of them would give the same key.
struct GroupState {
  std::vector<ScoredDoc> hits;
  std::uint64_t found = 0;
  std::uint32_t representative = 0;
};

// Groups by exact key bytes, in creation order.
class GroupTable {
 public:
  explicit GroupTable(const GroupSettings& settings) : settings_(settings) {}

  // The group of document `doc`, created on first sight; nullptr when it has no key.
  GroupState* find_or_add(const index::IndexSegment& segment, std::uint32_t doc) {
    if (!read_key(segment, doc, settings_, scratch_)) return nullptr;
    // The number of groups so far is the position the new group will take, so the map entry and
    // the `emplace_back` below must stay in step. The scratch bytes are copied only when the key
    // is new.
    auto [it, inserted] = index_.try_emplace(scratch_, groups_.size());
    if (inserted) {
      groups_.emplace_back();
      groups_.back().representative = doc;
      // The reservation stops at 64 so that a huge limit does not claim memory for every group up
      // front; larger groups grow as needed.
      groups_.back().hits.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(settings_.limit, 64)));
    }
    // Points into a vector that moves when it grows, so the pointer must be used before the next
    // call that may add a group.
    return &groups_[it->second];
  }

  std::vector<GroupState>& groups() { return groups_; }

 private:
  // Held by reference: the settings, and the field ids they span, must outlive the table.
  const GroupSettings& settings_;
  absl::flat_hash_map<std::string, std::size_t> index_;
  std::vector<GroupState> groups_;
  std::string scratch_;
};

// NaN counts below every number.
bool score_greater(float a, float b) {
  // Two NaN scores are not greater than each other either way, so they tie and the document number
  // decides. A plain comparison would not give the sorts a consistent order.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// A scored hit's rank: better score first, equal scores by document number, oldest first.
bool ranks_before(const ScoredDoc& a, const ScoredDoc& b) {
  if (score_greater(a.score, b.score)) return true;
  if (score_greater(b.score, a.score)) return false;
  return a.doc < b.doc;
}

float score_of(std::span<const float> scores, std::uint32_t doc) {
  return doc < scores.size() ? scores[doc] : 0.0f;
}

// Moves the retained hits out of `state`, so a state can be finished only once.
FinishedGroup finish(const index::IndexSegment& segment, const GroupSettings& settings,
                     GroupState& state) {
  FinishedGroup g;
  g.key = key_values_of(segment, state.representative, settings.fields);
  g.hits = std::move(state.hits);
  g.found = state.found;
  return g;
}

}  // namespace

Result<std::vector<std::uint16_t>> parse_group_by(std::string_view text,
                                                  const schema::Schema& schema) {
  std::vector<std::uint16_t> ids;
  std::size_t start = 0;
  // The bound includes the end of the text, so the empty piece after a trailing comma is visited
  // and skipped. After the last piece `start` is one past the size, which ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view name = detail::trim_white_space(text.substr(start, comma - start));
    start = comma + 1;
    if (name.empty()) continue;
    const auto id = schema.field_id(name);
    if (!id) {
      return fail(ErrorKind::BadRequest,
                  fmt::format("Group-by field `{}` not found in schema.", name));
    }
    if (!schema.fields[*id].facet) {
      return fail(ErrorKind::BadRequest,
                  fmt::format("Field `{}` must have faceting enabled for group_by.", name));
    }
    // A field named twice groups once: its first place in the key.
    if (std::ranges::find(ids, *id) == ids.end()) ids.push_back(*id);
  }
  return ids;
}

// Follows the same cases as `encode_key_value`: a kind that has no key bytes is missing here too,
// while a non-finite float is a present null. The two must change together, or the key shown would
// no longer match the way the group was formed.
std::optional<boost::json::value> group_key_value(const FieldValue* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->kind()) {
    case Kind::Bool:
      return boost::json::value(std::get<bool>(value->v));
    case Kind::Int32:
      return boost::json::value(std::int64_t{std::get<std::int32_t>(value->v)});
    case Kind::Int64:
      return boost::json::value(std::get<std::int64_t>(value->v));
    case Kind::Float: {
      const double d = std::get<double>(value->v);
      if (!std::isfinite(d)) return boost::json::value(nullptr);
      return boost::json::value(d == 0 ? 0.0 : d);
    }
    case Kind::String:
      return boost::json::value(std::get<std::string>(value->v));
    case Kind::StringArray: {
      boost::json::array a;
      for (const auto& e : std::get<schema::OptStringList>(value->v)) {
        if (e) {
          a.emplace_back(*e);
        } else {
          a.emplace_back(nullptr);
        }
      }
      return boost::json::value(std::move(a));
    }
    default:
      return std::nullopt;
  }
}

std::optional<boost::json::array> group_key_values(const schema::TypedDocument& doc,
                                                   std::span<const std::uint16_t> fields,
                                                   bool missing_values) {
  boost::json::array key;
  for (std::uint16_t field : fields) {
    auto v = group_key_value(doc.value_of(field));
    if (!v) {
      if (!missing_values) return std::nullopt;
      v = boost::json::value(nullptr);
    }
    key.push_back(std::move(*v));
  }
  return key;
}

// Hashes the bytes that `read_key` would build from the same values, so field order matters: the
// same ids in another order generally give another hash.
std::optional<std::uint64_t> group_key_hash(const schema::TypedDocument& doc,
                                            std::span<const std::uint16_t> fields,
                                            bool missing_values) {
  std::string bytes;
  for (std::uint16_t field : fields) {
    if (!encode_key_value(doc.value_of(field), bytes)) {
      if (!missing_values) return std::nullopt;
      bytes.push_back('n');
    }
  }
  return fnv1a(bytes);
}

GroupingResult group_candidates(const Roaring& candidates, const index::IndexSegment& segment,
                                const GroupSettings& settings) {
  GroupTable table(settings);
  for (std::uint32_t doc : candidates) {
    GroupState* g = table.find_or_add(segment, doc);
    // A document without a key joins no group but still counts in `found_docs`, which is taken
    // from the whole candidate set.
    if (g == nullptr) continue;
    ++g->found;
    if (g->hits.size() < settings.limit) g->hits.push_back({doc, 0.0f});
  }
  GroupingResult result;
  result.found_docs = candidates.cardinality();
  for (GroupState& g : table.groups()) result.groups.push_back(finish(segment, settings, g));
  return result;
}

GroupingResult group_by_string_filter_index(const Roaring& candidates,
                                            const index::StringFilterIndex& index,
                                            std::uint64_t limit, bool missing_values) {
  GroupingResult result;
  result.found_docs = candidates.cardinality();
  std::uint64_t grouped = 0;
  const std::size_t n = std::min(index.values.size(), index.bitmaps.size());
  auto first_hits = [limit](const Roaring& docs) {
    std::vector<ScoredDoc> hits;
    if (limit == 0) return hits;
    for (std::uint32_t doc : docs) {
      hits.push_back({doc, 0.0f});
      if (hits.size() >= limit) break;
    }
    return hits;
  };
  for (std::size_t i = 0; i < n; ++i) {
    // Counting the overlap first avoids building an intersection for values that no candidate
    // holds; the bitmap itself is made only when hits are wanted.
    const std::uint64_t found = index.bitmaps[i].and_cardinality(candidates);
    if (found == 0) continue;
    grouped += found;
    FinishedGroup g;
    g.key.emplace_back(index.values[i]);
    g.found = found;
    if (limit > 0) g.hits = first_hits(index.bitmaps[i] & candidates);
    result.groups.push_back(std::move(g));
  }
  // A document holds one value of a string field, so the found counts never overlap.
  if (missing_values && grouped < result.found_docs) {
    // What no value bitmap covered is the null group: with 10 candidates and 7 of them grouped,
    // its found is 3. The documents themselves are worked out only if the limit asks for hits.
    FinishedGroup g;
    g.key.emplace_back(nullptr);
    g.found = result.found_docs - grouped;
    if (limit > 0) {
      Roaring rest = candidates;
      for (std::size_t i = 0; i < n; ++i) rest -= index.bitmaps[i];
      g.hits = first_hits(rest);
    }
    result.groups.push_back(std::move(g));
  }
  return result;
}

GroupingResult group_scored_candidates(const Roaring& candidates, std::span<const float> scores,
                                       const index::IndexSegment& segment,
                                       const GroupSettings& settings) {
  GroupTable table(settings);
  for (std::uint32_t doc : candidates) {
    GroupState* g = table.find_or_add(segment, doc);
    if (g == nullptr) continue;
    const float score = score_of(scores, doc);
    ++g->found;
    if (g->hits.size() < settings.limit) {
      if (score_greater(score, score_of(scores, g->representative))) g->representative = doc;
      g->hits.push_back({doc, score});
      continue;
    }
    // Reached with no hits only when the limit is 0; there is then nothing to replace, and
    // `weakest` below would have no element to point at.
    if (g->hits.empty()) continue;
    // The last-ranked hit goes: among equal lowest scores the newest, so that the kept hits
    // are the group's best in rank order, whichever segment held them.
    auto weakest = g->hits.begin();
    // Takes the hit that ranks last. If documents 1 and 2 both score 0.5 with a limit of 2,
    // document 2 is the weakest, and document 3 at 0.8 replaces it.
    for (auto it = g->hits.begin() + 1; it != g->hits.end(); ++it) {
      if (ranks_before(*weakest, *it)) weakest = it;
    }
    // Candidates arrive in ascending document order, so an equal score belongs to a newer document
    // and loses the tie; only a strictly better score gets in.
    if (score_greater(score, weakest->score)) *weakest = {doc, score};
  }
  auto& states = table.groups();
  // Groups by their first hit; without hits (limit 0) as score 0 after every document, so
  // those keep creation order.
  struct Place {
    ScoredDoc first;
    std::size_t index = 0;
  };
  std::vector<Place> order;
  order.reserve(states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Replacement above leaves the hits in no particular order, so they must be sorted before the
    // front one can stand for the group.
    std::ranges::sort(states[i].hits, ranks_before);
    // The limit is shared by all groups, so either every group has a hit or none has. The
    // placeholder therefore never competes with a real score.
    const ScoredDoc first =
        states[i].hits.empty() ? ScoredDoc{UINT32_MAX, 0.0f} : states[i].hits.front();
    order.push_back({first, i});
  }
  std::ranges::stable_sort(
      order, [](const Place& a, const Place& b) { return ranks_before(a.first, b.first); });
  GroupingResult result;
  result.found_docs = candidates.cardinality();
  for (const Place& p : order) result.groups.push_back(finish(segment, settings, states[p.index]));
  return result;
}

std::vector<ScoredDoc> sort_candidates_for_grouping(const Roaring& candidates,
                                                    std::span<const SortSpec> specs,
                                                    std::span<const float> scores,
                                                    const index::IndexSegment& segment,
                                                    const JoinSortKeys* join,
                                                    const VectorDistanceMap* vector_distances) {
  std::vector<std::uint32_t> docs;
  docs.reserve(candidates.cardinality());
  for (std::uint32_t doc : candidates) docs.push_back(doc);
  const SortSource source = SortSource::of(segment);
  const SortSpec::Field* field = specs.size() == 1 ? specs[0].as<SortSpec::Field>() : nullptr;
  const index::SortIndex* sort_index = field ? source.sort_index(field->field_id) : nullptr;
  // The ranks are indexed by document number, so the index is used only if it covers every
  // document of the segment; otherwise the general comparison below takes over.
  if (sort_index != nullptr && sort_index->rank.size() >= segment.docs.doc_count) {
    const auto& rank = sort_index->rank;
    const bool desc = specs[0].order == SortOrder::Desc;
    // The index's order (missing values last) read forwards or backwards, as the top-K walk
    // reads it: missing values come first when descending.
    std::ranges::sort(docs, [&](std::uint32_t a, std::uint32_t b) {
      return desc ? rank[a] > rank[b] : rank[a] < rank[b];
    });
  } else {
    // The comparator works through pointers to `keys` and `source`, so both have to stay alive
    // until the sort is done.
    const SortKeyTable keys = fetch_sort_keys(candidates, specs, source, join);
    HitCompareContext ctx;
    ctx.specs = specs;
    ctx.scores = scores;
    ctx.source = &source;
    ctx.keys = &keys;
    ctx.vector_distances = vector_distances;
    const HitComparator cmp(ctx);
    std::ranges::sort(docs, cmp);
  }
  std::vector<ScoredDoc> out;
  out.reserve(docs.size());
  for (std::uint32_t doc : docs) out.push_back({doc, score_of(scores, doc)});
  return out;
}

GroupingResult group_sorted_hits(std::span<const ScoredDoc> ordered,
                                 const index::IndexSegment& segment,
                                 const GroupSettings& settings, std::uint64_t found_docs) {
  GroupTable table(settings);
  for (const ScoredDoc& hit : ordered) {
    GroupState* g = table.find_or_add(segment, hit.doc);
    if (g == nullptr) continue;
    // Counted before the limit is checked, so `found` covers the whole group while `hits` keeps
    // only its first documents in list order.
    ++g->found;
    if (g->hits.size() < settings.limit) g->hits.push_back(hit);
  }
  GroupingResult result;
  result.found_docs = found_docs;
  for (GroupState& g : table.groups()) result.groups.push_back(finish(segment, settings, g));
  return result;
}

void sort_groups_by_found(std::vector<FinishedGroup>& groups, SortOrder order) {
  // Stability keeps the earlier order among equal counts: found values 2, 5, 2 sorted descending
  // give 5, then the first 2, then the second.
  std::ranges::stable_sort(groups, [order](const FinishedGroup& a, const FinishedGroup& b) {
    return order == SortOrder::Desc ? a.found > b.found : a.found < b.found;
  });
}

namespace {

// First group of the page: (page - 1) x per_page, saturating; page 0 is read as 1.
std::uint64_t first_group_of_page(std::uint64_t per_page, std::uint64_t page) {
  const std::uint64_t p = std::max<std::uint64_t>(page, 1) - 1;
  // Checked by division because the product itself could wrap around to a small offset and show an
  // early page. Page 3 with 10 per page gives 20.
  if (per_page != 0 && p > UINT64_MAX / per_page) return UINT64_MAX;
  return p * per_page;
}

}  // namespace

std::uint64_t hits_before_page(std::span<const FinishedGroup> groups, std::uint64_t per_page,
                               std::uint64_t page) {
  const std::uint64_t offset = first_group_of_page(per_page, page);
  std::uint64_t hits = 0;
  // Adds retained hits, not `found`: for groups holding 3, 2 and 3 hits, page 2 with 2 per page
  // has 5 hits before it. A page past the end counts them all.
  for (std::uint64_t i = 0; i < offset && i < groups.size(); ++i) hits += groups[i].hits.size();
  return hits;
}

std::vector<FinishedGroup> page_groups(std::vector<FinishedGroup> groups, std::uint64_t per_page,
                                       std::uint64_t page) {
  const std::uint64_t offset = first_group_of_page(per_page, page);
  if (offset >= groups.size()) return {};
  // Capping `per_page` at the number of groups keeps the addition from overflowing. For 25 groups,
  // page 3 with 10 per page starts at 20 and ends at 25, the smaller of 25 and 30.
  const std::uint64_t end = std::min<std::uint64_t>(groups.size(), offset + std::min<std::uint64_t>(per_page, groups.size()));
  std::vector<FinishedGroup> out;
  out.reserve(static_cast<std::size_t>(end - offset));
  for (std::uint64_t i = offset; i < end; ++i) out.push_back(std::move(groups[i]));
  return out;
}

GroupingResult group_hits(const GroupingInput& input, const index::IndexSegment& segment,
                          const schema::Schema& schema, const GroupSettings& settings) {
  // Dereferenced without a check, so the caller must have set `candidates`; the default is null.
  const Roaring& candidates = *input.candidates;
  GroupingResult result;
  // The filter index applies only to a single text or string field of an unscored, unsorted
  // search, since its bitmaps give documents by value but carry neither scores nor a sort order.
  if (input.specs.empty() && !input.scored) {
    const index::StringFilterIndex* sfi = nullptr;
    if (settings.fields.size() == 1 && settings.fields[0] < schema.fields.size()) {
      const auto code = schema.fields[settings.fields[0]].type.code;
      if (code == schema::FieldType::Text || code == schema::FieldType::String) {
        auto it = segment.string_filters.find(settings.fields[0]);
        if (it != segment.string_filters.end()) sfi = &it->second;
      }
    }
    result = sfi ? group_by_string_filter_index(candidates, *sfi, settings.limit,
                                                settings.missing_values)
                 : group_candidates(candidates, segment, settings);
  } else if (input.specs.empty()) {
    result = group_scored_candidates(candidates, input.scores, segment, settings);
  } else {
    // Sort clauses decide even for a scored search; the scores are passed along for the comparison
    // and end up in the hits.
    const auto ordered = sort_candidates_for_grouping(candidates, input.specs, input.scores,
                                                      segment, input.join,
                                                      input.vector_distances);
    result = group_sorted_hits(ordered, segment, settings, candidates.cardinality());
  }
  // Runs last because group counts are known only once grouping is done. Just the first such
  // clause is applied, wherever it stands in the list, and ties keep the order the chosen path
  // produced.
  for (const SortSpec& spec : input.specs) {
    if (spec.as<SortSpec::GroupFound>() != nullptr) {
      sort_groups_by_found(result.groups, spec.order);
      break;
    }
  }
  return result;
}

}  // namespace halvex::search
