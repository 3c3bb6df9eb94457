// Writing a stored document as JSON straight from its typed values.
#include "search/stored_document_json.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json_write.hpp"
#include "index/doc_store.hpp"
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

// A member of the written object: the id, a string read in place, a string[] column read at
// writing, or a typed value.
struct Member {
  enum class Kind : std::uint8_t { Text, List, Value };
  std::string_view key{};
  Kind kind = Kind::Text;
  std::string_view text{};
  const index::DocColumn* column = nullptr;
  const schema::FieldValue* value = nullptr;

  static Member of_text(std::string_view key, std::string_view text) {
    return {.key = key, .text = text};
  }
  static Member of_list(std::string_view key, const index::DocColumn& column) {
    return {.key = key, .kind = Kind::List, .column = &column};
  }
  static Member of_value(std::string_view key, const schema::FieldValue& value) {
    return {.key = key, .kind = Kind::Value, .value = &value};
  }
};

// Room for the members of one object: on the stack when there are few.
class MemberRoom {
 public:
  explicit MemberRoom(std::size_t count) {
    if (count > std::size(small_)) {
      large_.resize(count);
      data_ = large_.data();
    }
  }
  Member* data() { return data_; }

 private:
  Member small_[24];
  std::vector<Member> large_;
  Member* data_ = small_;
};

// Sorts `members` by key (insertion sort: few members, kept in order among equal keys) and
// writes them as one object; a later member of the same key replaces the earlier one.
void write_members(common::JsonWriter& w, Member* members, std::size_t n, std::uint32_t doc) {
  for (std::size_t i = 1; i < n; ++i) {
    const Member m = members[i];
    std::size_t j = i;
    for (; j > 0 && key_before(m.key, members[j - 1].key); --j) members[j] = members[j - 1];
    members[j] = m;
  }
  thread_local std::vector<std::optional<std::string_view>> elements;
  w.begin_object();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && members[i + 1].key == members[i].key) continue;
    const Member& m = members[i];
    w.key(m.key);
    switch (m.kind) {
      case Member::Kind::Text:
        w.string(m.text);
        break;
      case Member::Kind::List:
        m.column->strings_of(doc, elements);
        w.begin_array();
        for (const auto& e : elements) {
          if (e) {
            w.string(*e);
          } else {
            w.null();
          }
        }
        w.end_array();
        break;
      case Member::Kind::Value:
        write_field_value(w, *m.value);
        break;
    }
  }
  w.end_object();
}

}  // namespace

void write_stored_document(common::JsonWriter& w, const schema::TypedDocument& doc,
                           const schema::Schema& schema) {
  if (schema.nested) {
    w.value(doc.to_json(schema));
    return;
  }
  MemberRoom room(schema.fields.size() + 1);
  Member* members = room.data();
  std::size_t n = 0;
  members[n++] = Member::of_text("id", doc.id);
  for (std::size_t pos = 0; pos < schema.fields.size(); ++pos) {
    if (const schema::FieldValue* v = doc.value_of(static_cast<std::uint16_t>(pos))) {
      members[n++] = Member::of_value(schema.fields[pos].name, *v);
    }
  }
  write_members(w, members, n, doc.doc_number);
}

void write_stored_document(common::JsonWriter& w, const index::DocStore& store, std::uint32_t doc,
                           const schema::Schema& schema) {
  if (schema.nested) {
    if (auto typed = store.get_document(doc)) {
      write_stored_document(w, *typed, schema);
    } else {
      w.null();
    }
    return;
  }
  const std::size_t fields = std::min(schema.fields.size(), store.columns.size());
  MemberRoom room(fields + 1);
  Member* members = room.data();
  // Values other than strings are copied out; room for all first, so pointers stay valid.
  thread_local std::vector<schema::FieldValue> values;
  values.clear();
  values.reserve(fields);
  for (const index::DocColumn& c : store.columns) c.prefetch(doc);
  std::size_t n = 0;
  members[n++] =
      Member::of_text("id", doc < store.ids.size() ? store.ids[doc] : std::string_view());
  for (std::size_t pos = 0; pos < fields; ++pos) {
    const index::DocColumn& c = store.columns[pos];
    const std::string_view key = schema.fields[pos].name;
    if (const auto text = c.string_of(doc)) {
      members[n++] = Member::of_text(key, *text);
    } else if (std::holds_alternative<index::DocColumn::StringArray>(c.v)) {
      if (c.has_value(doc)) members[n++] = Member::of_list(key, c);
    } else if (auto value = c.get(doc)) {
      values.push_back(std::move(*value));
      members[n++] = Member::of_value(key, values.back());
    }
  }
  write_members(w, members, n, doc);
  values.clear();  // no large value stays with the thread
}

}  // namespace halvex::search
