// RequestJoins: joined collections, JOIN leaves in both directions and JOIN sort values.
#include "collection/request_joins.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "collection/alias_registry.hpp"
#include "collection/collection_registry.hpp"
#include "common/log.hpp"
#include "filter/parser.hpp"
#include "index/reference_index.hpp"

namespace halvex::collection {
namespace {

constexpr std::string_view kOpsTarget = "halvex::filter::ops";
// Below this many entries of the longer sorted list per entry of the shorter one, walking both
// costs less than a bisection per entry.
constexpr std::size_t kWalkRatio = 16;

// Needs `sorted` in ascending byte order; comparing through a view avoids building a std::string
// for the lookup.
bool contains_sorted(const std::vector<std::string>& sorted, std::string_view key) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                                   [](const std::string& a, std::string_view b) { return a < b; });
  return it != sorted.end() && *it == key;
}

}  // namespace

// With Direction::None neither branch runs, so a JOIN that could not be resolved selects no
// document.
Roaring JoinSelection::documents_of(const index::IndexSegment& segment) const {
  Roaring out;
  if (direction == Direction::Forward) {
    const auto it = segment.references.find(field_id);
    // A segment holding no reference index for the field has no document that could refer to the
    // joined ones.
    if (it == segment.references.end()) return out;
    const index::ReferenceIndex& ref = it->second;
    std::vector<const Roaring*> parts;
    // With 3 ids and 100 keys, 48 <= 100 looks up each id; with 10 ids, 160 > 100 walks both
    // lists.
    if (ids.size() * kWalkRatio <= ref.keys.size()) {
      for (const std::string& id : ids) {
        // Null means no document of this segment refers to the id; the pointers lead into the
        // segment's index, so no bitmap is copied before the union.
        if (const Roaring* docs = ref.docs_of(id)) parts.push_back(docs);
      }
    } else {
      // Both lists sorted by bytes: one walk.
      std::size_t j = 0;
      for (std::size_t i = 0; i < ref.keys.size() && j < ids.size(); ++i) {
        while (j < ids.size() && std::string_view(ids[j]) < std::string_view(ref.keys[i])) ++j;
        // A match leaves j in place; the next, larger key moves it on.
        if (j < ids.size() && ids[j] == ref.keys[i]) parts.push_back(&ref.key_docs[i]);
      }
    }
    if (!parts.empty()) out = Roaring::fastunion(parts.size(), parts.data());
  } else if (direction == Direction::Reverse) {
    std::vector<std::uint32_t> docs;
    const index::IdMap& map = segment.id_map;
    if (ids.size() * kWalkRatio <= map.size()) {
      for (const std::string& id : ids) {
        // The joined side is evaluated over the whole collection, so many ids may live in other
        // segments and find nothing here.
        if (const auto d = segment.find_document(id)) docs.push_back(*d);
      }
    } else {
      // Both lists sorted by bytes: one walk (an id held twice gives its first document).
      std::size_t j = 0;
      for (const std::string& id : ids) {
        while (j < map.size() && map.ids[j] < std::string_view(id)) ++j;
        // The ids still to come are larger than every id in the map, so none of them can match.
        if (j == map.size()) break;
        if (map.ids[j] == id) docs.push_back(map.doc_numbers[j]);
      }
    }
    // The numbers were gathered in id order, not in document order; addMany takes any order but is
    // fastest on ascending values.
    std::ranges::sort(docs);
    out.addMany(docs.size(), docs.data());
  }
  return out;
}

// Reverse compares the document's own id, Forward the keys its reference field holds, where one
// selected key is enough. Direction::None selects nothing, in agreement with documents_of.
bool JoinSelection::selects(const schema::TypedDocument& doc) const {
  if (direction == Direction::Reverse) return contains_sorted(ids, doc.id);
  if (direction != Direction::Forward) return false;
  const schema::FieldValue* value = doc.value_of(field_id);
  if (value == nullptr) return false;
  return std::ranges::any_of(reference_keys_of(*value),
                             [&](const std::string& key) { return contains_sorted(ids, key); });
}

RequestJoins::RequestJoins(std::shared_ptr<const CollectionRegistry> registry,
                           std::shared_ptr<const AliasRegistry> aliases, std::string searched_name,
                           std::shared_ptr<const schema::Schema> searched_schema, JoinAccess access,
                           search::ProjectionLists key_fields)
    : registry_(std::move(registry)),
      aliases_(std::move(aliases)),
      searched_name_(std::move(searched_name)),
      searched_schema_(std::move(searched_schema)),
      access_(std::move(access)),
      key_fields_(std::move(key_fields)) {
  // Each callable set here captures `this`, so a copy of the object would hold callables that
  // still point at the source; the deleted copy operations rule that out.
  context_.evaluate_join = [this](const filter::FilterNode::Join& join,
                                  const index::IndexSegment& segment) {
    return selection(join)->documents_of(segment);
  };
  context_.sort_keys = [this](const search::SortSpec::Join& clause,
                              const index::IndexSegment& segment, const Roaring& candidates,
                              std::uint32_t m) {
    return sort_values(clause, segment, candidates, m);
  };
  context_.sort_value = [this](const search::SortSpec::Join& clause,
                               const index::IndexSegment& segment,
                               std::uint32_t doc) { return sort_value(clause, segment, doc); };
  context_.facets = [this](std::span<const search::ReferenceFacet> pairs, const Roaring& candidates,
                           const index::IndexSegment& segment, std::size_t max_values) {
    return facets(pairs, candidates, segment, max_values);
  };
  // Goes through the same cached selection as evaluate_join, so overlay documents and segment
  // documents are judged against one set of ids.
  matcher_ = [this](const filter::FilterNode::Join& join, const schema::TypedDocument& doc) {
    return selection(join)->selects(doc);
  };
  document_sort_ = [this](const search::SortSpec::Join& clause, const schema::TypedDocument& doc) {
    return document_sort_value(clause, doc);
  };
}

// Looks in the cache, resolves without the lock, then stores. A null result is stored too, so an
// unknown or refused name is decided once and later calls get the same answer.
std::shared_ptr<const JoinTarget> RequestJoins::target(std::string_view written) const {
  {
    std::lock_guard lock(mutex_);
    // Tests the iterator, not the pointer: a cached null is a valid answer.
    if (const auto it = targets_.find(written); it != targets_.end()) return it->second;
  }
  std::shared_ptr<const JoinTarget> found;
  const std::string resolved = aliases_ ? resolve_alias(*aliases_, written) : std::string(written);
  // A collection the request may not search is no different from one that does not exist.
  if (!access_ || access_(written, resolved)) {
    if (auto collection = registry_ ? registry_->get(resolved) : nullptr) {
      found =
          std::make_shared<const JoinTarget>(std::string(written), resolved, std::move(collection),
                                             key_fields_.empty() ? nullptr : &key_fields_);
    }
  }
  std::lock_guard lock(mutex_);
  // If another thread stored the name first, its entry stays and is returned, so every caller
  // works on the same snapshot of the joined collection.
  return targets_.try_emplace(std::string(written), std::move(found)).first->second;
}

// Walks the tree depth first and returns the first error in child order; node kinds without a
// branch here pass.
Status RequestJoins::check_filter(const filter::FilterNode& node) const {
  return std::visit(
      [&](const auto& n) -> Status {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, filter::FilterNode::And> ||
                      std::is_same_v<T, filter::FilterNode::Or>) {
          for (const filter::FilterNode& child : n.children) {
            if (auto st = check_filter(child); !st) return st;
          }
        } else if constexpr (std::is_same_v<T, filter::FilterNode::Not>) {
          if (n.child) return check_filter(*n.child);
        } else if constexpr (std::is_same_v<T, filter::FilterNode::Join>) {
          // A collection the request may not read reveals nothing of its fields.
          const auto joined = target(n.collection);
          if (!joined) return {};
          auto parsed = filter::parse_filter(n.filter, joined->schema());
          // Other parse errors fall through to success here, because evaluate() parses the text
          // again and turns them into a warning and an empty selection.
          if (!parsed && filter::is_invalid_numeric_value(parsed.error())) {
            if (n.other_source) {
              return fail(ErrorKind::BadRequest, filter::other_source_filter_message());
            }
            return std::unexpected(std::move(parsed.error()));
          }
        }
        return {};
      },
      node.node);
}

std::shared_ptr<const JoinSelection> RequestJoins::selection(
    const filter::FilterNode::Join& join) const {
  // The NUL keeps the two parts apart: without it, collection `a` with filter `bc` and collection
  // `ab` with filter `c` would share one entry.
  std::string key = join.collection;
  key += '\0';
  key += join.filter;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = selections_.find(key); it != selections_.end()) return it->second;
  }
  // Must run without the lock: evaluate() calls target(), which takes the same non-recursive mutex
  // and would deadlock. Two threads may therefore evaluate the same leaf, and the first result
  // stored is the one both return.
  auto computed = evaluate(join);
  std::lock_guard lock(mutex_);
  return selections_.try_emplace(std::move(key), std::move(computed)).first->second;
}

std::shared_ptr<const JoinSelection> RequestJoins::evaluate(
    const filter::FilterNode::Join& join) const {
  // Starts as Direction::None with no ids, so each early return below yields a selection that
  // matches nothing, and selection() caches it like any other.
  auto out = std::make_shared<JoinSelection>();
  const auto joined = target(join.collection);
  if (!joined) {
    log::warn(kOpsTarget, "JOIN filter references unknown collection",
              {{"collection", join.collection}});
    return out;
  }
  auto parsed = filter::parse_filter(join.filter, joined->schema());
  if (!parsed) {
    log::warn(kOpsTarget, "Failed to parse JOIN inner filter",
              {{"collection", join.collection}, {"error", parsed.error().message}});
    return out;
  }
  // Text that parses to no filter at all matches nothing, rather than every joined document.
  if (!*parsed) return out;
  const filter::FilterNode& inner = **parsed;
  // Forward is tried first and wins when both collections refer to each other. Searching books
  // joined to authors, `ids` holds the ids of the matching authors, to be met by the books'
  // reference field.
  if (const auto field =
          reference_field_to(*searched_schema_, joined->resolved(), join.collection)) {
    out->direction = JoinSelection::Direction::Forward;
    out->field_id = *field;
    out->ids = joined->matching_ids(inner);
    return out;
  }
  // The opposite case, searching authors joined to books: `ids` holds the author keys that the
  // matching books refer to, to be compared with the authors' own ids.
  if (const auto field = reference_field_to(joined->schema(), searched_name_, searched_name_)) {
    out->direction = JoinSelection::Direction::Reverse;
    out->ids = joined->matching_keys(inner, *field);
    return out;
  }
  log::warn(kOpsTarget, "No reference field found between collections (checked both directions)",
            {{"local", searched_name_}, {"target", join.collection}});
  return out;
}

// Only the forward direction can sort: the searched document must refer to the joined one. The
// result points into `segment`, so it must not outlive it.
std::optional<RequestJoins::SortSource> RequestJoins::sort_source(
    const search::SortSpec::Join& clause, const index::IndexSegment& segment) const {
  auto joined = target(clause.collection);
  if (!joined) return std::nullopt;
  const auto field = joined->schema().field_id(clause.field);
  if (!field) return std::nullopt;
  const auto ref_field =
      reference_field_to(*searched_schema_, joined->resolved(), clause.collection);
  if (!ref_field) return std::nullopt;
  const auto ref_it = segment.references.find(*ref_field);
  if (ref_it == segment.references.end()) return std::nullopt;
  return SortSource{std::move(joined), *field, &ref_it->second};
}

// A key without a live document and a document without a number in the field both give NaN, so
// callers need not tell them apart.
double RequestJoins::SortSource::value_of_key(std::string_view key) const {
  const auto copy = joined->find_live(key);
  if (!copy) return std::numeric_limits<double>::quiet_NaN();
  return joined->number_of(*copy, field).value_or(std::numeric_limits<double>::quiet_NaN());
}

std::optional<std::vector<double>> RequestJoins::sort_values(const search::SortSpec::Join& clause,
                                                             const index::IndexSegment& segment,
                                                             const Roaring& candidates,
                                                             std::uint32_t m) const {
  const auto source = sort_source(clause, segment);
  if (!source) return std::nullopt;
  const index::ReferenceIndex& ref = *source->reference;
  // Every entry starts as NaN, so documents without a key or value need no write of their own.
  std::vector<double> values(m, std::numeric_limits<double>::quiet_NaN());
  // Picks the side with fewer joined lookups: 50 candidates against 1000 keys cost at most 50, and
  // 1000 candidates against 50 keys also cost 50.
  if (candidates.cardinality() <= ref.keys.size()) {
    for (const std::uint32_t d : candidates) {
      // The bitmap iterates in ascending order, so once a number reaches m all later ones would
      // also fall outside `values`.
      if (d >= m) break;
      const auto keys = ref.keys_of(d);
      if (!keys.empty()) values[d] = source->value_of_key(keys.front());
    }
    return values;
  }
  // More candidates than distinct keys: each key's value once, given to the documents whose
  // first key it is (entries of non-candidates are never read). A document of one key needs
  // no comparison of texts.
  const auto& offsets = ref.doc_offsets;
  for (std::size_t i = 0; i < ref.keys.size(); ++i) {
    const double v = source->value_of_key(ref.keys[i]);
    if (std::isnan(v)) continue;
    for (const std::uint32_t d : ref.key_docs[i]) {
      if (d >= m) break;
      // The offsets' difference is the document's number of keys: 4 and 5 mean one, 4 and 7 mean
      // three. With several, only the first key may set the value, or the result would differ from
      // the per-candidate branch.
      if (offsets[d + 1] - offsets[d] == 1 || ref.keys_of(d).front() == ref.keys[i]) {
        values[d] = v;
      }
    }
  }
  return values;
}

// Uses the first key as sort_values does, so a document gets the same value whichever way it is
// asked for.
double RequestJoins::sort_value(const search::SortSpec::Join& clause,
                                const index::IndexSegment& segment, std::uint32_t doc) const {
  const auto source = sort_source(clause, segment);
  if (!source) return std::numeric_limits<double>::quiet_NaN();
  const auto keys = source->reference->keys_of(doc);
  return keys.empty() ? std::numeric_limits<double>::quiet_NaN()
                      : source->value_of_key(keys.front());
}

// An overlay document belongs to no segment, so its keys come from the field value itself instead
// of a reference index.
double RequestJoins::document_sort_value(const search::SortSpec::Join& clause,
                                         const schema::TypedDocument& doc) const {
  const double none = std::numeric_limits<double>::quiet_NaN();
  auto joined = target(clause.collection);
  if (!joined) return none;
  const auto field = joined->schema().field_id(clause.field);
  const auto ref_field =
      reference_field_to(*searched_schema_, joined->resolved(), clause.collection);
  if (!field || !ref_field) return none;
  const schema::FieldValue* value = doc.value_of(*ref_field);
  if (value == nullptr) return none;
  const std::vector<std::string> keys = reference_keys_of(*value);
  if (keys.empty()) return none;
  // The null reference is harmless here, as value_of_key reads only the joined collection and the
  // field.
  return SortSource{std::move(joined), *field, nullptr}.value_of_key(keys.front());
}

}  // namespace halvex::collection
