// Schema: a collection's schema, its declared members and the runtime tables derived from them.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "schema/field_def.hpp"
#include "schema/field_type.hpp"
#include "schema/language.hpp"
#include "schema/runtime_schema.hpp"

namespace halvex::schema {

// A schema never holds more fields than this (field ids must fit one byte in documents).
inline constexpr std::size_t kMaxFields = 256;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

using FieldIdMap = std::unordered_map<std::string, std::uint16_t, StringHash, std::equal_to<>>;

// Declared members in declaration order; the array form of the JSON reader follows this order.
struct Schema {
  std::string name;
  std::vector<FieldDef> fields;
  std::optional<std::string> default_sorting_field;
  bool enable_nested_fields = false;
  std::vector<char32_t> symbols_to_index;
  std::vector<char32_t> token_separators;
  Language default_language = Language::English;
  bool persistence_enabled = true;
  IndexMode index_mode = IndexMode::Batch;
  std::optional<boost::json::value> metadata;
  std::optional<std::vector<std::string>> synonym_sets;
  std::optional<std::vector<std::string>> curation_sets;

  // Runtime members, rebuilt whole by prepare(); never serialised.
  FieldIdMap field_id_map;
  std::vector<std::string> geo_fields;  // names of geopoint (not geopoint[]) fields
  std::optional<NestedTables> nested;   // present exactly when enable_nested_fields
  // Set on a scoped key's view of a schema (search/key_schema_view.hpp), never by prepare():
  // the complete schema, which the key's own filter is read against.
  std::shared_ptr<const Schema> complete;

  // Derives field ids, the name map, geo_fields, FloatArray dimensions and the nested tables.
  // Needs exclusive access: run it before the schema is shared. Never fails.
  void prepare();

  // The id of the field of exactly this name (the last one when names repeat).
  std::optional<std::uint16_t> field_id(std::string_view name) const;

  // The field of exactly this name, or nullptr. Valid while the schema is unchanged.
  const FieldDef* field(std::string_view name) const;
};

}  // namespace halvex::schema
