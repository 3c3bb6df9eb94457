// The documents of an analytics flush.
#include "analytics/flush_documents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <limits>

#include "common/log.hpp"

namespace halvex::analytics {
namespace {

// Turns the counts a flush has taken into typed documents ready to be written, without writing
// them itself. Query counts pass through select_query_entries and then query_documents; deltas
// pass through counter_documents, which calls counter_document for each target it finds. Both
// paths look up the stored version in the overlay and bundle they are given, change the count in
// its JSON form and type the result against the schema, so one refused document does not stop the
// rest. flush_mark then pairs the finished documents with the stored values, so it needs the
// snapshot as it was before the write.
constexpr const char* kTarget = "halvex::server::routes";

// The stored `count` when it is a non-negative integer, else 0.
std::uint64_t stored_count(const boost::json::value& doc) {
  const auto* obj = doc.if_object();
  if (!obj) return 0;
  const auto* v = obj->if_contains("count");
  if (!v) return 0;
  // Boost.JSON holds signed and unsigned integers as separate kinds, so both are tried. A double
  // such as 3.0 is neither and reads as 0.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

}  // namespace

// The order of the lookups decides which version wins: a tombstone hides copies still present in
// segments, and an overlay copy hides older ones there. Reading a segment first could add a count
// to a stale value.
std::optional<schema::TypedDocument> find_current_document(const collection::Overlay& overlay,
                                                           const index::IndexBundle& bundle,
                                                           std::string_view id) {
  if (overlay.is_tombstoned(id)) return std::nullopt;
  if (const auto* doc = overlay.get(id)) return *doc;
  for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
    const auto n = bundle.segments[s]->find_document(id);
    if (!n) continue;
    // `deleted` may be shorter than `segments`; a segment without an entry there is read as having
    // no deletions. A deleted copy does not end the search, as a later segment may hold a live
    // one.
    if (s < bundle.deleted.size() && bundle.deleted[s].contains(*n)) continue;
    if (auto doc = bundle.segments[s]->docs.get_document(*n)) return doc;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::uint64_t>> select_query_entries(
    const PendingQueryBatch& batch) {
  // A rule limit of 0 is honoured and yields no entries; only an absent limit takes the default.
  std::uint64_t limit = kDefaultFlushLimit;
  if (batch.rule.params && batch.rule.params->limit) limit = *batch.rule.params->limit;
  std::vector<std::pair<std::string, std::uint64_t>> entries(batch.counts.begin(),
                                                             batch.counts.end());
  // The text breaks ties because a hash map's iteration order is unspecified, and the cut below
  // must not depend on it. With limit 2 and counts b=5, a=5, c=9, the result is c, a.
  auto higher = [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  };
  // Only the entries that are kept need sorting, so a large batch with a small limit avoids a full
  // sort.
  if (limit < entries.size()) {
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(limit),
                      entries.end(), higher);
    entries.resize(limit);
  } else {
    std::sort(entries.begin(), entries.end(), higher);
  }
  return entries;
}

std::vector<schema::TypedDocument> query_documents(
    std::string_view rule, const std::vector<std::pair<std::string, std::uint64_t>>& entries,
    const collection::Overlay& overlay, const index::IndexBundle& bundle,
    const schema::Schema& schema, std::vector<Error>& refused) {
  std::vector<schema::TypedDocument> out;
  out.reserve(entries.size());
  for (const auto& [q, pending] : entries) {
    if (q.size() > kMaxQueryTextBytes) {
      log::warn(kTarget, "analytics flush: query text too long for a document id; skipping",
                {{"rule", rule}, {"bytes", std::uint64_t{q.size()}}});
      refused.push_back({ErrorKind::BadRequest,
                         fmt::format("Rule `{}`: a query of {} bytes is longer than a document "
                                     "id may be; it was not written.",
                                     rule, q.size())});
      continue;
    }
    // The query text is itself the document id, so the earlier count is found by it: 7 stored and
    // 3 pending give 10. A missing document, or one without a usable count, starts from 0.
    std::uint64_t old = 0;
    if (auto current = find_current_document(overlay, bundle, q)) {
      old = stored_count(current->to_json(schema));
    }
    std::uint64_t total = 0;
    if (__builtin_add_overflow(old, pending, &total)) {
      total = std::numeric_limits<std::uint64_t>::max();
    }
    // The document is built anew with these three fields; other fields of the stored version are
    // not carried over.
    boost::json::object doc;
    doc["id"] = q;
    doc["q"] = q;
    doc["count"] = total;
    auto typed = schema::TypedDocument::from_json(boost::json::value(std::move(doc)), schema, 0);
    if (!typed) {
      log::warn(kTarget,
                "analytics flush: destination schema rejected query doc (needs `q` string + "
                "`count` int32)",
                {{"rule", rule}, {"error", typed.error().message}});
      refused.push_back({ErrorKind::BadRequest,
                         fmt::format("Rule `{}`: the destination refused a query document: {}",
                                     rule, typed.error().message)});
      continue;
    }
    // Numbered by position in `out`, so skipped entries leave no gaps: if the second of three is
    // refused, the others get 0 and 1.
    typed->doc_number = static_cast<std::uint32_t>(out.size());
    out.push_back(std::move(*typed));
  }
  return out;
}

Result<schema::TypedDocument> counter_document(const schema::TypedDocument& current,
                                               const schema::Schema& schema,
                                               const std::string& field, std::int64_t delta) {
  // Starts from the whole stored document, so its other fields stay in the JSON that is typed
  // again.
  boost::json::value json = current.to_json(schema);
  if (auto* obj = json.if_object()) {
    std::int64_t old = 0;
    if (const auto* v = obj->if_contains(field); v != nullptr && !v->is_null()) {
      // A fractional or text value is not a count: adding to it would lose what it holds.
      if (!v->is_int64()) {
        return fail(ErrorKind::BadRequest,
                    fmt::format("Field `{}` holds no integer count to add to.", field));
      }
      old = v->get_int64();
    }
    std::int64_t next = 0;
    if (__builtin_add_overflow(old, delta, &next)) {
      // A signed sum overflows only when both operands have the same sign, so the sign of `delta`
      // tells which end to clamp to.
      next = delta > 0 ? std::numeric_limits<std::int64_t>::max()
                       : std::numeric_limits<std::int64_t>::min();
    }
    (*obj)[field] = next;
  }
  return schema::TypedDocument::from_json(json, schema, 0);
}

std::vector<schema::TypedDocument> counter_documents(const PendingDeltaBatch& batch,
                                                     const collection::Overlay& overlay,
                                                     const index::IndexBundle& bundle,
                                                     const schema::Schema& schema,
                                                     std::vector<Error>& refused) {
  // The batch's rule must have `params` with a `counter_field`; neither is checked here.
  const std::string& field = *batch.rule.params->counter_field;
  std::vector<schema::TypedDocument> out;
  out.reserve(batch.deltas.size());
  for (const auto& [id, delta] : batch.deltas) {
    auto current = find_current_document(overlay, bundle, id);
    // A counter only moves documents that exist, so a missing target is not created, and it is not
    // reported in `refused` either.
    if (!current) {
      log::debug(kTarget, "analytics flush: counter target doc missing; skipping",
                 {{"rule", batch.rule.name}, {"doc", id}});
      continue;
    }
    auto typed = counter_document(*current, schema, field, delta);
    if (!typed) {
      log::warn(kTarget, "analytics flush: counter update rejected by schema",
                {{"rule", batch.rule.name}, {"doc", id}, {"error", typed.error().message}});
      refused.push_back({ErrorKind::BadRequest,
                         fmt::format("Rule `{}`: the counter of document `{}` was not moved: {}",
                                     batch.rule.name, id, typed.error().message)});
      continue;
    }
    typed->doc_number = static_cast<std::uint32_t>(out.size());
    out.push_back(std::move(*typed));
  }
  return out;
}

std::optional<std::int64_t> integer_field(const boost::json::value& doc, std::string_view field) {
  const auto* obj = doc.if_object();
  if (!obj) return std::nullopt;
  const auto* v = obj->if_contains(field);
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_int64()) return v->get_int64();
  // The bound is checked before the cast, so a value above INT64_MAX gives nullopt instead of
  // turning negative.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

FlushMark flush_mark(std::string collection, std::uint64_t life, std::string field,
                     const std::vector<schema::TypedDocument>& docs,
                     const collection::Overlay& overlay, const index::IndexBundle& bundle,
                     const schema::Schema& schema) {
  FlushMark mark{std::move(collection), life, std::move(field), {}};
  for (const schema::TypedDocument& doc : docs) {
    // Read through `mark.field`, because `field` was moved from above.
    const std::optional<std::int64_t> after = integer_field(doc.to_json(schema), mark.field);
    if (!after) continue;
    std::int64_t before = 0;
    if (auto current = find_current_document(overlay, bundle, doc.id)) {
      // A field that holds no integer reads as a count of 0, as the query documents read it.
      before = integer_field(current->to_json(schema), mark.field).value_or(0);
    }
    // A stored count of 7 moved by 3 is recorded as {7, 10}. Should an id occur twice in `docs`,
    // the later document's value stands.
    mark.values.insert_or_assign(doc.id, std::pair{before, *after});
  }
  return mark;
}

}  // namespace halvex::analytics
