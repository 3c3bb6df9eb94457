// Reference includes: `$Name(fields)` entries of include_fields and their expansion into hits.
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <tuple>

#include "collection/request_joins.hpp"
#include "filter/unicode.hpp"
#include "search/answer_budget.hpp"
#include "search/key_projection.hpp"
#include "search/sort_parser_text.hpp"

namespace halvex::collection {
namespace {

bool is_name_char(char32_t c) {
  return c == '_' || c == '-' ||
         (c < 0x80 ? std::isalnum(static_cast<int>(c)) != 0 : filter::detail::is_alphanumeric(c));
}

// The keys of a hit's reference member by the reference index's rules: strings, integers in
// decimal, and the strings and integers of an array.
void json_keys(const boost::json::value& v, std::vector<std::string>& out, bool nested = false) {
  if (const auto* s = v.if_string()) {
    out.emplace_back(s->data(), s->size());
  } else if (const auto* i = v.if_int64()) {
    out.push_back(std::to_string(*i));
  } else if (const auto* u = v.if_uint64()) {
    out.push_back(std::to_string(*u));
  } else if (const auto* a = v.if_array(); a != nullptr && !nested) {
    for (const auto& e : *a) json_keys(e, out, true);
  }
}

// Keeps the first of each key, in order.
void drop_repeated_keys(std::vector<std::string>& keys) {
  if (keys.size() < 2) return;
  std::vector<bool> repeat(keys.size(), false);
  if (keys.size() <= 16) {
    for (std::size_t i = 1; i < keys.size(); ++i) {
      repeat[i] = std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i), keys[i]) !=
                  keys.begin() + static_cast<std::ptrdiff_t>(i);
    }
  } else {
    absl::flat_hash_set<std::string_view> seen;
    seen.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) repeat[i] = !seen.insert(keys[i]).second;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (repeat[i]) continue;
    if (kept != i) keys[kept] = std::move(keys[i]);
    ++kept;
  }
  keys.resize(kept);
}

// `*` alone (or no field) asks for the whole document; `*` beside a name does not.
bool is_whole(const ReferenceInclude& include) {
  return include.fields.empty() || (include.fields.size() == 1 && include.fields[0] == "*");
}

}  // namespace

std::vector<ReferenceInclude> parse_reference_includes(std::string_view text) {
  std::vector<ReferenceInclude> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      filter::detail::next_code_point(text, i);
      continue;
    }
    ++i;
    const std::size_t name_start = i;
    std::size_t name_end = i;
    while (name_end < text.size()) {
      std::size_t next = name_end;
      if (!is_name_char(filter::detail::next_code_point(text, next))) break;
      name_end = next;
    }
    i = name_end;
    if (i >= text.size() || text[i] != '(') continue;
    // The field text up to the matching ')', or to the end without one.
    int depth = 0;
    const std::size_t open = i;
    std::size_t close = text.size();
    for (std::size_t j = open; j < text.size(); ++j) {
      if (text[j] == '(') ++depth;
      if (text[j] == ')' && --depth == 0) {
        close = j;
        break;
      }
    }
    ReferenceInclude include;
    include.name = std::string(text.substr(name_start, name_end - name_start));
    const std::string_view fields = text.substr(open + 1, close - open - 1);
    std::size_t start = 0;
    while (start <= fields.size()) {
      std::size_t comma = fields.find(',', start);
      if (comma == std::string_view::npos) comma = fields.size();
      const auto piece = search::detail::trim_white_space(fields.substr(start, comma - start));
      if (!piece.empty()) include.fields.emplace_back(piece);
      start = comma + 1;
    }
    out.push_back(std::move(include));
    i = close < text.size() ? close + 1 : text.size();
  }
  return out;
}

Status RequestJoins::expand_reference_includes(search::SearchResponse& response,
                                               std::string_view include_fields,
                                               search::AnswerBudget* budget,
                                               const search::QueryDeadline& deadline) const {
  std::vector<ReferenceInclude> includes = parse_reference_includes(include_fields);
  if (includes.empty()) return {};
  // An entry repeated as it stands adds the same documents again: expanded once.
  {
    // Name, whole document, the fields asked for in order.
    using Entry = std::tuple<std::string, bool, std::vector<std::string>>;
    std::vector<Entry> seen;
    std::erase_if(includes, [&](const ReferenceInclude& include) {
      std::vector<std::string> fields = include.fields;
      std::ranges::sort(fields);
      fields.erase(std::ranges::unique(fields).begin(), fields.end());
      Entry entry{include.name, is_whole(include), std::move(fields)};
      if (std::ranges::find(seen, entry) != seen.end()) return true;
      seen.push_back(std::move(entry));
      return false;
    });
  }
  std::vector<search::SearchHit*> hits;
  for (auto& h : response.hits) hits.push_back(&h);
  for (auto& g : response.grouped_hits) {
    for (auto& h : g.hits) hits.push_back(&h);
  }
  // The documents added so far, every hit's (the first's too: what is free there is the hit's
  // own document): they stay within what the budget has left, which the answer's writer then
  // takes as it writes them.
  std::uint64_t added = 0;
  // A clock read per 8 hits, and within one hit's list per 16 of its keys.
  search::PhaseDeadline hit_stop(search::SearchPhase::Answer, deadline, 8);
  search::PhaseDeadline key_stop(search::SearchPhase::Includes, deadline, 16);
  for (const ReferenceInclude& include : includes) {
    const auto joined = target(include.name);
    if (!joined) continue;
    const auto ref_field = reference_field_to(*searched_schema_, joined->resolved(), include.name);
    if (!ref_field) continue;
    const std::string& member = searched_schema_->fields[*ref_field].name;
    const bool whole = is_whole(include);
    std::vector<std::string> keys;
    for (search::SearchHit* hit : hits) {
      if (hit_stop.passed()) return std::unexpected(search::query_timed_out());
      auto* doc = hit->document().if_object();
      if (doc == nullptr) continue;
      keys.clear();
      if (const auto* value = doc->if_contains(member)) json_keys(*value, keys);
      // A key the stored list repeats adds its document once, where it first stands.
      drop_repeated_keys(keys);
      boost::json::array found;
      std::uint64_t hit_added = 0;
      for (const std::string& key : keys) {
        if (key_stop.passed()) return std::unexpected(search::query_timed_out());
        const auto copy = joined->find_live(key);
        if (!copy) continue;
        const auto typed = joined->document_of(*copy);
        if (!typed) continue;
        boost::json::value json = typed->to_json(joined->schema());
        if (auto* obj = json.if_object(); obj != nullptr && !whole) {
          boost::json::object kept;
          for (const auto& m : *obj) {
            const std::string_view name = m.key();
            if (name == "id" || std::ranges::find(include.fields, name) != include.fields.end()) {
              kept.emplace(name, m.value());
            }
          }
          json = std::move(kept);
        }
        // A scoped key's field lists hold for the referenced document too.
        search::project_key_document(key_fields_, joined->schema().enable_nested_fields, json);
        const std::uint64_t bytes = search::estimated_json_bytes(json);
        hit_added += bytes;
        if (budget != nullptr) {
          added += bytes;
          if (!budget->fits(added)) {
            budget->take(added);  // spent: the request's other searches stop too
            return std::unexpected(search::answer_too_large(budget->limit()));
          }
        }
        found.push_back(std::move(json));
      }
      if (found.empty()) continue;
      hit->included_bytes += hit_added;
      if (found.size() == 1) {
        (*doc)[include.name] = std::move(found[0]);
      } else {
        (*doc)[include.name] = std::move(found);
      }
    }
  }
  return {};
}

}  // namespace halvex::collection
