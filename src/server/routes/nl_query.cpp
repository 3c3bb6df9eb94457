// The natural-language query path: schema prompt, prompt cache and the answer's rules.
#include "server/routes/nl_query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "auth/auth_middleware.hpp"
#include "collection/collection.hpp"
#include "index/index_bundle.hpp"
#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"
#include "search/hit_projection.hpp"
#include "search/key_schema_view.hpp"
#include "services/search_road.hpp"

namespace halvex::server {
namespace {

// Tells a language model which fields and values a collection has, then turns the model's JSON
// answer into changes of a search request. nl_schema_prompt_for_key chooses the road: the shared
// cached prompt, or one narrowed by a field view and by values counted through searches under the
// key's restrictions. Both roads end in build_nl_schema_prompt, which writes one table row per
// visible field between two fixed texts. apply_nl_query_params is the second half: it writes some
// parts of the answer into the request and hands the filter back apart. The prompt cache is the
// only state kept between calls, and its mutex guards it.
constexpr std::string_view kPromptHeader =
    R"PROMPT(You are given the database schema structure below. Your task is to extract relevant SQL-like query parameters from the user's search query.

Database Schema:
Table fields are listed in the format: [Field Name] [Data Type] [Is Indexed] [Is Faceted] [Enum Values]

| Field Name | Data Type | Is Indexed | Is Faceted | Enum Values |
|------------|-----------|------------|------------|-------------|
)PROMPT";

// The keys of the JSON sample are the ones apply_nl_query_params looks up, so renaming one here
// needs the same change there. That function also takes "query_by", which this text does not ask
// for.
constexpr std::string_view kPromptTail = R"PROMPT(
Instructions:
1. Find all search terms that match fields in the schema.
2. Find filter values for faceted fields. Map user intent to the appropriate value when possible.
3. Ensure that filter terms are properly associated with their fields.
4. For faceted fields, use the example values to interpret user intent even if the exact value isn't specified.
5. Infer query parameters from context, even if not explicitly mentioned.

Typesense Query Syntax:

Filtering:
- Matching values: {fieldName}:{value} or {fieldName}:[value1,value2] for OR conditions
- Numeric filters: {fieldName}:[min..max] for ranges, or {fieldName}:>, {fieldName}:<, {fieldName}:>=, {fieldName}:<=, {fieldName}:=
- Multiple conditions: {condition1} && {condition2}
- OR conditions across fields: {fieldName1}:{value1} || {fieldName2}:{value2}
- Negation: {fieldName}:!= or {fieldName}:!=[value1,value2]
- For values with parentheses, surround with backticks: {fieldName}:`value (with parentheses)`

Sorting:
- Format: {fieldName}:asc or {fieldName}:desc, maximum 3 fields
- Multiple sort fields: {fieldName1}:asc,{fieldName2}:desc

The output should be in JSON format like this:
{
  "q": "Include query only if both filter_by and sort_by are inadequate, remove any other text converted into filter_by or sort_by from the query",
  "filter_by": "typesense filter syntax explained above",
  "sort_by": "typesense sort syntax explained above"
}
)PROMPT";

// A built prompt is reused for less than a day.
constexpr std::chrono::seconds kPromptLifetime{86400};

// Text fields go by "string" here. lists_values tests this name, so callers pass it the result of
// this function and a faceted Text field counts as a string field.
std::string_view type_cell(const schema::FieldType& t) {
  if (t.code == schema::FieldType::Text) return "string";
  return t.type_str();
}

// The prefix test also admits longer type names that begin with "string".
bool lists_values(const schema::FieldDef& f, std::string_view type) {
  return f.facet && type.starts_with("string");
}

// "[v1, v2, …]" of the first 10 values, with "..." as an eleventh element when there are more.
template <class Values>
std::string value_list(const Values& values) {
  std::string out = "[";
  // An empty list gives "[]"; 3 values are all shown; 11 or more give the first 10 and then "...".
  const std::size_t shown = std::min<std::size_t>(values.size(), 10);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += values[i];
  }
  // An eleventh value is never printed, it only proves there are more. That is why enum_cell
  // gathers at most 11 values and admitted_values asks for 11.
  if (values.size() > 10) out += ", ...";
  out += "]";
  return out;
}

std::string enum_cell(const schema::FieldDef& f, std::string_view type,
                      const index::IndexSegment& primary, const NlPromptScope& scope) {
  if (!lists_values(f, type)) return "N/A";
  // Once values were counted for a key, a field without an entry must end here as "[]". Falling
  // through to the primary segment would show values of documents the key's filter hides.
  if (scope.values != nullptr) {
    const auto it = scope.values->find(f.field_id);
    return it == scope.values->end() ? "[]" : value_list(it->second);
  }
  auto it = primary.string_filters.find(f.field_id);
  if (it == primary.string_filters.end()) return "[Faceted field with unique values]";
  const index::StringFilterIndex& idx = it->second;
  // Values and bitmaps are parallel arrays, so positions are sorted and neither array moves. With
  // cardinalities 3, 7, 7 the order becomes 1, 2, 0: most documents first, and the stable sort
  // keeps equal counts in index order.
  std::vector<std::size_t> order(idx.values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return idx.bitmaps[a].cardinality() > idx.bitmaps[b].cardinality();
  });
  // The views point into the segment's own strings; value_list copies the text out before the
  // function returns.
  std::vector<std::string_view> values;
  values.reserve(std::min<std::size_t>(order.size(), 11));
  for (std::size_t i = 0; i < order.size() && i < 11; ++i) values.push_back(idx.values[order[i]]);
  return value_list(values);
}

// The values of each listed field among the documents `key` may see, counted by a search of
// the snapshot under the key's restrictions, one field at a time. A field whose count fails
// (a name facet_by cannot hold) has no entry.
std::unordered_map<std::uint16_t, std::vector<std::string>> admitted_values(
    CollectionsState& state, const services::SearchTarget& target, const auth::ResolvedKey* key,
    const search::ScopedRestrictions& restrictions, const schema::Schema& schema,
    const NlPromptScope& scope) {
  const services::SearchServices services = services::search_services(state);
  services::SearchRoadOptions road;
  road.apply_settings = false;
  road.echo = false;
  std::unordered_map<std::uint16_t, std::vector<std::string>> out;
  for (const schema::FieldDef& f : schema.fields) {
    // The skips here match those of build_nl_schema_prompt and enum_cell, so no search is spent on
    // a field that gets no row or whose row lists no values.
    if (f.type.code > schema::FieldType::GeoPointArray || !lists_values(f, type_cell(f.type))) {
      continue;
    }
    if (scope.view != nullptr && !scope.view->field_id(f.name)) continue;
    // The search is run for its facet counts alone: no hits per page, and one value more than
    // value_list prints.
    services::SearchInput input{.key = key, .restrictions = restrictions};
    input.request.q = "*";
    input.request.facet_by = f.name;
    input.request.max_facet_values = 11;
    input.request.per_page = 0;
    auto outcome = services::run_search(services, target, std::move(input), road);
    if (!outcome) continue;
    // This makes the entry even when the search counts no value; enum_cell prints "[]" for an
    // empty entry and for a missing one alike.
    std::vector<std::string>& values = out[f.field_id];
    for (const index::FacetCounts& counts : outcome->response.facet_counts) {
      if (counts.field_name != f.name) continue;
      for (const index::FacetValueCount& v : counts.counts) values.push_back(v.value);
    }
  }
  return out;
}

// Strips blanks from both ends only: " first name " becomes "first name", and a piece made of
// blanks becomes empty.
std::string trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The weak pointer lets an entry recognise its schema without keeping a dropped one alive. The
// build time is on the steady clock, so setting the system's clock does not change an entry's age.
struct PromptEntry {
  std::weak_ptr<const schema::Schema> schema;
  std::string prompt;
  std::chrono::steady_clock::time_point built;
};

}  // namespace

std::string build_nl_schema_prompt(const schema::Schema& schema, const index::IndexSegment& primary,
                                   const NlPromptScope& scope) {
  std::string out;
  out.reserve(2048);
  out += kPromptHeader;
  for (const schema::FieldDef& f : schema.fields) {
    if (f.type.code > schema::FieldType::GeoPointArray) continue;
    // A field the key's lists hide has no name in its view.
    if (scope.view != nullptr && !scope.view->field_id(f.name)) continue;
    // One type name serves both the printed cell and the test in enum_cell, so the two cannot
    // disagree.
    const std::string_view type = type_cell(f.type);
    out += fmt::format("| {} | {} | {} | {} | {} |\n", f.name, type, f.index ? "Yes" : "No",
                       f.facet ? "Yes" : "No", enum_cell(f, type, primary, scope));
  }
  out += kPromptTail;
  return out;
}

std::string cached_nl_schema_prompt(const std::string& collection,
                                    const std::shared_ptr<const schema::Schema>& schema,
                                    const index::IndexSegment& primary) {
  static std::mutex mutex;
  static std::unordered_map<std::string, PromptEntry> cache;
  // The lock is held through the build as well: requests that miss together build the prompt once,
  // and requests for other collections wait meanwhile.
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  auto it = cache.find(collection);
  // Schemas are compared by object, not by content, and a schema that is gone locks to null. An
  // entry aged exactly 86400 seconds is already too old.
  if (it != cache.end() && it->second.schema.lock() == schema &&
      now - it->second.built < kPromptLifetime) {
    return it->second.prompt;
  }
  std::erase_if(cache, [](const auto& kv) { return kv.second.schema.expired(); });
  std::string prompt = build_nl_schema_prompt(*schema, primary);
  // Assigning matters when the name still has an entry that is too old or of another schema: a
  // plain insert would keep it, and each later call would build again.
  cache.insert_or_assign(collection, PromptEntry{schema, prompt, now});
  return prompt;
}

std::string nl_schema_prompt_for_key(CollectionsState& state, const services::SearchTarget& target,
                                     const auth::ResolvedKey* key) {
  const auto schema = target.collection->schema();
  // The pointer is kept in a local because `primary` refers into the segment it holds.
  const auto primary_ptr = target.snapshot.bundle->primary_segment();
  const index::IndexSegment& primary = *primary_ptr;
  const auth::ScopedKeyParams* scoped = key != nullptr ? key->scoped_params() : nullptr;
  if (scoped == nullptr ||
      (!scoped->filter_by && !scoped->include_fields && !scoped->exclude_fields)) {
    return cached_nl_schema_prompt(target.resolved, schema, primary);
  }
  // `scope` carries plain pointers to this view and to `values` below, so both are locals that
  // live until the prompt is built.
  std::optional<schema::Schema> view;
  if (scoped->include_fields || scoped->exclude_fields) {
    view = search::key_schema_view(
        *schema, search::projection_lists(scoped->include_fields, scoped->exclude_fields));
  }
  NlPromptScope scope{.view = view ? &*view : nullptr};
  std::unordered_map<std::uint16_t, std::vector<std::string>> values;
  // The scope already holds the view here, so admitted_values passes over hidden fields; the
  // values join the scope only after they are counted.
  if (scoped->filter_by) {
    values =
        admitted_values(state, target, key, services::key_restrictions(*scoped), *schema, scope);
    scope.values = &values;
  }
  return build_nl_schema_prompt(*schema, primary, scope);
}

NlQueryChanges apply_nl_query_params(search::SearchRequest& request,
                                     const boost::json::object& answer) {
  NlQueryChanges changes;
  const auto text = [&](std::string_view key) -> const boost::json::string* {
    // A missing key and a value that is not a string both give null, so either leaves that part of
    // the request as it was.
    const boost::json::value* v = answer.if_contains(key);
    return v ? v->if_string() : nullptr;
  };
  // An answer with an empty "q" turns the query into "*"; an answer without "q" keeps the user's
  // text.
  if (const auto* q = text("q")) request.q = q->empty() ? "*" : std::string(*q);
  if (const auto* f = text("filter_by"); f && !f->empty()) {
    // The request's own filter stays untouched; only the echo joins the two. The parentheses keep
    // an OR inside its side: `a:1 || b:2` with the model's `c:3` gives `(a:1 || b:2) && (c:3)`.
    const bool has_own = request.filter_by && !request.filter_by->empty();
    changes.model_filter = std::string(*f);
    changes.echoed_filter =
        has_own ? fmt::format("({}) && ({})", *request.filter_by, std::string_view(*f))
                : std::string(*f);
  }
  if (const auto* s = text("sort_by"); s && !s->empty()) request.sort_by = std::string(*s);
  if (const auto* qb = text("query_by"); qb && !qb->empty()) {
    std::vector<std::string> fields;
    std::string_view rest(*qb);
    while (true) {
      const auto comma = rest.find(',');
      // Without a further comma `comma` is npos and substr takes all that is left, so the last
      // piece is stored before the loop ends: "title, body" gives "title" and "body".
      fields.push_back(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    request.query_by = std::move(fields);
  }
  return changes;
}

}  // namespace halvex::server
