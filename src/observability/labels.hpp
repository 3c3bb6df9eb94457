// Label sets of the metric families: plain records whose fields are the label names, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvex::observability {

struct CollectionLabels {
  std::string collection;
  bool operator==(const CollectionLabels&) const = default;
};

struct IngestLabels {
  std::string collection;
  std::string status;
  bool operator==(const IngestLabels&) const = default;
};

struct StatusLabels {
  std::uint16_t status_code = 0;
  bool operator==(const StatusLabels&) const = default;
};

struct QueryLabels {
  std::string collection;
  std::string query_type;  // "text", "hybrid", "vector" or "filter_only"
  bool operator==(const QueryLabels&) const = default;
};

struct HttpRequestLabels {
  std::string method;
  std::string path;  // the route's path pattern
  bool operator==(const HttpRequestLabels&) const = default;
};

struct IndexMemoryLabels {
  std::string collection;
  std::string component;
  bool operator==(const IndexMemoryLabels&) const = default;
};

// The text inside a sample's braces: labels in field order, `name="value"` joined by commas,
// values escaped; status_code as plain decimal digits.
std::string encode_labels(const CollectionLabels& l);
std::string encode_labels(const IngestLabels& l);
std::string encode_labels(const StatusLabels& l);
std::string encode_labels(const QueryLabels& l);
std::string encode_labels(const HttpRequestLabels& l);
std::string encode_labels(const IndexMemoryLabels& l);

// The type name followed by its fields in order: `QueryLabels { collection: "a", ... }`.
std::string to_debug_string(const CollectionLabels& l);
std::string to_debug_string(const IngestLabels& l);
std::string to_debug_string(const StatusLabels& l);
std::string to_debug_string(const QueryLabels& l);
std::string to_debug_string(const HttpRequestLabels& l);
std::string to_debug_string(const IndexMemoryLabels& l);

// Hashing over every field, for a family's map.
std::size_t label_hash(const CollectionLabels& l);
std::size_t label_hash(const IngestLabels& l);
std::size_t label_hash(const StatusLabels& l);
std::size_t label_hash(const QueryLabels& l);
std::size_t label_hash(const HttpRequestLabels& l);
std::size_t label_hash(const IndexMemoryLabels& l);

struct LabelHash {
  template <class L>
  std::size_t operator()(const L& l) const {
    return label_hash(l);
  }
};

// The query_type label of a search: "text" with query text and no vector query, "hybrid" with
// both, "vector" with only a vector query, "filter_only" with neither. A query text that is
// empty or a lone "*" counts as none.
const char* query_type_label(std::string_view q, bool has_vector_query);

}  // namespace halvex::observability
