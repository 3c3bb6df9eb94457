// Creation checks: collection name, field count, per-field rules, default sorting field.
#include "collection/collection_checks.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <unordered_set>

#include "persistence/path_name.hpp"

namespace halvex::collection {
namespace {

using schema::FieldType;

// Letters come from the Alphabetic property, digits from the three number categories, so `²`
// (other number) passes while `-` and a space fail. A separate combining accent is neither: `é` as
// one code point passes, but `e` followed by U+0301 is refused.
bool is_alnum(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Every code point of `s` passes `ok`; invalid UTF-8 fails.
template <class Pred>
bool all_chars(std::string_view s, Pred ok) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    // U8_NEXT moves `i` past the whole sequence and sets `c` negative when the bytes are
    // ill-formed, so the sign test has to come before `ok` sees the value.
    U8_NEXT(p, i, n, c);
    if (c < 0 || !ok(c)) return false;
  }
  return true;
}

// Only these scalars and their arrays may carry `reference`. Text is left out here although
// is_string_type accepts it.
bool is_reference_type(FieldType t) {
  switch (t.code) {
    case FieldType::String:
    case FieldType::Int32:
    case FieldType::Int64:
    case FieldType::StringArray:
    case FieldType::Int32Array:
    case FieldType::Int64Array: return true;
    default: return false;
  }
}

bool is_string_type(FieldType t) {
  return t == FieldType::String || t == FieldType::Text || t == FieldType::StringArray ||
         t == FieldType::StringStar;
}

// The first 32 bytes of `name`, cut back to a character boundary.
std::string_view head_32(std::string_view name) {
  std::size_t cut = std::min<std::size_t>(32, name.size());
  // `name[cut]` is the first byte left out; while it is a continuation byte (10xxxxxx), the cut
  // would split a character. With 31 ASCII bytes followed by a two-byte `é`, byte 32 is a
  // continuation, so the cut moves to 31 and `é` is dropped whole. A name of 32 bytes or fewer is
  // returned unchanged.
  while (cut > 0 && cut < name.size() &&
         (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return name.substr(0, cut);
}

std::unexpected<CollectionError> invalid(std::string message) {
  return std::unexpected(CollectionError::invalid(std::move(message)));
}

// Applies the rules in order and returns the first one broken. `seen` gathers the names accepted
// so far, so one set must be passed for all fields of a schema.
std::expected<void, CollectionError> check_field(const schema::Schema& schema,
                                                 const schema::FieldDef& f,
                                                 std::unordered_set<std::string>& seen) {
  const std::string_view type = f.type.type_str();
  if (f.name.empty()) return invalid("Field name cannot be empty.");
  if ((f.type == FieldType::Object || f.type == FieldType::ObjectArray) &&
      !schema.enable_nested_fields) {
    return invalid(fmt::format(
        "Field `{}` has type `{}`, which requires `enable_nested_fields: true`.", f.name, type));
  }
  // A pattern such as `attr_*` has to leave here because `*` would fail the character rules below.
  // It is therefore not entered in `seen`, and no later rule applies to it.
  if (f.type == FieldType::Auto && f.name.find('*') != std::string::npos) return {};
  // Tested before the characters because the messages below print the whole name; this one prints
  // only its head.
  if (f.name.size() > kMaxFieldNameBytes) {
    return invalid(fmt::format("Field name `{}...` is {} characters, exceeding the maximum of {}.",
                               head_32(f.name), f.name.size(), kMaxFieldNameBytes));
  }
  if (schema.enable_nested_fields) {
    // front() and back() need the non-empty name ensured at the top. `a.b` passes; `.a`, `a.` and
    // `a..b` are refused.
    const bool bad_dots = f.name.front() == '.' || f.name.back() == '.' ||
                          f.name.find("..") != std::string::npos;
    if (bad_dots || !all_chars(f.name, [](UChar32 c) { return c == '_' || c == '.' || is_alnum(c); })) {
      return invalid(fmt::format(
          "Field name `{}` is invalid. Only alphanumeric characters, underscores, and dots are "
          "allowed.",
          f.name));
    }
  } else if (!all_chars(f.name, [](UChar32 c) { return c == '_' || is_alnum(c); })) {
    return invalid(fmt::format(
        "Field name `{}` is invalid. Only alphanumeric characters and underscores are allowed.",
        f.name));
  }
  // The comparison is exact, so `ID` passes, as does `user.id` when nested fields are enabled.
  if (f.name == "id") return invalid("`id` is a reserved field name and cannot be used.");
  // insert() tests and records the name in one step; its `second` is false when an earlier field
  // already took it.
  if (!seen.insert(f.name).second) return invalid(fmt::format("Duplicate field name `{}`.", f.name));
  if (f.num_dim && *f.num_dim == 0) {
    return invalid(fmt::format("Field `{}` has `num_dim` set to 0. Must be > 0.", f.name));
  }
  if (f.reference) {
    // Exactly one dot separates collection from field: `users.key` passes, while `users` (none)
    // and `users.address.key` (two) fail. Whether the target exists is not looked up here.
    if (std::count(f.reference->begin(), f.reference->end(), '.') != 1) {
      return invalid(fmt::format(
          "Field `{}` has invalid `reference` format `{}`. Expected `collection_name.field_name`.",
          f.name, *f.reference));
    }
    if (!is_reference_type(f.type)) {
      return invalid(fmt::format(
          "Field `{}` has `reference` set but type `{}` is not a valid reference type. Use "
          "string, int32, int64, or their array variants.",
          f.name, type));
    }
  }
  const bool is_vector = f.type == FieldType::FloatArray;
  if (!is_vector && f.vec_dist) {
    return invalid(
        fmt::format("Field `{}` has `vec_dist` set but is not a `float[]` type.", f.name));
  }
  // From here `embed` is accepted only on a `float[]` field that also has `num_dim`.
  if (f.num_dim) {
    if (!is_vector) {
      return invalid(
          fmt::format("Field `{}` has `num_dim` set but is not a `float[]` type.", f.name));
    }
    if (f.embed) {
      if (f.embed->from.empty()) {
        return invalid(
            fmt::format("Field `{}`: `embed.from` must list at least one source field.", f.name));
      }
      for (const auto& src : f.embed->from) {
        // The search covers the whole schema, not `seen`, so a source may be declared after the
        // field that embeds it.
        auto it = std::find_if(schema.fields.begin(), schema.fields.end(),
                               [&](const schema::FieldDef& g) { return g.name == src; });
        if (it == schema.fields.end()) {
          return invalid(fmt::format("Field `{}`: `embed.from` references unknown field `{}`.",
                                     f.name, src));
        }
        if (!is_string_type(it->type)) {
          return invalid(fmt::format("Field `{}`: `embed.from` field `{}` must be a string type.",
                                     f.name, src));
        }
      }
    }
  } else if (f.embed) {
    if (!is_vector) {
      return invalid(
          fmt::format("Field `{}` has `embed` set but is not a `float[]` type.", f.name));
    }
    return invalid(fmt::format(
        "Field `{}` has `embed` set but no `num_dim`. Set it to the model's embedding dimension.",
        f.name));
  }
  return {};
}

}  // namespace

bool is_valid_collection_name(std::string_view name) {
  // The empty test is needed because all_chars accepts an empty string.
  return !name.empty() &&
         all_chars(name, [](UChar32 c) { return c == '_' || c == '-' || is_alnum(c); });
}

std::expected<void, CollectionError> check_collection_schema(const schema::Schema& schema) {
  if (schema.name.empty()) return invalid("Collection name cannot be empty.");
  // Files are named after the collection: a longer name could be created but never stored.
  if (schema.name.size() > persistence::kMaxCollectionNameBytes) {
    return invalid(fmt::format("Collection name is too long: {} bytes, at most {} allowed.",
                               schema.name.size(), persistence::kMaxCollectionNameBytes));
  }
  if (!is_valid_collection_name(schema.name)) {
    return invalid(fmt::format(
        "Collection name `{}` is invalid. Only alphanumeric characters, underscores, and hyphens "
        "are allowed.",
        schema.name));
  }
  if (schema.fields.empty()) return invalid("A collection must have at least one field.");
  if (schema.fields.size() > schema::kMaxFields) {
    return invalid(fmt::format("Schema has {} fields, exceeding the maximum of {}.",
                               schema.fields.size(), schema::kMaxFields));
  }
  std::unordered_set<std::string> seen;
  for (const auto& f : schema.fields) {
    // Stops at the first bad field, so a schema with several faults reports them one request at a
    // time.
    if (auto r = check_field(schema, f, seen); !r) return r;
  }
  if (schema.default_sorting_field) {
    const std::string& dsf = *schema.default_sorting_field;
    auto it = std::find_if(schema.fields.begin(), schema.fields.end(),
                           [&](const schema::FieldDef& g) { return g.name == dsf; });
    // changed_schema carries the old default sorting field over, so a change that drops that field
    // without adding it back is refused here.
    if (it == schema.fields.end()) {
      return invalid(fmt::format(
          "`default_sorting_field` references `{}` which is not a field in the schema.", dsf));
    }
    if (!it->sort) {
      return invalid(fmt::format(
          "`default_sorting_field` references `{}` but that field does not have `sort: true`.",
          dsf));
    }
    const auto c = it->type.code;
    // Having `sort` is not enough: an Int32Array field with it set passes the test above and is
    // refused here, since only these four scalar types qualify.
    if (c != FieldType::String && c != FieldType::Int32 && c != FieldType::Int64 &&
        c != FieldType::Float64) {
      return invalid(fmt::format(
          "`default_sorting_field` references `{}` but type `{}` is not sortable.", dsf,
          it->type.type_str()));
    }
  }
  return {};
}

std::string CollectionError::message() const {
  // For these two kinds `text` is just the collection name and needs a sentence around it; for the
  // others it is already the complete message.
  switch (kind) {
    case Kind::AlreadyExists: return fmt::format("Collection `{}` already exists.", text);
    case Kind::NotFound: return fmt::format("Collection `{}` not found.", text);
    default: return text;
  }
}

Error CollectionError::to_error() const {
  switch (kind) {
    case Kind::AlreadyExists: return Error{ErrorKind::Conflict, message()};
    case Kind::NotFound: return Error{ErrorKind::NotFound, message()};
    case Kind::Unavailable: return Error{ErrorKind::ServiceUnavailable, message()};
    // Invalid and LimitReached both end here, so reaching the collection limit is reported as a
    // bad request, not as a conflict or an unavailable service.
    default: return Error{ErrorKind::BadRequest, message()};
  }
}

}  // namespace halvex::collection
