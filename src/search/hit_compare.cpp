// compare_hits and fetch_sort_keys.
#include "search/hit_compare.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "index/index_segment.hpp"

namespace halvex::search {
namespace {

// Ascending order of two keys with NaN after every number (in either direction) and equal
// to NaN; a descending clause reverses only the numbers.
template <class T>
std::weak_ordering compare_keys(T x, T y, SortOrder order) {
  // Any comparison with NaN is false, so without this early branch a NaN would look greater than
  // whatever it meets, and the sort algorithms would get an inconsistent order.
  const bool nx = std::isnan(x), ny = std::isnan(y);
  if (nx || ny) {
    if (nx && ny) return std::weak_ordering::equivalent;
    return nx ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  if (x == y) return std::weak_ordering::equivalent;
  // Only numbers reach this point. Descending keys 5 and 2 give 5 > 2, hence less, so the 5 comes
  // first.
  const bool less = order == SortOrder::Asc ? x < y : x > y;
  return less ? std::weak_ordering::less : std::weak_ordering::greater;
}

std::weak_ordering reverse_if(std::weak_ordering o, SortOrder order) {
  // Comparing 0 with the ordering mirrors it: less becomes greater and equivalent stays as it is.
  return order == SortOrder::Asc ? o : 0 <=> o;
}

}  // namespace

SortSource SortSource::of(const index::IndexSegment& segment) {
  return SortSource{&segment.sort_indexes, &segment.geo, segment.docs.columns};
}

// A null map and a field without an entry give the same null. Callers rely on that: HitComparator
// drops the clause, select_top_hits falls back to the general path, and decay reads the document
// columns instead.
const index::SortIndex* SortSource::sort_index(std::uint16_t field_id) const {
  if (sort_indexes == nullptr) return nullptr;
  const auto it = sort_indexes->find(field_id);
  return it == sort_indexes->end() ? nullptr : &it->second;
}

const index::GeoIndex* SortSource::geo_index(std::uint16_t field_id) const {
  if (geo == nullptr) return nullptr;
  const auto it = geo->find(field_id);
  return it == geo->end() ? nullptr : &it->second;
}

// No root is taken because only the order matters: the point (3, 4) seen from (0, 0) gives 25.
// Longitude is left unscaled, unlike in geo_sort_distance, so keys of the two functions must not
// be mixed in one ordering.
double geo_walk_distance(double lat, double lng, double lat0, double lng0) {
  const double dlat = lat - lat0;
  const double dlng = lng - lng0;
  return dlat * dlat + dlng * dlng;
}

std::pair<double, double> geo_walk_point(const index::GeoIndex& gi, const index::DocColumn* column,
                                         std::uint32_t doc, double lat0, double lng0) {
  if (const auto* c = column ? column->as<index::DocColumn::GeoPointArray>() : nullptr) {
    const std::size_t n = std::min(c->lats.size(), c->lngs.size());
    // The points of a document lie between two neighbouring offsets, so an entry after its own
    // must exist. With offsets {0, 2, 5}, document 1 owns points 2, 3 and 4.
    if (static_cast<std::size_t>(doc) + 1 < c->offsets.size()) {
      // Clipping to the shorter coordinate array keeps both reads in the loop within bounds.
      const std::size_t end = std::min<std::size_t>(c->offsets[doc + 1], n);
      std::optional<std::pair<double, double>> best;
      double best_d = 0;
      for (std::size_t i = c->offsets[doc]; i < end; ++i) {
        const double d = geo_walk_distance(c->lats[i], c->lngs[i], lat0, lng0);
        if (!best || d < best_d) best = std::pair{c->lats[i], c->lngs[i]}, best_d = d;
      }
      // A document with an empty range leaves best unset and falls through to the index's point
      // below.
      if (best) return *best;
    }
  }
  const auto& lats = gi.lats();
  const auto& lngs = gi.lngs();
  return {doc < lats.size() ? lats[doc] : 0.0, doc < lngs.size() ? lngs[doc] : 0.0};
}

// Scaling longitude by the cosine of the reference latitude accounts for meridians drawing
// together: at latitude 60 the factor is 0.5, so 2 degrees of longitude weigh as much as 1 degree
// of latitude.
double geo_sort_distance(double lat, double lng, double lat0, double lng0) {
  const double dlat = lat - lat0;
  const double dlng = std::cos(lat0 * std::numbers::pi / 180.0) * (lng - lng0);
  return dlat * dlat + dlng * dlng;
}

SortKeyTable fetch_sort_keys(const Roaring& candidates, std::span<const SortSpec> specs,
                             const SortSource& source, const JoinSortKeys* join) {
  SortKeyTable table;
  // One entry per clause, filled or not, keeps keys[i] aligned with specs[i], which is how
  // HitComparator looks them up.
  table.keys.resize(specs.size());
  bool needed = false;
  for (const SortSpec& s : specs) {
    needed |= s.as<SortSpec::Decay>() || s.as<SortSpec::Geo>() || s.as<SortSpec::Join>();
  }
  if (!needed || candidates.isEmpty()) return table;
  // Arrays are indexed directly by document number, so candidates {3, 7} need m = 8. The emptiness
  // test above has to come first, as an empty set has no maximum.
  const std::uint32_t m = candidates.maximum() + 1;  // at most 2^32 - 1 documents

  for (std::size_t i = 0; i < specs.size(); ++i) {
    const SortSpec& spec = specs[i];
    if (const auto* decay = spec.as<SortSpec::Decay>()) {
      std::vector<double> values(m, 0.0);
      const index::SortIndex* si = source.sort_index(decay->expr.field_id);
      for (const std::uint32_t d : candidates) {
        // The field's sort column is preferred, and the document-store columns serve fields that
        // have no sort index.
        values[d] = si != nullptr ? decay_sort_value(decay->expr, d, si->column)
                                  : decay_sort_value(decay->expr, d, source.columns);
      }
      table.keys[i] = std::move(values);
    } else if (const auto* geo = spec.as<SortSpec::Geo>()) {
      const index::GeoIndex* gi = source.geo_index(geo->field_id);
      // The entry stays absent, which makes HitComparator leave the clause out.
      if (gi == nullptr) continue;
      std::vector<double> values(m, 0.0);
      const auto& lats = gi->lats();
      const auto& lngs = gi->lngs();
      for (const std::uint32_t d : candidates) {
        // A candidate beyond the index's coordinates is measured from (0, 0), the same fallback
        // that geo_walk_point and single_geo use.
        const double lat = d < lats.size() ? lats[d] : 0.0;
        const double lng = d < lngs.size() ? lngs[d] : 0.0;
        values[d] = geo_sort_distance(lat, lng, geo->lat, geo->lng);
      }
      table.keys[i] = std::move(values);
    } else if (const auto* j = spec.as<SortSpec::Join>()) {
      // Calling an empty std::function throws, so the wrapped target is tested as well as the
      // pointer.
      if (join == nullptr || !*join) continue;
      auto values = (*join)(*j, candidates, m);
      // HitComparator::compare indexes these arrays without a bounds check, so one shorter than m
      // is discarded and the clause orders nothing.
      if (values && values->size() >= m) table.keys[i] = std::move(values);
    }
  }
  return table;
}

const index::ReferenceIndex* find_join_reference(
    const index::FieldMap<index::ReferenceIndex>& references, std::string_view resolved_name,
    std::string_view written_name) {
  const index::ReferenceIndex* found = nullptr;
  std::uint32_t found_id = 0;
  for (const auto& [field_id, ref] : references) {
    if (ref.target_collection != resolved_name && ref.target_collection != written_name) continue;
    // The null test accepts the first match whatever its id; later matches replace it only with a
    // smaller id. Matches with ids 7 and 4 give 4 in either visiting order.
    if (found == nullptr || field_id < found_id) {
      found = &ref;
      found_id = field_id;
    }
  }
  return found;
}

std::vector<double> join_sort_values(const Roaring& candidates, std::uint32_t m,
                                     const index::ReferenceIndex& reference,
                                     const index::IndexSegment& referenced,
                                     std::uint16_t field_id) {
  std::vector<double> values(m, std::numeric_limits<double>::quiet_NaN());
  const auto it = referenced.sort_indexes.find(field_id);
  // Without a sort index on the referenced field every entry stays NaN, so all candidates tie on
  // this clause.
  if (it == referenced.sort_indexes.end()) return values;
  const index::SortColumn& column = it->second.column;
  for (const std::uint32_t d : candidates) {
    // A Roaring bitmap iterates in ascending order, so once one number reaches m the rest do too.
    if (d >= m) break;
    const auto keys = reference.keys_of(d);
    if (keys.empty()) continue;
    const auto target = referenced.find_document(keys.front());
    if (!target) continue;
    if (const auto n = sort_column_number(column, *target)) values[d] = n->as_f64();
  }
  return values;
}

// Each clause is resolved to the column or key array it reads, and a clause that cannot order
// anything is left out by a continue. The stored pointers lead into the caller's specs, key table
// and segment, which must all outlive the comparator.
HitComparator::HitComparator(const HitCompareContext& ctx) : ctx_(ctx) {
  clauses_.reserve(ctx.specs.size());
  for (std::size_t i = 0; i < ctx.specs.size(); ++i) {
    const SortSpec& spec = ctx.specs[i];
    Clause c{&spec, nullptr, nullptr};
    const std::vector<double>* keys = nullptr;
    if (ctx.keys != nullptr && i < ctx.keys->keys.size() && ctx.keys->keys[i]) {
      keys = &*ctx.keys->keys[i];
    }
    if (const auto* f = spec.as<SortSpec::Field>()) {
      const index::SortIndex* si = ctx.source ? ctx.source->sort_index(f->field_id) : nullptr;
      if (si == nullptr) continue;  // no sort index: the clause orders nothing
      c.column = &si->column;
    } else if (const auto* g = spec.as<SortSpec::Geo>()) {
      if (ctx.source == nullptr || ctx.source->geo_index(g->field_id) == nullptr || !keys) {
        continue;
      }
      c.keys = keys;
    } else if (spec.as<SortSpec::Decay>() || spec.as<SortSpec::Join>()) {
      if (keys == nullptr) continue;
      c.keys = keys;
    } else if (spec.as<SortSpec::GroupFound>()) {
      // The number of hits in a group is not a property of a single document, so this clause takes
      // no part here.
      continue;
    } else if (spec.as<SortSpec::VectorDistance>()) {
      // With no distances all documents would tie, so dropping the clause changes no result.
      if (ctx.vector_distances == nullptr || ctx.vector_distances->empty()) continue;
    }
    clauses_.push_back(c);
  }
}

float HitComparator::score(std::uint32_t doc) const {
  return doc < ctx_.scores.size() ? ctx_.scores[doc] : 0.0f;
}

// Clauses are tried in order and the first one that separates the documents decides. Both numbers
// must be candidates the key table was built for, since the key arrays are read unchecked.
std::weak_ordering HitComparator::compare(std::uint32_t a, std::uint32_t b) const {
  for (const Clause& c : clauses_) {
    const SortSpec& spec = *c.spec;
    std::weak_ordering o = std::weak_ordering::equivalent;
    if (spec.as<SortSpec::TextMatch>()) {
      o = compare_keys(score(a), score(b), spec.order);
    } else if (c.column != nullptr) {
      // Documents past the column read as missing: after every value, reversed when
      // descending, as the column itself orders them.
      const std::size_t n = c.column->doc_count();
      if (a < n && b < n) {
        o = c.column->compare(a, b);
      } else {
        // The bounds test runs before is_missing, so the column is never asked about a document it
        // does not hold. Two missing values tie and leave the decision to the next clause.
        const bool ma = a >= n || c.column->is_missing(a);
        const bool mb = b >= n || c.column->is_missing(b);
        o = ma == mb ? std::weak_ordering::equivalent
                     : (ma ? std::weak_ordering::greater : std::weak_ordering::less);
      }
      o = reverse_if(o, spec.order);
    } else if (spec.as<SortSpec::Join>()) {
      // No referenced value (NaN) counts as greater than every number: last when
      // ascending, first when descending, like a missing field value.
      const double x = (*c.keys)[a], y = (*c.keys)[b];
      const bool nx = std::isnan(x), ny = std::isnan(y);
      if (nx && ny) {
        o = std::weak_ordering::equivalent;
      } else if (nx || ny) {
        o = reverse_if(nx ? std::weak_ordering::greater : std::weak_ordering::less, spec.order);
      } else {
        o = compare_keys(x, y, spec.order);
      }
    } else if (c.keys != nullptr) {
      // Decay and geo keys go straight through compare_keys, so a NaN stays last even when
      // descending, unlike in the JOIN branch above.
      o = compare_keys((*c.keys)[a], (*c.keys)[b], spec.order);
    } else if (spec.as<SortSpec::VectorDistance>()) {
      auto distance = [&](std::uint32_t d) {
        const auto it = ctx_.vector_distances->find(d);
        // A document without a distance counts as the farthest possible: behind real distances
        // when ascending, ahead of them when descending.
        return it == ctx_.vector_distances->end() ? std::numeric_limits<float>::max() : it->second;
      };
      o = compare_keys(distance(a), distance(b), spec.order);
    }
    if (o != 0) return o;
  }
  if (a == b) return std::weak_ordering::equivalent;
  // Documents 4 and 9 that tie on every clause come out as 9, then 4.
  return a > b ? std::weak_ordering::less : std::weak_ordering::greater;
}

std::weak_ordering compare_hits(std::uint32_t a, std::uint32_t b, const HitCompareContext& ctx) {
  return HitComparator(ctx).compare(a, b);
}

}  // namespace halvex::search
