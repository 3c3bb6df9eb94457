// flatten_nested_fields and the FlatView it is built on.
//
// Members are processed in ascending key order and appended to a list; a later key replaces an
// earlier one of the same name, so after a stable sort by key the last entry of each key wins.
#include "schema/flatten.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "schema/flat_view.hpp"
#include "schema/json_limits.hpp"
#include "schema/sorted_members.hpp"

namespace halvex::schema {

namespace json = boost::json;

class FlatViewBuilder {
 public:
  explicit FlatViewBuilder(FlatView& view) : view_(view) {}

  Status add_object(const json::object& obj, std::string_view prefix, std::size_t depth) {
    if (depth > kMaxJsonDepth) {
      return fail(ErrorKind::BadRequest,
                  fmt::format("Document nesting exceeds the maximum depth of {}.", kMaxJsonDepth));
    }
    for (const auto* m : sorted_members(obj)) {
      std::string key = prefix.empty() ? std::string(m->key()) : join_key(prefix, m->key());
      const json::value& v = m->value();
      if (v.is_object()) {
        if (auto st = add_object(v.get_object(), key, depth + 1); !st) return st;
      } else if (v.is_array() && !v.get_array().empty() && v.get_array()[0].is_object()) {
        add_array_of_objects(key, v.get_array());
      } else {
        view_.entries_.emplace_back(std::move(key), &v);
      }
    }
    return {};
  }

  // Keeps the last entry of each key, in ascending key order.
  void finish() {
    auto& e = view_.entries_;
    std::stable_sort(e.begin(), e.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (i + 1 < e.size() && e[i + 1].first == e[i].first) continue;
      if (out != i) e[out] = std::move(e[i]);
      ++out;
    }
    e.resize(out);
  }

 private:
  static std::string join_key(std::string_view parent, std::string_view child) {
    std::string key;
    key.reserve(parent.size() + 1 + child.size());
    key.append(parent).push_back('.');
    key.append(child);
    return key;
  }

  // One column per key: keys in order of first appearance (elements in order, each element's
  // keys sorted); the element's value or null. Values are copied, not flattened further.
  void add_array_of_objects(std::string_view parent, const json::array& arr) {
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
      view_.owned_.emplace_back(std::move(column));
      view_.entries_.emplace_back(join_key(parent, k), &view_.owned_.back());
    }
  }

  FlatView& view_;
};

Result<FlatView> FlatView::build(const json::object& obj) {
  FlatView view;
  FlatViewBuilder builder(view);
  if (auto st = builder.add_object(obj, {}, 1); !st) return std::unexpected(std::move(st.error()));
  builder.finish();
  return view;
}

const json::value* FlatView::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  if (it == entries_.end() || it->first != key) return nullptr;
  return it->second;
}

Result<json::object> flatten_nested_fields(const json::object& obj) {
  auto view = FlatView::build(obj);
  if (!view) return std::unexpected(std::move(view.error()));
  json::object out(view->entries().size());
  for (const auto& [key, v] : view->entries()) out.emplace(key, *v);
  return out;
}

}  // namespace halvex::schema
