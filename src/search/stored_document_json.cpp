// Writing a stored document as JSON straight from its typed values.
#include "search/stored_document_json.hpp"

#include <boost/json/value.hpp>
#include <cmath>
#include <string_view>
#include <vector>

#include "common/json_write.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::search {
namespace {

void write_field_value(common::JsonWriter& w, const schema::FieldValue& value) {
  const auto& v = value.v;
  if (const auto* s = std::get_if<std::string>(&v)) {
    w.string(*s);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    w.i64(*i);
  } else if (const auto* i32 = std::get_if<std::int32_t>(&v)) {
    w.i64(*i32);
  } else if (const auto* d = std::get_if<double>(&v)) {
    if (std::isfinite(*d)) {
      w.f64(*d);
    } else {
      w.null();
    }
  } else if (const auto* b = std::get_if<bool>(&v)) {
    w.boolean(*b);
  } else if (const auto* list = std::get_if<schema::OptStringList>(&v)) {
    w.begin_array();
    for (const auto& e : *list) {
      if (e) {
        w.string(*e);
      } else {
        w.null();
      }
    }
    w.end_array();
  } else {
    w.value(value.to_json());
  }
}

// Byte order of two keys, most often told by their first bytes.
bool key_before(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

}  // namespace

void write_stored_document(common::JsonWriter& w, const schema::TypedDocument& doc,
                           const schema::Schema& schema) {
  if (schema.nested) {
    w.value(doc.to_json(schema));
    return;
  }
  // (key, value) in to_json's order; a null value stands for the id.
  struct Member {
    std::string_view key;
    const schema::FieldValue* value;
  };
  Member small[24];
  std::vector<Member> large;
  Member* members = small;
  if (schema.fields.size() + 1 > std::size(small)) {
    large.resize(schema.fields.size() + 1);
    members = large.data();
  }
  std::size_t n = 0;
  members[n++] = {"id", nullptr};
  for (std::size_t pos = 0; pos < schema.fields.size(); ++pos) {
    if (const schema::FieldValue* v = doc.value_of(static_cast<std::uint16_t>(pos))) {
      members[n++] = {schema.fields[pos].name, v};
    }
  }
  // Insertion sort: few members, kept in order among equal keys, no buffer.
  for (std::size_t i = 1; i < n; ++i) {
    const Member m = members[i];
    std::size_t j = i;
    for (; j > 0 && key_before(m.key, members[j - 1].key); --j) members[j] = members[j - 1];
    members[j] = m;
  }
  w.begin_object();
  for (std::size_t i = 0; i < n; ++i) {
    // A later member of the same key replaced the earlier one's value.
    if (i + 1 < n && members[i + 1].key == members[i].key) continue;
    w.key(members[i].key);
    if (members[i].value == nullptr) {
      w.string(doc.id);
    } else {
      write_field_value(w, *members[i].value);
    }
  }
  w.end_object();
}

}  // namespace halvex::search
