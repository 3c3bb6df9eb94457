// A collection's description as JSON: CollectionSummary, FieldDef and the member writers.
//
// Two ways to write the same members and omissions: directly, member by member in declaration
// order (the endpoints that answer with one collection), or into a generic object whose keys
// come out sorted (the collection list, agent tools). An embedding api_key is masked, except
// by the direct field writer when its caller asks for the key in full (the collection list
// file, which must restore it).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema_def.hpp"

namespace halvex::common {
class JsonWriter;
}  // namespace halvex::common

namespace halvex::schema {

// The write overlay of a realtime collection.
struct OverlayStats {
  std::uint64_t num_documents = 0;
  std::uint64_t num_tombstones = 0;
  std::uint64_t last_compaction_at = 0;

  bool operator==(const OverlayStats&) const = default;
};

// A snapshot of a collection for its description; owns copies of everything.
struct CollectionSummary {
  std::string name;
  std::uint32_t num_documents = 0;
  std::vector<FieldDef> fields;
  std::optional<std::string> default_sorting_field;
  bool enable_nested_fields = false;
  std::vector<char32_t> token_separators;
  std::vector<char32_t> symbols_to_index;
  std::uint64_t created_at = 0;
  std::uint32_t num_memory_shards = 0;
  std::optional<std::string> index_mode;  // "realtime" for a realtime collection
  std::optional<boost::json::value> metadata;
  std::optional<std::vector<std::string>> synonym_sets;
  std::optional<OverlayStats> overlay;  // present exactly for a realtime collection
};

// The schema's part of a summary plus the live figures; `overlay` is used only when the schema
// is realtime. The live collection's `collection_summary` supplies the figures from its own
// snapshots.
CollectionSummary summarize_schema(std::string_view name, const Schema& schema,
                                   std::uint32_t num_documents, std::uint64_t created_at,
                                   const OverlayStats& overlay);

// The first 4 characters of a secret followed by "***" ("***" alone for 4 characters or fewer).
std::string mask_secret(std::string_view secret);

// How a field's embedding api_key is written: masked (descriptions) or in full (the stored
// collection list).
enum class ApiKeyForm { Masked, Full };

// Direct writing, members in declaration order.
void write_field_def(common::JsonWriter& w, const FieldDef& f,
                     ApiKeyForm api_key = ApiKeyForm::Masked);
void write_collection_summary(common::JsonWriter& w, const CollectionSummary& s);
std::string collection_summary_json(const CollectionSummary& s);

// One FieldDef as a generic object.
boost::json::object field_def_to_json(const FieldDef& f);
// The description as a generic object (sorted keys when written).
boost::json::object collection_summary_to_json(const CollectionSummary& s);

// Member writers: each adds one named member to `obj` (FieldDef::to_json adds "fields").
void overlay_stats_to_json(boost::json::object& obj, const OverlayStats& stats);
void json_field_u32(boost::json::object& obj, std::string_view name, std::uint32_t v);
void json_field_u64(boost::json::object& obj, std::string_view name, std::uint64_t v);
void json_field_bool(boost::json::object& obj, std::string_view name, bool v);
void json_field_opt_string(boost::json::object& obj, std::string_view name,
                           const std::optional<std::string>& v);  // null when absent
// Precondition: `chars` is not empty.
void json_field_char_list(boost::json::object& obj, std::string_view name,
                          const std::vector<char32_t>& chars);
void json_field_opt_value(boost::json::object& obj, std::string_view name,
                          const std::optional<boost::json::value>& v);  // null when absent
void json_field_opt_string_list(boost::json::object& obj, std::string_view name,
                                const std::optional<std::vector<std::string>>& v);
void json_field_string_list(boost::json::object& obj, std::string_view name,
                            const std::vector<std::string>& v);

// One character as its UTF-8 bytes (nothing for a value that is not a scalar value).
std::string char_to_utf8(char32_t c);

}  // namespace halvex::schema
