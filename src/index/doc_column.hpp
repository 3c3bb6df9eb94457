// DocColumn: the stored values of one field for every document of a segment.
//
// A tagged union of 14 layouts chosen by the field's type. Every kind but Empty carries a
// presence bitmap of the document numbers holding a value. Per-document lists have one entry
// per document (zero where absent); array kinds keep doc_count + 1 offsets into an element
// list, so document d owns elements [offsets[d], offsets[d + 1]).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <roaring/roaring.hh>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/mmap_file.hpp"
#include "common/result.hpp"
#include "index/doc_column_strings.hpp"
#include "schema/field_value.hpp"

namespace halvex::index {

// Element code of a missing string[] element and the null code of coded lists.
inline constexpr std::uint32_t kNullCode = 0xFFFFFFFFu;

// The read-only map of one text backing file. Shared by the columns that use it; the map
// goes when the last holder lets go (the file stays on disk).
class TextMapped {
 public:
  // Errors: ErrorKind::Io ("open <path>: ...", "mmap <path>: ...").
  static Result<std::shared_ptr<const TextMapped>> open(const std::string& path);

  explicit TextMapped(common::MappedFile file) : file_(std::move(file)) {}
  std::string_view bytes() const { return file_.view(); }
  std::size_t size() const { return file_.size(); }

 private:
  common::MappedFile file_;
};

// One distinct text of a Text column: its place in the backing file.
struct TextEntry {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool operator==(const TextEntry&) const = default;
};

// The number of elements an array column holds (its elements, codes or points).
template <class C>
std::size_t array_element_count(const C& c) {
  if constexpr (requires { c.elements; }) {
    return c.elements.size();
  } else if constexpr (requires { c.codes; }) {
    return c.codes.size();
  } else {
    return c.lats.size();
  }
}

// R(b): the accounting estimate of one bitmap, supplied by the caller (memory accounting).
using BitmapEstimate = std::uint64_t (*)(const Roaring&);

struct DocColumn {
  enum class Kind : std::uint8_t {
    Empty,
    Bool,
    Int32,
    Int64,
    Float64,
    DictString,
    Text,
    GeoPoint,
    StringArray,
    Int32Array,
    Int64Array,
    FloatArray,
    BoolArray,
    GeoPointArray,
  };

  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct Bool {
    Roaring presence;
    Roaring trues;  // documents whose value is true
    bool operator==(const Bool&) const = default;
  };
  struct Int32 {
    Roaring presence;
    std::vector<std::int32_t> values;
    bool operator==(const Int32&) const = default;
  };
  struct Int64 {
    Roaring presence;
    std::vector<std::int64_t> values;
    bool operator==(const Int64&) const = default;
  };
  struct Float64 {
    Roaring presence;
    std::vector<double> values;
    bool operator==(const Float64&) const = default;
  };
  // Codes index the dictionary (distinct strings in order of first occurrence); 0 where absent.
  struct DictString {
    Roaring presence;
    std::vector<std::uint32_t> codes;
    StringPool dictionary;
    bool operator==(const DictString&) const = default;
  };
  // Distinct texts live in a memory-mapped backing file; entry_indexes index entries.
  struct Text {
    Roaring presence;
    std::vector<std::uint32_t> entry_indexes;
    std::vector<TextEntry> entries;
    std::string path;
    std::shared_ptr<const TextMapped> backing;
    // The bytes of entry e; empty when the backing is shorter than the entry says.
    std::string_view entry_bytes(std::uint32_t e) const;
    bool operator==(const Text& o) const {
      return presence == o.presence && entry_indexes == o.entry_indexes && entries == o.entries &&
             path == o.path;
    }
  };
  struct GeoPoint {
    Roaring presence;
    std::vector<double> lats;
    std::vector<double> lngs;
    bool operator==(const GeoPoint&) const = default;
  };
  // Element codes index the dictionary; kNullCode marks a missing element.
  struct StringArray {
    Roaring presence;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> codes;
    StringPool dictionary;
    bool operator==(const StringArray&) const = default;
  };
  struct Int32Array {
    Roaring presence;
    std::vector<std::uint32_t> offsets;
    std::vector<std::int32_t> elements;  // 0 for a missing element
    Roaring missing;                     // element positions of missing elements
    bool operator==(const Int32Array&) const = default;
  };
  struct Int64Array {
    Roaring presence;
    std::vector<std::uint32_t> offsets;
    std::vector<std::int64_t> elements;
    Roaring missing;
    bool operator==(const Int64Array&) const = default;
  };
  struct FloatArray {
    Roaring presence;
    std::vector<std::uint32_t> offsets;
    std::vector<float> elements;
    bool operator==(const FloatArray&) const = default;
  };
  struct BoolArray {
    Roaring presence;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint8_t> elements;  // 0 false, 1 true, 0 for a missing element
    Roaring missing;
    bool operator==(const BoolArray&) const = default;
  };
  struct GeoPointArray {
    Roaring presence;
    std::vector<std::uint32_t> offsets;
    std::vector<double> lats;
    std::vector<double> lngs;
    bool operator==(const GeoPointArray&) const = default;
  };

  // Alternatives in Kind order.
  using Variant =
      std::variant<Empty, Bool, Int32, Int64, Float64, DictString, Text, GeoPoint, StringArray,
                   Int32Array, Int64Array, FloatArray, BoolArray, GeoPointArray>;
  Variant v;

  DocColumn() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, DocColumn>)DocColumn(T&& x)
      : v(std::forward<T>(x)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(v.index()); }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v);
  }

  // The presence bitmap; nullptr for Empty.
  const Roaring* presence() const;
  // True when document `doc` holds a value.
  bool has_value(std::uint32_t doc) const;

  // The value of document `doc` as a copy; nullopt when absent (also at or past doc_count).
  // Pure: any number of threads may read a built column.
  std::optional<schema::FieldValue> get(std::uint32_t doc) const;
  // About the bytes document `doc`'s value takes as JSON text, from the column's lengths,
  // without reading it: its strings' bytes and a few bytes for each other element. 0 when
  // absent.
  std::uint64_t value_bytes(std::uint32_t doc) const;

  // Views into the column of what get() would copy, valid while the column lives.
  // The text of a string or text column; nullopt when absent or the column holds no strings.
  std::optional<std::string_view> string_of(std::uint32_t doc) const;
  // The elements of a string[] column (null ones as nullopt) into `out`; false, with `out`
  // empty, when absent or the column is not string[].
  bool strings_of(std::uint32_t doc, std::vector<std::optional<std::string_view>>& out) const;

  // Hints the cache to load document `doc`'s per-document entries; reads nothing.
  void prefetch(std::uint32_t doc) const;

  // Releases spare capacity of every list.
  void shrink_to_fit();

  // The accounting estimate of the column's heap bytes (text in a backing file not counted).
  std::uint64_t estimate_bytes(BitmapEstimate r) const;

  bool operator==(const DocColumn&) const = default;
};

}  // namespace halvex::index
