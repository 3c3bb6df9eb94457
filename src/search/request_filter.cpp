/*
 * Parses each filter text of a request separately and joins the resulting trees with AND, so an
 * operator in one text cannot regroup another. parse_request_filter chooses the request's own
 * texts, and parse_scope_filter leaves them out. The joining goes through parse_and_join, which
 * stops at the first error. Two counts work by position: key filters must lead the added list and
 * rule filters must end the request's parts, or a text is parsed against the wrong schema.
 */
#include "search/request_filter.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "filter/parser.hpp"
#include "schema/schema_def.hpp"

namespace halvex::search {

bool request_has_filter(const SearchRequest& request) {
  // Looks at presence, not content: a blank filter_by gives true here although parsing it yields
  // no tree.
  return request.filter_by.has_value() || !request.filter_by_parts.empty() ||
         !request.added_filters.empty();
}

namespace {

// Each text parsed alone, the trees joined with AND. Every filter but the request's own is of
// another source (filter::FilterSource): the added ones, the rules' and a preset's.
Result<std::optional<filter::FilterNode>> parse_and_join(const std::vector<std::string>& added,
                                                         std::size_t key_filters,
                                                         std::span<const std::string> own,
                                                         std::size_t rule_filters,
                                                         bool own_from_preset,
                                                         const schema::Schema& schema) {
  using filter::FilterSource;
  std::vector<filter::FilterNode> parts;
  parts.reserve(added.size() + 1);
  auto add = [&](const std::string& text, const schema::Schema& fields,
                 FilterSource source) -> Status {
    auto parsed = filter::parse_filter(text, fields, source);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // A blank text parses to no tree and adds no condition, rather than failing the request.
    if (*parsed) parts.push_back(std::move(**parsed));
    return {};
  };
  // A scoped key's own filters may name the fields its lists hide.
  const schema::Schema& complete = schema.complete ? *schema.complete : schema;
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (auto s = add(added[i], i < key_filters ? complete : schema, FilterSource::Other); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  // The last `rule_filters` of them are curation rules' filters: the operator's.
  const std::size_t first_rule = own.size() - std::min(rule_filters, own.size());
  for (std::size_t i = 0; i < own.size(); ++i) {
    const bool rule = i >= first_rule;
    const FilterSource source =
        rule || own_from_preset ? FilterSource::Other : FilterSource::Request;
    if (auto s = add(own[i], rule ? complete : schema, source); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  return filter::and_all(std::move(parts));
}

}  // namespace

Result<std::optional<filter::FilterNode>> parse_request_filter(const SearchRequest& request,
                                                               const schema::Schema& schema) {
  const bool preset = request.filter_by_from_preset;
  // When parts are present they replace filter_by, which is then not read.
  if (!request.filter_by_parts.empty()) {
    return parse_and_join(request.added_filters, request.key_filters, request.filter_by_parts,
                          request.rule_filters, preset, schema);
  }
  // A single text needs no joining and is parsed directly, always against the given schema.
  if (request.added_filters.empty()) {
    if (!request.filter_by) return std::optional<filter::FilterNode>();
    return filter::parse_filter(
        *request.filter_by, schema,
        preset ? filter::FilterSource::Other : filter::FilterSource::Request);
  }
  if (!request.filter_by)
    return parse_and_join(request.added_filters, request.key_filters, {}, 0, preset, schema);
  // The span views filter_by in place as a list of one, which works because the request outlives
  // the call.
  return parse_and_join(request.added_filters, request.key_filters,
                        std::span(&*request.filter_by, 1), 0, preset, schema);
}

Result<std::optional<filter::FilterNode>> parse_scope_filter(const SearchRequest& request,
                                                             const schema::Schema& schema) {
  return parse_and_join(request.added_filters, request.key_filters, {}, 0, false, schema);
}

}  // namespace halvex::search
