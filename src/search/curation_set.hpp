// CurationSet and its items: the records of a named, ordered list of curation rules.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvex::search {

// Which searches an item applies to. Without `query` and `filter_by` it applies to none.
struct CurationRule {
  std::optional<std::string> query;  // "*": every query; compared lower-cased
  std::optional<std::string> match;  // "contains"; anything else: the whole query
  std::optional<std::string> filter_by;
  std::optional<std::vector<std::string>> tags;

  bool operator==(const CurationRule&) const = default;
};

struct CurationInclude {
  std::string id;
  std::uint64_t position = 0;

  bool operator==(const CurationInclude&) const = default;
};

struct CurationExclude {
  std::string id;

  bool operator==(const CurationExclude&) const = default;
};

// Absent optional members stay absent: how a search counts them is the search's reading
// (stop_processing absent counts as true, the other two booleans as false).
struct CurationItem {
  std::string id;
  CurationRule rule;
  std::optional<std::vector<CurationInclude>> includes;
  std::optional<std::vector<CurationExclude>> excludes;
  std::optional<std::string> filter_by;
  std::optional<std::string> sort_by;
  std::optional<std::string> replace_query;
  std::optional<bool> remove_matched_tokens;
  std::optional<bool> filter_curated_hits;
  std::optional<bool> stop_processing;
  std::optional<std::int64_t> effective_from_ts;
  std::optional<std::int64_t> effective_to_ts;
  std::optional<boost::json::value> metadata;  // never JSON null

  bool operator==(const CurationItem&) const = default;
};

struct CurationSet {
  std::string name;
  std::optional<std::string> description;
  std::vector<CurationItem> items;  // stored order

  bool operator==(const CurationSet&) const = default;
};

}  // namespace halvex::search
