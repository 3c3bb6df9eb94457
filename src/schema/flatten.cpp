// flatten_nested_fields.
#include "schema/flatten.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "schema/json_limits.hpp"
#include "schema/sorted_members.hpp"

namespace halvex::schema {
namespace {

namespace json = boost::json;

std::string join_key(std::string_view parent, std::string_view child) {
  std::string key;
  key.reserve(parent.size() + 1 + child.size());
  key.append(parent).push_back('.');
  key.append(child);
  return key;
}

void flatten_array_of_objects(std::string_view parent, const json::array& arr, json::object& out) {
  // Keys in order of first appearance: elements in order, each element's keys sorted.
  std::vector<std::string_view> keys;
  for (const json::value& el : arr) {
    if (!el.is_object()) continue;
    for (const auto* m : sorted_members(el.get_object())) {
      std::string_view k = m->key();
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
  }
  for (std::string_view k : keys) {
    json::array column;
    column.reserve(arr.size());
    for (const json::value& el : arr) {
      const json::value* v = el.is_object() ? el.get_object().if_contains(k) : nullptr;
      column.push_back(v ? *v : json::value(nullptr));
    }
    out.insert_or_assign(join_key(parent, k), std::move(column));
  }
}

Status flatten_into(const json::object& obj, std::string_view prefix, std::size_t depth,
                    json::object& out) {
  if (depth > kMaxJsonDepth) {
    return fail(ErrorKind::BadRequest,
                fmt::format("Document nesting exceeds the maximum depth of {}.", kMaxJsonDepth));
  }
  for (const auto* m : sorted_members(obj)) {
    std::string key = prefix.empty() ? std::string(m->key()) : join_key(prefix, m->key());
    const json::value& v = m->value();
    if (v.is_object()) {
      if (auto st = flatten_into(v.get_object(), key, depth + 1, out); !st) return st;
    } else if (v.is_array() && !v.get_array().empty() && v.get_array()[0].is_object()) {
      flatten_array_of_objects(key, v.get_array(), out);
    } else {
      out.insert_or_assign(key, v);
    }
  }
  return {};
}

}  // namespace

Result<json::object> flatten_nested_fields(const json::object& obj) {
  json::object out;
  if (auto st = flatten_into(obj, {}, 1, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace halvex::schema
