// infer_auto_fields.
#include "schema/auto_fields.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "schema/flat_view.hpp"
#include "schema/schema_def.hpp"
#include "schema/sorted_members.hpp"

namespace halvex::schema {
namespace {

namespace json = boost::json;

// Finds document keys that the schema does not name yet but that fall under one of its object
// parents or auto patterns, and makes a field definition for each. It gathers parents and patterns
// first, then walks the documents in order, matching each key and typing it from its JSON value.
// The set of known names is shared across all documents and grows with each added field, so a key
// is added at most once. The schema itself is not changed: the caller receives the new fields.
bool matches_pattern(std::string_view pattern, std::string_view key) {
  if (pattern == ".*") return true;
  if (pattern.ends_with(".*")) return key.starts_with(pattern.substr(0, pattern.size() - 2));
  return pattern == key;
}

// The dot must follow the parent directly: "addr" covers "addr.city" but neither "addr" nor
// "address". The length test comes first so that key[parent.size()] is a valid index.
bool under_parent(std::string_view parent, std::string_view key) {
  return key.size() > parent.size() && key.starts_with(parent) && key[parent.size()] == '.';
}

std::optional<FieldType> infer_type(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return FieldType::Bool;
    case json::kind::int64:
    case json::kind::uint64:
      return FieldType::Int64;
    case json::kind::double_:
      return FieldType::Float64;
    case json::kind::string:
      return FieldType::String;
    case json::kind::array:
      // The first element that is not null decides for the whole array, so [null, 3, "x"] gives
      // Int64Array. A nested object or array in that place gives no type.
      for (const json::value& el : v.get_array()) {
        if (el.is_null()) continue;
        switch (el.kind()) {
          case json::kind::bool_:
            return FieldType::BoolArray;
          case json::kind::string:
            return FieldType::StringArray;
          case json::kind::int64:
          case json::kind::uint64:
            return FieldType::Int64Array;
          case json::kind::double_:
            return FieldType::FloatArray;
          default:
            return std::nullopt;
        }
      }
      // Reached by an empty array or one holding only nulls.
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<std::vector<FieldDef>> infer_auto_fields(const Schema& schema,
                                                const std::vector<json::value>& docs) {
  // These views point at names inside schema.fields, so the schema must outlive the call's work on
  // them.
  std::vector<std::string_view> parents;
  std::vector<std::string_view> patterns;
  for (const FieldDef& f : schema.fields) {
    if (f.type == FieldType::Object || f.type == FieldType::ObjectArray) parents.push_back(f.name);
    if (f.type == FieldType::Auto) patterns.push_back(f.name);
  }
  std::vector<FieldDef> added;
  if (parents.empty() && patterns.empty()) return added;

  std::unordered_set<std::string> known;
  for (const FieldDef& f : schema.fields) known.insert(f.name);

  for (const json::value& doc : docs) {
    if (!doc.is_object()) continue;
    // Keys in ascending order: the flattened form with nested fields on, else the members.
    std::vector<std::pair<std::string_view, const json::value*>> members;
    // Declared outside the branch so that it lives as long as members, which refers to its
    // entries.
    FlatView flat;
    if (schema.enable_nested_fields) {
      auto view = FlatView::build(doc.get_object());
      if (!view) return std::unexpected(std::move(view.error()));
      flat = std::move(*view);
      for (const auto& [k, v] : flat.entries()) members.emplace_back(k, v);
    } else {
      for (const auto* m : sorted_members(doc.get_object())) {
        members.emplace_back(m->key(), &m->value());
      }
    }
    for (const auto& [key, value] : members) {
      if (key == "id" || key == "language" || known.contains(std::string(key))) continue;
      bool matched = false;
      for (std::string_view p : parents) matched = matched || under_parent(p, key);
      // A trailing ".*" makes the pattern a plain prefix test with no dot required: "attr.*" takes
      // "attr.size" and also "attribute".
      for (std::string_view p : patterns) matched = matched || matches_pattern(p, key);
      if (!matched) continue;
      auto type = infer_type(*value);
      // The key is not marked as known here, so a null or empty array in one document leaves a
      // later document free to type it.
      if (!type) continue;
      // Counts the field about to be added: 10 in the schema and 2 added so far make 13. Going
      // over the limit fails the whole call and drops the fields found before.
      const std::size_t total = schema.fields.size() + added.size() + 1;
      if (total > kMaxFields) {
        return fail(
            ErrorKind::BadRequest,
            fmt::format("Schema has {} fields, exceeding the maximum of {}.", total, kMaxFields));
      }
      known.emplace(key);
      FieldDef f;
      f.name = std::string(key);
      f.type = *type;
      f.optional = true;
      f.index = true;
      f.stem = true;
      added.push_back(std::move(f));
    }
  }
  return added;
}

}  // namespace halvex::schema
