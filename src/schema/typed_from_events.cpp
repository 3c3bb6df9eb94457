// TypedDocument::from_events: the typing of from_json read straight from parse events, for
// the documents it accepts; anything else is left to from_json.
#include <cmath>
#include <limits>

#include "common/json_write.hpp"
#include "common/record_reader.hpp"
#include "schema/document_checks.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::schema {
namespace {

using common::JsonEvent;
using Ev = common::JsonEventKind;

// Sizes the fixed array of members in from_events, which is scanned linearly for each lookup.
constexpr std::size_t kMaxMembers = 64;

// An integer within [lo, hi]; floats never qualify (as from_json).
std::optional<std::int64_t> as_integer(const JsonEvent& e, std::int64_t lo, std::int64_t hi) {
  if (e.kind == Ev::Int64) {
    if (e.i >= lo && e.i <= hi) return e.i;
    return std::nullopt;
  }
  // hi is known to be non-negative before it is cast to unsigned, and e.u is known to fit before
  // it is cast to signed.
  if (e.kind == Ev::Uint64 && hi >= 0 && e.u <= static_cast<std::uint64_t>(hi)) {
    return static_cast<std::int64_t>(e.u);
  }
  return std::nullopt;
}

std::optional<double> as_number(const JsonEvent& e) {
  switch (e.kind) {
    case Ev::Int64:
      return static_cast<double>(e.i);
    case Ev::Uint64:
      return static_cast<double>(e.u);
    case Ev::Double:
      return e.d;
    default:
      return std::nullopt;
  }
}

// The elements of the array opened at `at` (scalars only: a nested container is not an
// element type any field accepts).
struct Elements {
  const JsonEvent* first;
  const JsonEvent* last;
  const JsonEvent* begin() const { return first; }
  const JsonEvent* end() const { return last; }
};
// end is the index of the closing event, so the range excludes it: an array opened at 4 with two
// scalars has them at 5 and 6 and its end at 7. An empty array gives an empty range. A nested
// container appears first as its opening event, which the converters refuse before stepping
// inside. The pointers are valid while ev is unchanged.
Elements elements(const std::vector<JsonEvent>& ev, std::size_t at) {
  return {ev.data() + at + 1, ev.data() + ev[at].end};
}

// Follows convert_int_array in from_json: nulls become empty optionals, and one element outside
// [lo, hi] gives up the whole array.
template <class T>
std::optional<FieldValue> int_array(Elements els, std::int64_t lo, std::int64_t hi) {
  std::vector<std::optional<T>> out;
  out.reserve(static_cast<std::size_t>(els.last - els.first));
  for (const JsonEvent& e : els) {
    if (e.kind == Ev::Null) {
      out.emplace_back(std::nullopt);
      continue;
    }
    auto i = as_integer(e, lo, hi);
    if (!i) return std::nullopt;
    out.emplace_back(static_cast<T>(*i));
  }
  return FieldValue(std::move(out));
}

std::optional<FieldValue> string_array(Elements els) {
  OptStringList out;
  out.reserve(static_cast<std::size_t>(els.last - els.first));
  for (const JsonEvent& e : els) {
    if (e.kind == Ev::Null) {
      out.emplace_back(std::nullopt);
    } else if (e.kind == Ev::String) {
      // The text is copied so that the finished document does not depend on the events.
      out.emplace_back(std::string(e.text()));
    } else {
      return std::nullopt;
    }
  }
  return FieldValue(std::move(out));
}

constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The value at `at` converted by `type` (present and not null), or nothing where from_json
// refuses it or the type is left to from_json.
std::optional<FieldValue> convert(FieldType type, const std::vector<JsonEvent>& ev,
                                  std::size_t at) {
  // A plain nullopt stands for both a refused value and an unsupported type. The caller need not
  // tell them apart, since from_json settles either case.
  const JsonEvent& e = ev[at];
  const bool array = e.kind == Ev::BeginArray;
  switch (type.code) {
    case FieldType::Text:
    case FieldType::String:
      if (e.kind != Ev::String) return std::nullopt;
      return FieldValue(std::string(e.text()));
    case FieldType::Int32: {
      auto i = as_integer(e, kI32Min, kI32Max);
      if (!i) return std::nullopt;
      return FieldValue(static_cast<std::int32_t>(*i));
    }
    case FieldType::Int64: {
      auto i = as_integer(e, kI64Min, kI64Max);
      if (!i) return std::nullopt;
      return FieldValue(*i);
    }
    case FieldType::Float64: {
      auto d = as_number(e);
      // The fault's message is dropped here; from_json runs the same check and reports it.
      if (!d || float_fault(*d)) return std::nullopt;
      return FieldValue(*d);
    }
    case FieldType::Bool:
      if (e.kind != Ev::Bool) return std::nullopt;
      return FieldValue(e.b);
    case FieldType::StringStar:
      if (e.kind == Ev::String) return FieldValue(OptStringList{std::string(e.text())});
      [[fallthrough]];
    case FieldType::StringArray:
      if (!array) return std::nullopt;
      return string_array(elements(ev, at));
    case FieldType::Int32Array:
      if (!array) return std::nullopt;
      return int_array<std::int32_t>(elements(ev, at), kI32Min, kI32Max);
    case FieldType::Int64Array:
      if (!array) return std::nullopt;
      return int_array<std::int64_t>(elements(ev, at), kI64Min, kI64Max);
    case FieldType::FloatArray: {
      if (!array) return std::nullopt;
      std::vector<float> out;
      out.reserve(e.count);
      for (const JsonEvent& el : elements(ev, at)) {
        auto d = as_number(el);
        // Tested as a double, before narrowing: 1e39 is a finite double but lies beyond the float
        // range. A null element is refused too, as in from_json.
        if (!d || std::abs(*d) > std::numeric_limits<float>::max()) return std::nullopt;
        out.push_back(static_cast<float>(*d));
      }
      if (type.dim > 0 && out.size() != type.dim) return std::nullopt;  // from_json refuses
      return FieldValue(std::move(out));
    }
    case FieldType::BoolArray: {
      if (!array) return std::nullopt;
      std::vector<std::uint8_t> out;
      out.reserve(e.count);
      for (const JsonEvent& el : elements(ev, at)) {
        if (el.kind == Ev::Null) {
          out.push_back(kBoolMissing);
        } else if (el.kind == Ev::Bool) {
          out.push_back(el.b ? 1 : 0);
        } else {
          return std::nullopt;
        }
      }
      return FieldValue(std::move(out));
    }
    default:  // geopoints, and the object and auto fields skipped by the caller
      return std::nullopt;
  }
}

// Must give the same text as id_text in from_json, down to the shared double formatter, or one
// document would get different ids on the two paths.
std::optional<std::string> id_text(const JsonEvent& e) {
  switch (e.kind) {
    case Ev::String:
      return std::string(e.text());
    case Ev::Int64:
      return std::to_string(e.i);
    case Ev::Uint64:
      return std::to_string(e.u);
    case Ev::Double:
      return common::format_json_f64(e.d);
    default:
      return std::nullopt;
  }
}

}  // namespace

// No document number is passed in, so doc_number keeps its default of 0 and the caller has to set
// it where it matters.
std::optional<TypedDocument> TypedDocument::from_events(const std::vector<JsonEvent>& ev,
                                                        const Schema& schema) {
  // The emptiness test must come before the reads of ev[0], and the count test guards the fixed
  // array filled below.
  if (schema.enable_nested_fields || ev.empty() || ev[0].kind != Ev::BeginObject ||
      ev[0].count > kMaxMembers) {
    return std::nullopt;
  }
  // Member keys and the positions of their values, in text order.
  std::pair<std::string_view, std::uint32_t> members[kMaxMembers];
  std::size_t n = 0;
  for (std::size_t i = 1; i < ev[0].end;) {
    const std::uint32_t value = static_cast<std::uint32_t>(i + 1);
    // One entry is written per member, repeated keys included; the count test above is what keeps
    // n within the array.
    members[n++] = {ev[i].text(), value};
    const JsonEvent& v = ev[value];
    // Steps from one key to the next, jumping over a container's contents. For {"a":[1,2],"b":3},
    // key a is at 1 and its array runs from 2 to 5, so i becomes 6 for key b; its scalar value is
    // at 7, so i becomes 8, the closing event, and the loop ends.
    i = (v.kind == Ev::BeginObject || v.kind == Ev::BeginArray) ? v.end + 1 : value + 1;
  }
  // A repeated key reads as its last value, as in a parsed object.
  auto member = [&](std::string_view key) -> const JsonEvent* {
    // Scans from the last member back, so the latest duplicate wins. Testing before decrementing
    // lets the unsigned k visit 0 and then stop: n = 2 visits 1, then 0.
    for (std::size_t k = n; k-- > 0;) {
      if (members[k].first == key) return &ev[members[k].second];
    }
    return nullptr;
  };
  // Turns the pointer back into an index, because convert needs it to find the elements that
  // follow an array's opening event.
  auto position = [&](const JsonEvent* e) { return static_cast<std::size_t>(e - ev.data()); };

  const JsonEvent* id = member("id");
  auto id_str = id ? id_text(*id) : std::nullopt;
  // Missing, unsupported and empty ids all end here; from_json is the one that words them
  // differently.
  if (!id_str || id_str->empty()) return std::nullopt;

  TypedDocument out;
  out.id = std::move(*id_str);
  const JsonEvent* lang = member("language");
  // Same precedence as document_language: a "language" member of the wrong kind still hides
  // "locale", and the default of English stays.
  if (!lang) lang = member("locale");
  if (lang && lang->kind == Ev::String) {
    if (auto l = language_from_name(lang->text())) out.language = *l;
  }
  out.field_ids.reserve(schema.fields.size());
  out.values.reserve(schema.fields.size());
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const FieldDef& f = schema.fields[i];
    if (f.is_discoverable()) continue;
    const JsonEvent* v = member(f.name);
    if (!v || v->kind == Ev::Null) {
      if (!is_required_field(f)) continue;
      // A required field that is absent or null is left for from_json to name.
      return std::nullopt;
    }
    auto value = convert(f.type, ev, position(v));
    if (!value) return std::nullopt;
    // Same rule as in from_json: ids are pushed in rising order, one per value, for value_of to
    // search.
    out.field_ids.push_back(static_cast<std::uint16_t>(i));
    out.values.push_back(std::move(*value));
  }
  return out;
}

}  // namespace halvex::schema
