// FieldValue rendering as JSON.
#include "schema/field_value.hpp"

#include <boost/json/array.hpp>
#include <cmath>

namespace halvex::schema {
namespace {

namespace json = boost::json;

// JSON has no notation for NaN or infinity, so they become null here, before any serialiser sees
// them.
json::value finite_or_null(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

// Latitude comes first. Each coordinate is tested on its own, so a NaN latitude with longitude 5
// gives [null, 5.0].
json::value point_to_json(const LatLng& p) {
  return json::array{finite_or_null(p.lat), finite_or_null(p.lng)};
}

template <class Opt>
json::value opt_list_to_json(const std::vector<Opt>& list) {
  json::array out;
  out.reserve(list.size());
  for (const auto& x : list) {
    // Tests presence, not the value: a stored 0 or empty string is written as itself, and the
    // array keeps its length and positions.
    if (x) {
      out.emplace_back(*x);
    } else {
      out.emplace_back(nullptr);
    }
  }
  return out;
}

// Merges several lambdas into one callable, so std::visit picks the handler by overload resolution
// on the alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang 16, the fuzz build).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

json::value string_array_to_json(const OptStringList& list) { return opt_list_to_json(list); }

// The generic lambda at the end takes whatever the list handlers do not match exactly. An empty
// list gives 0 rather than nullopt, and missing elements are counted.
std::optional<std::size_t> FieldValue::list_size() const {
  return std::visit(
      Overloaded{
          [](const OptStringList& l) -> std::optional<std::size_t> { return l.size(); },
          [](const OptInt32List& l) -> std::optional<std::size_t> { return l.size(); },
          [](const OptInt64List& l) -> std::optional<std::size_t> { return l.size(); },
          [](const std::vector<float>& l) -> std::optional<std::size_t> { return l.size(); },
          [](const std::vector<std::uint8_t>& l) -> std::optional<std::size_t> { return l.size(); },
          [](const std::vector<LatLng>& l) -> std::optional<std::size_t> { return l.size(); },
          [](const auto&) -> std::optional<std::size_t> { return std::nullopt; },
      },
      v);
}

// There is no generic handler here, so an alternative added to Variant needs its own lambda,
// unless it converts to a type already handled. The bool, int32, int64 and double handlers are
// each an exact match, which keeps true from being written as 1.
json::value FieldValue::to_json() const {
  return std::visit(
      Overloaded{
          [](std::monostate) -> json::value { return nullptr; },
          [](bool b) -> json::value { return b; },
          [](std::int32_t i) -> json::value { return static_cast<std::int64_t>(i); },
          [](std::int64_t i) -> json::value { return i; },
          [](double d) -> json::value { return finite_or_null(d); },
          [](const std::string& s) -> json::value { return json::string(s); },
          [](const OptStringList& l) -> json::value { return string_array_to_json(l); },
          [](const OptInt32List& l) -> json::value { return opt_list_to_json(l); },
          [](const OptInt64List& l) -> json::value { return opt_list_to_json(l); },
          [](const std::vector<float>& l) -> json::value {
            json::array out;
            out.reserve(l.size());
            // Widening exposes the float's rounding: 0.1f is written as about 0.10000000149.
            for (float f : l) out.push_back(finite_or_null(static_cast<double>(f)));
            return out;
          },
          [](const LatLng& p) -> json::value { return point_to_json(p); },
          [](const std::vector<std::uint8_t>& l) -> json::value {
            json::array out;
            out.reserve(l.size());
            for (std::uint8_t b : l) {
              // This test must come before the comparison with 0, because the missing marker is 2
              // and would otherwise be written as true.
              if (b == kBoolMissing) {
                out.emplace_back(nullptr);
              } else {
                out.emplace_back(b != 0);
              }
            }
            return out;
          },
          [](const std::vector<LatLng>& l) -> json::value {
            json::array out;
            out.reserve(l.size());
            for (const LatLng& p : l) out.push_back(point_to_json(p));
            return out;
          },
      },
      v);
}

// Two kinds of absence are kept apart: nullopt means there is no element to use, while an engaged
// optional holding JSON null means the element exists but cannot be expressed. For an int32[] of
// [7, missing], e = 0 gives 7, and both e = 1 and e = 2 give nullopt.
std::optional<json::value> FieldValue::element_to_json(std::size_t e) const {
  using R = std::optional<json::value>;
  return std::visit(Overloaded{
                        [e](const OptStringList& l) -> R {
                          // The bounds test must stay on the left, as it stops l[e] from being
                          // evaluated past the end.
                          if (e >= l.size() || !l[e]) return std::nullopt;
                          return json::value(json::string(*l[e]));
                        },
                        [e](const OptInt32List& l) -> R {
                          if (e >= l.size() || !l[e]) return std::nullopt;
                          return json::value(static_cast<std::int64_t>(*l[e]));
                        },
                        [e](const OptInt64List& l) -> R {
                          if (e >= l.size() || !l[e]) return std::nullopt;
                          return json::value(*l[e]);
                        },
                        [e](const std::vector<float>& l) -> R {
                          if (e >= l.size()) return std::nullopt;
                          // NaN comes back as an engaged JSON null, unlike a missing integer or
                          // string, which gives nullopt.
                          return finite_or_null(static_cast<double>(l[e]));
                        },
                        [e](const std::vector<std::uint8_t>& l) -> R {
                          // The marker is checked first here too, so a missing bool gives nullopt
                          // where to_json writes null.
                          if (e >= l.size() || l[e] == kBoolMissing) return std::nullopt;
                          return json::value(l[e] != 0);
                        },
                        [e](const std::vector<LatLng>& l) -> R {
                          if (e >= l.size()) return std::nullopt;
                          // A point inside the list is always returned as a two-element array,
                          // even when its coordinates turn into null.
                          return point_to_json(l[e]);
                        },
                        [](const auto&) -> R { return std::nullopt; },
                    },
                    v);
}

}  // namespace halvex::schema
