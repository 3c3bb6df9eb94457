// The natural-language query path: schema prompt, prompt cache and the answer's rules.
#include "server/routes/nl_query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"

namespace halvex::server {
namespace {

constexpr std::string_view kPromptHeader =
    R"PROMPT(You are given the database schema structure below. Your task is to extract relevant SQL-like query parameters from the user's search query.

Database Schema:
Table fields are listed in the format: [Field Name] [Data Type] [Is Indexed] [Is Faceted] [Enum Values]

| Field Name | Data Type | Is Indexed | Is Faceted | Enum Values |
|------------|-----------|------------|------------|-------------|
)PROMPT";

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

std::string_view type_cell(const schema::FieldType& t) {
  if (t.code == schema::FieldType::Text) return "string";
  return t.type_str();
}

std::string enum_cell(const schema::FieldDef& f, std::string_view type,
                      const index::IndexSegment& primary) {
  if (!f.facet || !type.starts_with("string")) return "N/A";
  auto it = primary.string_filters.find(f.field_id);
  if (it == primary.string_filters.end()) return "[Faceted field with unique values]";
  const index::StringFilterIndex& idx = it->second;
  std::vector<std::size_t> order(idx.values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return idx.bitmaps[a].cardinality() > idx.bitmaps[b].cardinality();
  });
  std::string out = "[";
  const std::size_t shown = std::min<std::size_t>(order.size(), 10);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += idx.values[order[i]];
  }
  if (order.size() > 10) out += ", ...";
  out += "]";
  return out;
}

std::string trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

struct PromptEntry {
  std::weak_ptr<const schema::Schema> schema;
  std::string prompt;
  std::chrono::steady_clock::time_point built;
};

}  // namespace

std::string build_nl_schema_prompt(const schema::Schema& schema,
                                   const index::IndexSegment& primary) {
  std::string out;
  out.reserve(2048);
  out += kPromptHeader;
  for (const schema::FieldDef& f : schema.fields) {
    if (f.type.code > schema::FieldType::GeoPointArray) continue;
    const std::string_view type = type_cell(f.type);
    out += fmt::format("| {} | {} | {} | {} | {} |\n", f.name, type, f.index ? "Yes" : "No",
                       f.facet ? "Yes" : "No", enum_cell(f, type, primary));
  }
  out += kPromptTail;
  return out;
}

std::string cached_nl_schema_prompt(const std::string& collection,
                                    const std::shared_ptr<const schema::Schema>& schema,
                                    const index::IndexSegment& primary) {
  static std::mutex mutex;
  static std::unordered_map<std::string, PromptEntry> cache;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  auto it = cache.find(collection);
  if (it != cache.end() && it->second.schema.lock() == schema &&
      now - it->second.built < kPromptLifetime) {
    return it->second.prompt;
  }
  std::erase_if(cache, [](const auto& kv) { return kv.second.schema.expired(); });
  std::string prompt = build_nl_schema_prompt(*schema, primary);
  cache.insert_or_assign(collection, PromptEntry{schema, prompt, now});
  return prompt;
}

NlQueryChanges apply_nl_query_params(search::SearchRequest& request,
                                     const boost::json::object& answer) {
  NlQueryChanges changes;
  const auto text = [&](std::string_view key) -> const boost::json::string* {
    const boost::json::value* v = answer.if_contains(key);
    return v ? v->if_string() : nullptr;
  };
  if (const auto* q = text("q")) request.q = q->empty() ? "*" : std::string(*q);
  if (const auto* f = text("filter_by"); f && !f->empty()) {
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
      fields.push_back(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    request.query_by = std::move(fields);
  }
  return changes;
}

}  // namespace halvex::server
