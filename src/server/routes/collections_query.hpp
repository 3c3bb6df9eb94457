// Query-string parameters of the collection and document handlers: form-encoded pairs read
// by name, each at most once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.hpp"

namespace halvex::server {

class QueryParams {
 public:
  // Decodes every pair ("+" is a space, percent escapes decoded).
  explicit QueryParams(std::string_view query);

  // Each reader refuses a parameter given twice ("duplicate field `{}`") and a value that
  // does not fit, with the plain-text 400 of the query-string reader.
  std::expected<std::optional<std::string>, Response> text(std::string_view name) const;
  std::expected<std::optional<bool>, Response> boolean(std::string_view name) const;
  std::expected<std::optional<std::uint64_t>, Response> u64(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace halvex::server
