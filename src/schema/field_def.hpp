// FieldDef and EmbedConfig: one field of a schema as its author wrote it.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema/field_type.hpp"

namespace halvex::schema {

// The embedding model that fills a field.
struct EmbedModelConfig {
  std::string model_name;
  std::optional<std::string> url;
  std::optional<std::string> api_key;  // secret: descriptions show a masked form only

  bool operator==(const EmbedModelConfig&) const = default;
};

// How a field's values are produced by an embedding model.
struct EmbedConfig {
  std::vector<std::string> from;  // source field names
  EmbedModelConfig model_config;

  bool operator==(const EmbedConfig&) const = default;
};

// Members in declaration order; the array form of the JSON reader follows this order.
struct FieldDef {
  std::string name;
  FieldType type;
  bool facet = false;
  bool index = true;
  bool optional = false;
  bool sort = false;
  bool stem = true;
  std::optional<std::string> locale;
  std::optional<std::uint16_t> num_dim;
  std::optional<VecDist> vec_dist;
  std::optional<std::string> reference;
  bool drop = false;
  std::optional<std::string> stem_dictionary;
  std::optional<EmbedConfig> embed;

  // Runtime: position in the schema's field list, set by Schema::prepare; never serialised.
  std::uint16_t field_id = 0;

  // Adds the member "fields" to `obj`: one object per field, in list order, in the
  // description's form (see schema_description.hpp).
  static void to_json(boost::json::object& obj, const std::vector<FieldDef>& fields);

  bool operator==(const FieldDef&) const = default;

  // object, object[] and auto fields: they take no typed value of their own; discovery adds the
  // fields found under them.
  bool is_discoverable() const {
    return type == FieldType::Object || type == FieldType::ObjectArray || type == FieldType::Auto;
  }
};

}  // namespace halvex::schema
