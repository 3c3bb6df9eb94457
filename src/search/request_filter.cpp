#include "search/request_filter.hpp"

#include <utility>
#include <vector>

#include "filter/parser.hpp"

namespace halvex::search {

bool request_has_filter(const SearchRequest& request) {
  return request.filter_by.has_value() || !request.added_filters.empty();
}

Result<std::optional<filter::FilterNode>> parse_request_filter(const SearchRequest& request,
                                                               const schema::Schema& schema) {
  if (request.added_filters.empty()) {
    if (!request.filter_by) return std::optional<filter::FilterNode>();
    return filter::parse_filter(*request.filter_by, schema);
  }
  std::vector<filter::FilterNode> parts;
  parts.reserve(request.added_filters.size() + 1);
  auto add = [&](const std::string& text) -> Status {
    auto parsed = filter::parse_filter(text, schema);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (*parsed) parts.push_back(std::move(**parsed));
    return {};
  };
  for (const std::string& text : request.added_filters) {
    if (auto s = add(text); !s) return std::unexpected(std::move(s.error()));
  }
  if (request.filter_by) {
    if (auto s = add(*request.filter_by); !s) return std::unexpected(std::move(s.error()));
  }
  return filter::and_all(std::move(parts));
}

}  // namespace halvex::search
