// Parsing of vector_query texts.
#include "search/vector_query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "schema/schema_def.hpp"

namespace halvex::search {
namespace {

// Turns a vector_query such as `emb:([0.1, 0.2], k:10)` into a VectorSearchSpec, and edits such
// texts. parse_vector_query checks the field against the schema, reads the bracketed values or a
// document id, then takes the settings from the remaining text through vector_query_param. An
// empty `[]` does not parse: vector_query_wants_embedding detects it on the raw text, and
// write_vector_values with replace_vector_text can fill it in beforehand.
Error bad(std::string message) { return Error{ErrorKind::BadRequest, std::move(message), 0}; }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole text must be digits after an optional plus: `10x`, `-1` and a number beyond 64 bits
// all give nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Setting bit 0x20 turns `N` (0x4E) into `n` (0x6E). This is exact only against
           // letters, as in the words compared here; some punctuation pairs would also match.
           return (x | 0x20) == (y | 0x20);
         });
}

}  // namespace

// Checks the grammar by hand before strtof, which alone would also take hexadecimal, leading
// spaces and trailing text. `1.` and `.5` pass; `.` and `1e` fail. The sign is taken off first and
// applied to the result.
std::optional<float> parse_vector_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (equals_nocase(body, "inf") || equals_nocase(body, "infinity")) {
    return negative ? -INFINITY : INFINITY;
  }
  if (equals_nocase(body, "nan")) return negative ? -NAN : NAN;
  // Digits, one optional point, an optional exponent: nothing else.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtof rounds once to the nearest float and gives inf or 0 out of range.
  const std::string copy(body);
  // The copy is needed because strtof reads up to a terminator, which a string_view need not have.
  const float v = std::strtof(copy.c_str(), nullptr);
  return negative ? -v : v;
}

std::optional<std::string_view> vector_query_param(std::string_view params, std::string_view key) {
  const std::string needle = std::string(key) + ":";
  const std::size_t at = params.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = params.substr(at + needle.size());
  if (const std::size_t comma = value.find(','); comma != std::string_view::npos) {
    value = value.substr(0, comma);
  }
  // The last setting runs into the closing parenthesis: ` 10)` is trimmed to `10)`, then loses the
  // parenthesis.
  value = trim(value);
  while (!value.empty() && value.back() == ')') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return value;
}

schema::VecDist vector_field_distance(const schema::Schema& schema, std::uint16_t field_id) {
  // An id outside the schema falls back to cosine instead of indexing past the fields.
  if (field_id >= schema.fields.size()) return schema::VecDist::Cosine;
  return schema.fields[field_id].vec_dist.value_or(schema::VecDist::Cosine);
}

// The first failed check on the field or the vector ends parsing with its error. Settings are
// lenient: an unreadable one never fails the query.
Result<VectorSearchSpec> parse_vector_query(std::string_view text, const schema::Schema& schema) {
  const std::size_t open = text.find(":(");
  if (open == std::string_view::npos) {
    return fail(bad("Invalid vector_query format. Expected `field_name:([v1, v2, ...], k:N)`"));
  }
  VectorSearchSpec spec;
  spec.field = std::string(trim(text.substr(0, open)));
  const auto id = schema.field_id(spec.field);
  if (!id) return fail(bad(fmt::format("Vector field `{}` not found in schema.", spec.field)));
  spec.field_id = *id;
  const schema::FieldDef& def = schema.fields[*id];
  if (def.type.code != schema::FieldType::FloatArray) {
    return fail(bad(fmt::format("Field `{}` is not a vector (float[]) field.", spec.field)));
  }
  const std::uint16_t dim = def.num_dim.value_or(0);
  if (dim == 0) {
    return fail(bad(fmt::format(
        "Field `{}` is a float[] without num_dim — not a vector field. Set num_dim to use vector "
        "search.",
        spec.field)));
  }
  // Starts at the opening parenthesis, so the pair is removed only when the text also ends with
  // one.
  std::string_view body = trim(text.substr(open + 1));
  if (body.size() >= 2 && body.front() == '(' && body.back() == ')') {
    body = body.substr(1, body.size() - 2);
  }
  std::string_view params;
  const std::size_t lb = body.find('[');
  if (lb == std::string_view::npos) {
    const auto doc = vector_query_param(body, "id");
    if (!doc) return fail(bad("Expected vector array `[...]` or `id:DOC_ID` in vector_query."));
    spec.id = std::string(*doc);
    // The document form has no bracket to split at, so the settings are searched in the same text
    // as the id.
    params = body;
  } else {
    const std::size_t rb = body.find(']', lb + 1);
    if (rb == std::string_view::npos) return fail(bad("Expected closing `]` in vector_query."));
    std::string_view values = body.substr(lb + 1, rb - lb - 1);
    for (;;) {
      const std::size_t comma = values.find(',');
      // Without a comma the count is npos, which takes the rest as the last piece. An empty piece
      // is an error, so `[1,]` fails.
      const std::string_view piece = trim(values.substr(0, comma));
      const auto v = parse_vector_float(piece);
      if (!v) return fail(bad(fmt::format("Invalid float in vector_query: `{}`", piece)));
      spec.vector.push_back(*v);
      if (comma == std::string_view::npos) break;
      values.remove_prefix(comma + 1);
    }
    if (spec.vector.size() != dim) {
      return fail(
          bad(fmt::format("Vector dimension mismatch: field `{}` expects {} dimensions, got {}.",
                          spec.field, dim, spec.vector.size())));
    }
    params = body.substr(rb + 1);
  }
  if (const auto k = vector_query_param(params, "k")) {
    // `k:0` becomes 1 and `k:5000` becomes 1000; an unreadable k keeps the default of 100.
    if (const auto v = parse_unsigned(*k)) spec.k = std::clamp<std::uint64_t>(*v, 1, 1000);
  }
  if (const auto t = vector_query_param(params, "distance_threshold")) {
    // An unreadable threshold becomes nullopt, the same as none given.
    spec.distance_threshold = parse_vector_float(*t);
  }
  if (const auto e = vector_query_param(params, "ef")) spec.ef = parse_unsigned(*e);
  if (const auto c = vector_query_param(params, "flat_search_cutoff")) {
    spec.flat_search_cutoff = parse_unsigned(*c);
  }
  if (const auto a = vector_query_param(params, "alpha")) {
    if (const auto v = parse_vector_float(*a)) {
      // NaN compares false both ways: it stays unusable rather than clamped.
      if (*v == *v) spec.alpha = std::clamp(*v, 0.0f, 1.0f);
    }
  }
  return spec;
}

// Blanks count as empty, so `emb:([ ], k:5)` gives true; the document form, having no bracket,
// gives false.
bool vector_query_wants_embedding(std::string_view text) {
  const std::size_t open = text.find(":(");
  if (open == std::string_view::npos) return false;
  const std::string_view body = text.substr(open + 2);
  const std::size_t lb = body.find('[');
  if (lb == std::string_view::npos) return false;
  const std::size_t rb = body.find(']', lb + 1);
  return rb != std::string_view::npos && trim(body.substr(lb + 1, rb - lb - 1)).empty();
}

std::string write_vector_values(const std::vector<float>& values) {
  std::string out = "[";
  // Fixed notation of a float fits: the largest has 39 digits, and one near 1e-45 takes 47
  // characters plus a sign.
  char buf[64];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    const auto r = std::to_chars(buf, buf + sizeof buf, values[i], std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  out += ']';
  return out;
}

// The replacement brings its own brackets: `emb:([], k:5)` with `[1,2]` gives `emb:([1,2], k:5)`.
// A missing `]` also leaves the text unchanged.
std::string replace_vector_text(std::string_view text, std::string_view replacement) {
  const std::size_t lb = text.find('[');
  if (lb == std::string_view::npos) return std::string(text);
  const std::size_t rb = text.find(']', lb + 1);
  if (rb == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, lb));
  out += replacement;
  out += text.substr(rb + 1);
  return out;
}

}  // namespace halvex::search
