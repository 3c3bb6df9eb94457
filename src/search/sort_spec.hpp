// SortSpec and SortOrder: one parsed clause of `sort_by`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "search/decay.hpp"

namespace halvex::search {

enum class SortOrder : std::uint8_t { Asc = 0, Desc = 1 };

struct SortSpec {
  // Relevance score of the hit.
  struct TextMatch {
    bool operator==(const TextMatch&) const = default;
  };
  // A schema field whose `sort` flag is set.
  struct Field {
    std::uint16_t field_id = 0;
    bool operator==(const Field&) const = default;
  };
  struct Decay {
    DecayExpr expr;
    bool operator==(const Decay&) const = default;
  };
  // Orders groups by their found count; skipped when single hits are ordered.
  struct GroupFound {
    bool operator==(const GroupFound&) const = default;
  };
  // Distance of a geopoint or geopoint[] field from a reference point (degrees).
  struct Geo {
    std::uint16_t field_id = 0;
    double lat = 0;
    double lng = 0;
    bool operator==(const Geo&) const = default;
  };
  struct VectorDistance {
    bool operator==(const VectorDistance&) const = default;
  };
  // A field of a referenced collection, names as written (resolved when keys are fetched).
  struct Join {
    std::string collection;
    std::string field;
    bool operator==(const Join&) const = default;
  };

  using Key = std::variant<TextMatch, Field, Decay, GroupFound, Geo, VectorDistance, Join>;

  Key key;
  SortOrder order = SortOrder::Asc;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&key);
  }

  bool operator==(const SortSpec&) const = default;
};

// A stable one-line description for tests and logs, such as "Field(#3):desc",
// "Decay(#4, gauss, origin 100, scale 10, offset 0, decay 0.5):asc", "Geo(#2, 48.85, 2.35):asc",
// "Join(Products.price):desc"; clauses of a list are joined with ", ".
std::string describe(const SortSpec& spec);
std::string describe(std::span<const SortSpec> specs);

}  // namespace halvex::search
