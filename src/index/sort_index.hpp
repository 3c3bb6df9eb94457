// SortIndex: one sortable field's values laid out for comparison, its order and ranks.
//
// Small segments (< 1000 documents) keep plain optional values. Larger ones code fields of at
// most 254 distinct values in one byte per document (255 = missing), strings of more distinct
// values in four bytes per document against a sorted table, and int64 fields spanning less
// than 2^31 as 32-bit deltas from the smallest value.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "index/doc_column.hpp"
#include "schema/field_type.hpp"

namespace halvex::index {

inline constexpr std::uint8_t kMissingCode8 = 255;
inline constexpr std::uint32_t kMaxNarrowCodes = 254;  // codes 0..253 in one byte
inline constexpr std::uint32_t kMinCodedDocs = 1000;   // coding is tried from here on

struct SortColumn {
  enum class Kind : std::uint8_t {
    Int32,
    Int64,
    Float64,
    String,
    CodedInt32,
    CodedInt64,
    CodedFloat64,
    CodedString,
    WideCodedString,
    DeltaInt64,
  };

  struct Int32 {
    std::vector<std::optional<std::int32_t>> values;
    bool operator==(const Int32&) const = default;
  };
  struct Int64 {
    std::vector<std::optional<std::int64_t>> values;
    bool operator==(const Int64&) const = default;
  };
  struct Float64 {
    std::vector<std::optional<double>> values;
    bool operator==(const Float64& o) const;  // by bit pattern
  };
  struct String {
    std::vector<std::optional<std::string>> values;
    bool operator==(const String&) const = default;
  };
  // One-byte codes: table ascending, codes index it, kMissingCode8 marks a missing value.
  struct CodedInt32 {
    std::vector<std::int32_t> table;
    std::vector<std::uint8_t> codes;
    bool operator==(const CodedInt32&) const = default;
  };
  struct CodedInt64 {
    std::vector<std::int64_t> table;
    std::vector<std::uint8_t> codes;
    bool operator==(const CodedInt64&) const = default;
  };
  // Table: distinct bit patterns, ascending as unsigned 64-bit numbers.
  struct CodedFloat64 {
    std::vector<double> table;
    std::vector<std::uint8_t> codes;
    bool operator==(const CodedFloat64& o) const;  // by bit pattern
  };
  struct CodedString {
    std::vector<std::string> table;  // ascending by bytes
    std::vector<std::uint8_t> codes;
    bool operator==(const CodedString&) const = default;
  };
  // Four-byte codes into a table ascending by bytes; kNullCode marks a missing value.
  struct WideCodedString {
    std::vector<std::string> table;
    std::vector<std::uint32_t> codes;
    bool operator==(const WideCodedString&) const = default;
  };
  // value = base + delta; documents in `missing` have no value (delta 0).
  struct DeltaInt64 {
    std::int64_t base = 0;
    std::vector<std::int32_t> deltas;
    Roaring missing;
    bool operator==(const DeltaInt64&) const = default;
  };

  // Alternatives in Kind order.
  using Variant = std::variant<Int32, Int64, Float64, String, CodedInt32, CodedInt64, CodedFloat64,
                               CodedString, WideCodedString, DeltaInt64>;
  Variant v;

  SortColumn() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, SortColumn>)SortColumn(T&& x)
      : v(std::forward<T>(x)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(v.index()); }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v);
  }

  // Ascending order of documents a and b of this column's segment: missing values after all
  // present ones; strings by bytes; floats numerically with NaN after every number (and equal
  // to NaN), so the result is a strict weak order. Constant time, no allocation.
  // Precondition: a and b are below the column's document count.
  std::weak_ordering compare(std::uint32_t a, std::uint32_t b) const;

  // True when document `doc` has no value.
  bool is_missing(std::uint32_t doc) const;

  std::size_t doc_count() const;

  void shrink_to_fit();
  // The accounting estimate of the column (sort_bytes without order and rank).
  std::uint64_t estimate_bytes(BitmapEstimate r) const;

  bool operator==(const SortColumn&) const = default;
};

struct SortIndex {
  std::vector<std::uint32_t> order;  // document numbers, ascending by compare, ties by number
  std::vector<std::uint32_t> rank;   // rank[d] = position of d in order
  SortColumn column;

  void shrink_to_fit();
  // 4 × (cap(order) + cap(rank)) + the column's estimate.
  std::uint64_t estimate_bytes(BitmapEstimate r) const;

  bool operator==(const SortIndex&) const = default;
};

// Builds the sort index of field `field_id` of type `type` from the store's columns; nullopt
// for types other than Text, String, Int32, Int64 and Float64. A missing column, or one of
// another kind, gives an index in which every document is missing.
std::optional<std::pair<std::uint16_t, SortIndex>> build_sort_index(
    schema::FieldType type, std::uint16_t field_id, std::span<const DocColumn> columns,
    std::uint32_t doc_count);

// Order and ranks of a built column (ascending by compare, ties by document number).
SortIndex make_sort_index(SortColumn column);

}  // namespace halvex::index
