#include "search/request_filter.hpp"

#include <span>
#include <utility>
#include <vector>

#include "filter/parser.hpp"

namespace halvex::search {

bool request_has_filter(const SearchRequest& request) {
  return request.filter_by.has_value() || !request.filter_by_parts.empty() ||
         !request.added_filters.empty();
}

namespace {

// Each text parsed alone, the trees joined with AND.
Result<std::optional<filter::FilterNode>> parse_and_join(const std::vector<std::string>& added,
                                                         std::span<const std::string> own,
                                                         const schema::Schema& schema) {
  std::vector<filter::FilterNode> parts;
  parts.reserve(added.size() + 1);
  auto add = [&](const std::string& text) -> Status {
    auto parsed = filter::parse_filter(text, schema);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (*parsed) parts.push_back(std::move(**parsed));
    return {};
  };
  for (const std::string& text : added) {
    if (auto s = add(text); !s) return std::unexpected(std::move(s.error()));
  }
  for (const std::string& text : own) {
    if (auto s = add(text); !s) return std::unexpected(std::move(s.error()));
  }
  return filter::and_all(std::move(parts));
}

}  // namespace

Result<std::optional<filter::FilterNode>> parse_request_filter(const SearchRequest& request,
                                                               const schema::Schema& schema) {
  if (!request.filter_by_parts.empty()) {
    return parse_and_join(request.added_filters, request.filter_by_parts, schema);
  }
  if (request.added_filters.empty()) {
    if (!request.filter_by) return std::optional<filter::FilterNode>();
    return filter::parse_filter(*request.filter_by, schema);
  }
  if (!request.filter_by) return parse_and_join(request.added_filters, {}, schema);
  return parse_and_join(request.added_filters, std::span(&*request.filter_by, 1), schema);
}

Result<std::optional<filter::FilterNode>> parse_scope_filter(const SearchRequest& request,
                                                             const schema::Schema& schema) {
  return parse_and_join(request.added_filters, {}, schema);
}

}  // namespace halvex::search
