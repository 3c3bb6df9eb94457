// Label-set encoding, debug rendering and hashing.
#include "observability/labels.hpp"

#include <fmt/format.h>

#include <functional>
#include <string_view>

#include "observability/metric_types.hpp"

namespace halvex::observability {
namespace {

// Turns each label record into three forms: exposition text, a debug string and a hash. Text
// values go through one helper that escapes them, so a quote or line feed in a collection name
// cannot break the sample line. The overloads share one field order, and a new field has to be
// added to all three forms as well as to the record. LabelHash picks the label_hash overload by
// record type, which lets one hasher serve every family.
std::string pair(std::string_view name, std::string_view value) {
  return fmt::format("{}=\"{}\"", name, escape_label_value(value));
}

// Seed and h play different parts, so swapping two field values generally changes the hash. The
// unsigned arithmetic wraps on overflow by design of the type.
std::size_t combine(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

std::size_t hash_text(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace

std::string encode_labels(const CollectionLabels& l) { return pair("collection", l.collection); }
std::string encode_labels(const IngestLabels& l) {
  return pair("collection", l.collection) + "," + pair("status", l.status);
}
// The code is a number, so it needs no escaping: 404 gives status_code="404".
std::string encode_labels(const StatusLabels& l) {
  return fmt::format("status_code=\"{}\"", l.status_code);
}
std::string encode_labels(const QueryLabels& l) {
  return pair("collection", l.collection) + "," + pair("query_type", l.query_type);
}
std::string encode_labels(const HttpRequestLabels& l) {
  return pair("method", l.method) + "," + pair("path", l.path);
}
std::string encode_labels(const IndexMemoryLabels& l) {
  return pair("collection", l.collection) + "," + pair("component", l.component);
}

std::string to_debug_string(const CollectionLabels& l) {
  // Doubled braces print as single ones, and {:?} quotes and escapes the string.
  return fmt::format("CollectionLabels {{ collection: {:?} }}", l.collection);
}
std::string to_debug_string(const IngestLabels& l) {
  return fmt::format("IngestLabels {{ collection: {:?}, status: {:?} }}", l.collection, l.status);
}
std::string to_debug_string(const StatusLabels& l) {
  return fmt::format("StatusLabels {{ status_code: {} }}", l.status_code);
}
std::string to_debug_string(const QueryLabels& l) {
  return fmt::format("QueryLabels {{ collection: {:?}, query_type: {:?} }}", l.collection,
                     l.query_type);
}
std::string to_debug_string(const HttpRequestLabels& l) {
  return fmt::format("HttpRequestLabels {{ method: {:?}, path: {:?} }}", l.method, l.path);
}
std::string to_debug_string(const IndexMemoryLabels& l) {
  return fmt::format("IndexMemoryLabels {{ collection: {:?}, component: {:?} }}", l.collection,
                     l.component);
}

std::size_t label_hash(const CollectionLabels& l) { return hash_text(l.collection); }
std::size_t label_hash(const IngestLabels& l) {
  return combine(hash_text(l.collection), hash_text(l.status));
}
// A single field needs no mixing.
std::size_t label_hash(const StatusLabels& l) { return std::hash<std::uint16_t>{}(l.status_code); }
std::size_t label_hash(const QueryLabels& l) {
  return combine(hash_text(l.collection), hash_text(l.query_type));
}
std::size_t label_hash(const HttpRequestLabels& l) {
  return combine(hash_text(l.method), hash_text(l.path));
}
std::size_t label_hash(const IndexMemoryLabels& l) {
  return combine(hash_text(l.collection), hash_text(l.component));
}

const char* query_type_label(std::string_view q, bool has_vector_query) {
  // For q="*" with a vector query this is false, giving "vector"; without one it gives
  // "filter_only".
  const bool has_text = !q.empty() && q != "*";
  if (has_text) return has_vector_query ? "hybrid" : "text";
  return has_vector_query ? "vector" : "filter_only";
}

}  // namespace halvex::observability
