// merge_overlay_into_response: shadowed hits out, matching overlay documents appended.
#include "collection/overlay_merge.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "filter/document_match.hpp"
#include "search/pinned_hits.hpp"
#include "search/request_filter.hpp"
#include "text/case_mapping.hpp"
#include "text/tokenizer.hpp"

namespace halvex::collection {
namespace {

std::string_view hit_id(const search::SearchHit& hit) {
  if (const auto* obj = hit.document().if_object()) {
    if (auto it = obj->find("id"); it != obj->end() && it->value().is_string()) {
      const auto& s = it->value().get_string();
      return {s.data(), s.size()};
    }
  }
  return {};
}

// "title:2" names the field `title` when the text after the last ':' reads as a float.
std::string_view field_name_of(std::string_view entry) {
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return entry;
  const std::string_view weight = entry.substr(colon + 1);
  float f = 0;
  auto [end, ec] = std::from_chars(weight.data(), weight.data() + weight.size(), f);
  if (ec == std::errc() && end == weight.data() + weight.size() && !weight.empty()) {
    return entry.substr(0, colon);
  }
  return entry;
}

}  // namespace

void place_pins_over_overlay(search::SearchResponse& response, const Overlay& overlay,
                             const schema::Schema& schema, const search::SearchRequest& request,
                             const filter::FilterNode* filter,
                             const filter::JoinDocumentMatcher* join,
                             std::vector<std::optional<search::SearchHit>> segment_pins) {
  const std::vector<search::PinnedHit> pins = search::request_pins(request);
  if (pins.empty()) return;
  std::optional<filter::FilterNode> scope;
  if (!request.added_filters.empty()) {
    if (auto parsed = search::parse_scope_filter(request, schema); parsed && *parsed) {
      scope = std::move(**parsed);
    } else if (!parsed) {
      return;  // refused before the search ran; nothing is pinned past a key's filter
    }
  }
  std::unordered_set<std::string_view> hidden;
  for (std::string_view id : search::request_hidden_ids(request)) hidden.insert(id);
  std::vector<std::optional<search::SearchHit>> resolved(pins.size());
  for (std::size_t p = 0; p < pins.size(); ++p) {
    const std::string_view id = pins[p].id;
    if (const schema::TypedDocument* d = overlay.get(id)) {
      if (scope && !filter::document_matches_filter(*scope, *d, join)) continue;
      if (request.filter_curated_hits &&
          (hidden.contains(id) || (filter && !filter::document_matches_filter(*filter, *d, join)))) {
        continue;
      }
      search::SearchHit hit;
      hit.set_document(d->to_json(schema));
      resolved[p] = std::move(hit);
    } else if (!overlay.contains(id) && p < segment_pins.size()) {
      resolved[p] = std::move(segment_pins[p]);
    }
  }
  response.hits =
      search::place_pinned_hits(std::move(response.hits), pins, resolved, request.per_page);
}

search::SearchResponse merge_overlay_into_response(
    search::SearchResponse response, const Overlay& overlay, const schema::Schema& schema,
    const search::SearchRequest& request, const filter::FilterNode* filter,
    const filter::JoinDocumentMatcher* join) {
  if (overlay.empty()) return response;
  if (response.kind == search::SearchResponse::Kind::Grouped) {
    for (auto& group : response.grouped_hits) {
      const auto before = group.hits.size();
      std::erase_if(group.hits, [&](const auto& h) { return overlay.contains(hit_id(h)); });
      const auto removed = before - group.hits.size();
      group.found = group.found > removed ? group.found - removed : 0;
    }
    std::erase_if(response.grouped_hits, [](const auto& g) { return g.hits.empty(); });
    return response;
  }

  std::erase_if(response.hits, [&](const auto& h) { return overlay.contains(hit_id(h)); });
  std::unordered_set<std::string_view> hidden;
  for (std::string_view id : search::request_hidden_ids(request)) hidden.insert(id);

  const bool match_words = !request.q.empty() && request.q != "*";
  std::vector<std::string> words;
  std::vector<std::uint16_t> fields;
  if (match_words) {
    for (const auto& t : text::tokenize(request.q, schema.symbols_to_index, schema.token_separators)) {
      words.push_back(text::to_lowercase(t.text));
    }
    if (request.query_by.size() == 1 && request.query_by[0] == "*") {
      for (const auto& f : schema.fields) {
        const auto c = f.type.code;
        if (f.index && (c == schema::FieldType::String || c == schema::FieldType::StringArray ||
                        c == schema::FieldType::StringStar)) {
          fields.push_back(f.field_id);
        }
      }
    } else {
      for (const auto& entry : request.query_by) {
        if (auto id = schema.field_id(field_name_of(entry))) fields.push_back(*id);
      }
    }
  }

  // Every match counts; only those the page has room for become hits.
  const std::uint64_t room =
      request.per_page > response.hits.size() ? request.per_page - response.hits.size() : 0;
  std::uint64_t appended = 0;
  for (std::size_t i = 0; i < overlay.doc_count(); ++i) {
    const schema::TypedDocument& d = *overlay.doc_at(i);
    if (filter && !filter::document_matches_filter(*filter, d, join)) continue;
    if (!hidden.empty() && hidden.contains(d.id)) continue;
    std::uint64_t score = 0;
    if (match_words) {
      bool matched = false;
      auto score_text = [&](std::string_view text) {
        const std::string lower = text::to_lowercase(text);
        for (const auto& w : words) {
          if (lower.find(w) != std::string::npos) {
            ++score;
            matched = true;
          }
        }
      };
      for (std::uint16_t f : fields) {
        const schema::FieldValue* v = d.value_of(f);
        if (v == nullptr) continue;
        if (const auto* s = std::get_if<std::string>(&v->v)) {
          score_text(*s);
        } else if (const auto* list = std::get_if<schema::OptStringList>(&v->v)) {
          for (const auto& e : *list) {
            if (e) score_text(*e);
          }
        }
      }
      if (!matched) continue;
    }
    if (++appended > room) continue;
    search::SearchHit hit;
    hit.set_document(d.to_json(schema));
    hit.text_match = score > UINT64_MAX / 1'000'000 ? UINT64_MAX : score * 1'000'000;
    response.hits.push_back(std::move(hit));
  }

  response.found += appended;
  response.out_of += overlay.doc_count();
  // Any id the overlay does not hold resolves to the segment copy the search already pinned.
  const std::vector<search::PinnedHit> pins = search::request_pins(request);
  std::vector<std::optional<search::SearchHit>> segment_pins(pins.size());
  for (std::size_t p = 0; p < pins.size(); ++p) {
    auto it = std::ranges::find_if(
        response.hits, [&](const search::SearchHit& h) { return hit_id(h) == pins[p].id; });
    if (it != response.hits.end()) segment_pins[p] = *it;
  }
  place_pins_over_overlay(response, overlay, schema, request, filter, join,
                          std::move(segment_pins));
  if (response.hits.size() > request.per_page) response.hits.resize(request.per_page);
  return response;
}

}  // namespace halvex::collection
