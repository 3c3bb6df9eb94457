// The parallel load of one segment and the rebuild of its derived parts.
#include "persistence/segment_load.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include "common/container_file.hpp"
#include "common/log.hpp"
#include "persistence/archive.hpp"
#include "persistence/component_jobs.hpp"
#include "persistence/docstore_files.hpp"
#include "persistence/filter_files.hpp"
#include "persistence/inverted_files.hpp"
#include "persistence/segment_save.hpp"
#include "persistence/sort_files.hpp"
#include "persistence/typo_prefix_files.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;

// Turns a segment directory back into one IndexSegment. load_segment probes for the column store,
// then load_segment_components fills a SegmentComponents with one job per component, each writing
// a member of its own. check_counts compares lists and bitmaps with the document store's count
// before the derived parts are built. The values are then moved into the segment, and what is not
// stored ready for use is derived from them: filters from stored columns, geo indexes, the prefix
// transducer, vector indexes and dense bitmaps. Errors after the probe pass through one lambda
// that settles their kind and logs some of them.
constexpr std::size_t kComponents = 13;

// Whole milliseconds, rounded down: 1.9 ms gives 1. A negative difference becomes 0, since the
// cast to unsigned would turn it into a huge number.
std::uint64_t millis_since(std::chrono::steady_clock::time_point t) {
  const auto d = std::chrono::steady_clock::now() - t;
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Moves a loaded value into its slot and reduces the outcome to a Status, so loaders of different
// result types fit one job signature. On failure out keeps its previous value.
template <class T>
Status take(Result<T>&& r, T& out) {
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// Marks the data as corrupt with no OS error (0), so the ENOENT test in load_segment leaves it
// alone.
Error invalid(std::string message) { return Error{ErrorKind::InvalidData, std::move(message), 0}; }

// Checks that the components agree with the document store's document count, so that no
// per-document list is read past its end.
Status check_counts(const SegmentComponents& c) {
  const std::uint32_t n = c.docs.doc_count;
  // True when a bitmap names a document at or beyond n. The empty test comes first because an
  // empty bitmap reports 0 as its maximum, which would count as past the end in a segment of no
  // documents.
  auto past = [n](const Roaring& b) { return !b.isEmpty() && b.maximum() >= n; };
  // Both tests together prove that the bitmap is exactly 0 to n-1. With n = 3, {0, 1} fails on
  // cardinality, while {0, 1, 3} has the right cardinality and fails on its maximum.
  if (c.all_docs.cardinality() != n || past(c.all_docs)) {
    return fail(invalid(fmt::format("all_docs.bin holds {} documents, the store {}",
                                    c.all_docs.cardinality(), n)));
  }
  for (const auto& [id, f] : c.inverted) {
    if (f.total_docs != n) {
      return fail(invalid(fmt::format("inverted field {}: total_docs {} for {} documents", id,
                                      f.total_docs, n)));
    }
  }
  for (const auto& [id, f] : c.string_filters) {
    for (const auto& b : f.bitmaps) {
      if (past(b)) return fail(invalid(fmt::format("string filter {}: document past {}", id, n)));
    }
  }
  for (const auto& [id, f] : c.numeric_filters) {
    for (const auto& b : f.bitmaps) {
      if (past(b)) return fail(invalid(fmt::format("numeric filter {}: document past {}", id, n)));
    }
  }
  for (const auto& [id, f] : c.bool_filters) {
    if (past(f.trues) || past(f.falses)) {
      return fail(invalid(fmt::format("bool filter {}: document past {}", id, n)));
    }
  }
  for (const auto& [id, s] : c.sort_indexes) {
    // The order must list exactly n documents, while the column may cover fewer, but not more.
    if (s.order.size() != n || s.column.doc_count() > n) {
      return fail(invalid(fmt::format("sort field {}: {} documents for {}", id, s.order.size(),
                                      n)));
    }
  }
  for (const auto& g : c.geo) {
    if (g.lats.size() > n) {
      return fail(invalid(fmt::format("geo field {}: {} points for {} documents", g.field_id,
                                      g.lats.size(), n)));
    }
  }
  return {};
}

// Chooses where the knowledge of which documents have a point comes from. Array fields are rebuilt
// wholly from their column and ignore the stored coordinates; single points use the stored
// coordinates with the column's presence bitmap; without such a column, presence is guessed from
// the coordinates.
index::GeoIndex rebuild_geo(const StoredGeoField& g, const index::DocStore& docs,
                            const schema::Schema& schema) {
  const std::uint32_t n = docs.doc_count;
  const index::DocColumn* column = docs.column(g.field_id);
  // Field ids serve as positions in schema.fields, so the range test must come before the lookup.
  // An id outside the schema is handled as a single-point field.
  if (g.field_id < schema.fields.size() &&
      schema.fields[g.field_id].type == schema::FieldType::GeoPointArray) {
    if (column != nullptr) {
      if (auto built = index::build_geo_index(*column, n)) return std::move(*built);
    }
    // With no column, or one that build_geo_index does not accept, the field gets an index without
    // points rather than failing the load.
    return index::GeoIndex::build({}, n);
  }
  if (column != nullptr) {
    // The presence bitmap keeps a real point at (0, 0) apart from a document without one, which
    // the coordinates alone cannot do.
    if (const auto* p = column->as<index::DocColumn::GeoPoint>()) {
      return index::GeoIndex::from_coordinates(g.lats, g.lngs, n, p->presence);
    }
  }
  // No geopoint column to tell: a stored (0, 0) means no point.
  Roaring present;
  // Stops at the shorter of the two lists. One non-zero coordinate is enough: (0, 5.2) counts as a
  // point.
  for (std::size_t d = 0; d < g.lats.size() && d < g.lngs.size(); ++d) {
    if (g.lats[d] != 0.0 || g.lngs[d] != 0.0) present.add(static_cast<std::uint32_t>(d));
  }
  return index::GeoIndex::from_coordinates(g.lats, g.lngs, n, present);
}

// Inverts an array column into one bitmap per filter key. Document lists are collected first and
// each bitmap is filled in a single addMany. A document enters a key's list once however often it
// repeats the value: document 4 holding [7, 7, 9] is added once under the key of 7 and once under
// that of 9.
template <class Column>
index::NumericFilterIndex int_array_filter(const Column& c) {
  std::map<std::int64_t, std::vector<std::uint32_t>> docs_by_key;
  for (const std::uint32_t doc : c.presence) {
    // A document's elements lie from offsets[doc] up to offsets[doc + 1], so both must exist.
    // Presence is walked in ascending order, so once one document lacks its end offset all later
    // ones do too, and the loop can stop.
    if (std::size_t{doc} + 1 >= c.offsets.size()) break;
    const std::size_t end = std::min<std::size_t>(c.offsets[doc + 1], c.elements.size());
    for (std::size_t i = c.offsets[doc]; i < end; ++i) {
      // The missing set is keyed by element position, not by document: one absent element is
      // skipped and its neighbours still count.
      if (c.missing.contains(static_cast<std::uint32_t>(i))) continue;
      auto& docs = docs_by_key[index::numeric_filter_key(std::int64_t{c.elements[i]})];
      // Comparing with the last entry is enough to drop duplicates because documents arrive in
      // ascending order.
      if (docs.empty() || docs.back() != doc) docs.push_back(doc);
    }
  }
  std::map<std::int64_t, Roaring> by_key;
  for (auto& [key, docs] : docs_by_key) {
    Roaring r;
    r.addMany(docs.size(), docs.data());
    by_key.emplace(key, std::move(r));
  }
  return index::NumericFilterIndex::build(std::move(by_key));
}

// Segments written before integer arrays had a filter index: built from the stored column,
// so that such a segment filters as a new one does.
void derive_int_array_filters(index::IndexSegment& seg, const schema::Schema& schema) {
  for (const schema::FieldDef& f : schema.fields) {
    if (!f.index && !f.facet) continue;
    // A filter read from disk wins. This needs seg.numeric_filters and seg.docs to be filled
    // before the call.
    if (seg.numeric_filters.contains(f.field_id)) continue;
    const index::DocColumn* col = seg.docs.column(f.field_id);
    if (col == nullptr) continue;
    index::NumericFilterIndex built;
    if (f.type.code == schema::FieldType::Int32Array) {
      if (const auto* c = col->as<index::DocColumn::Int32Array>()) built = int_array_filter(*c);
    } else if (f.type.code == schema::FieldType::Int64Array) {
      if (const auto* c = col->as<index::DocColumn::Int64Array>()) built = int_array_filter(*c);
    }
    // Fields of other types, and columns without a usable element, leave built empty and get no
    // entry in the map.
    if (built.size() > 0) seg.numeric_filters.emplace(f.field_id, std::move(built));
  }
}

// Segments written before fields of one string or a list of strings had an exact-value index:
// built from the stored column, as for integer arrays.
void derive_string_star_filters(index::IndexSegment& seg, const schema::Schema& schema) {
  for (const schema::FieldDef& f : schema.fields) {
    if (f.type.code != schema::FieldType::StringStar || (!f.index && !f.facet)) continue;
    if (seg.string_filters.contains(f.field_id)) continue;
    const index::DocColumn* col = seg.docs.column(f.field_id);
    const auto* c = col != nullptr ? col->as<index::DocColumn::StringArray>() : nullptr;
    if (c == nullptr) continue;
    // One document list per dictionary code, so grouping needs no string comparison. With
    // dictionary [a, b], document 0 holding codes [1, 1] and document 2 holding [1], the result is
    // b with {0, 2}, and a gets no entry.
    std::vector<std::vector<std::uint32_t>> docs_by_code(c->dictionary.size());
    for (const std::uint32_t doc : c->presence) {
      if (std::size_t{doc} + 1 >= c->offsets.size()) break;
      const std::size_t end = std::min<std::size_t>(c->offsets[doc + 1], c->codes.size());
      for (std::size_t i = c->offsets[doc]; i < end; ++i) {
        const std::uint32_t code = c->codes[i];
        if (code >= docs_by_code.size()) continue;  // a missing element
        auto& docs = docs_by_code[code];
        if (docs.empty() || docs.back() != doc) docs.push_back(doc);
      }
    }
    std::vector<std::pair<std::string, Roaring>> pairs;
    for (std::size_t code = 0; code < docs_by_code.size(); ++code) {
      if (docs_by_code[code].empty()) continue;
      Roaring r;
      r.addMany(docs_by_code[code].size(), docs_by_code[code].data());
      pairs.emplace_back(std::string(c->dictionary[code]), std::move(r));
    }
    if (!pairs.empty()) {
      seg.string_filters.emplace(f.field_id, index::StringFilterIndex::build(std::move(pairs)));
    }
  }
}

}  // namespace

Result<SegmentComponents> load_segment_components(const std::string& seg_dir) {
  SegmentComponents c;
  const std::string& d = seg_dir;
  // The lambdas hold references to c and d, which stay valid because all threads have ended when
  // run_component_jobs returns. No two jobs share a member, so they need no lock. The table order
  // decides which error is returned when several loaders fail.
  const std::array<ComponentJob, kComponents> jobs{{
      {"docs", [&] { return take(load_docstore(d), c.docs); }},
      {"inverted", [&] { return take(load_inverted_index(d), c.inverted); }},
      {"string_filters", [&] { return take(load_string_filters(d), c.string_filters); }},
      {"numeric_filters", [&] { return take(load_numeric_filters(d), c.numeric_filters); }},
      {"bool_filters", [&] { return take(load_bool_filters(d), c.bool_filters); }},
      {"sort_indexes", [&] { return take(load_sort_indexes(d), c.sort_indexes); }},
      {"symspell", [&] { return take(load_symspell(d), c.symspell); }},
      {"prefix_fst", [&] { return take(load_prefix_transducer(d), c.prefix_fst); }},
      {"prefix_map", [&] { return take(load_prefix_map(d), c.prefix_map); }},
      {"geo", [&] { return take(load_geo(d), c.geo); }},
      {"vectors", [&] { return take(load_vectors(d), c.vectors); }},
      {"bitmaps", [&] { return take(load_dense_bitmaps(d), c.dense_bitmaps); }},
      {"all_docs", [&] { return take(load_all_docs_bitmap(d), c.all_docs); }},
  }};
  // The message built here leaves out the component name that the callback receives.
  auto ran = run_component_jobs(jobs, "segment component read",
                                [](std::string_view, const char* what) {
                                  return fmt::format("component loader failed: {}", what);
                                });
  if (!ran) return fail(std::move(ran.error()));
  return c;
}

// Works in stages: probe, parallel read, count check, move, derive. The segment is a local value
// until the last line, so a failure at any stage hands the caller no half-built segment.
Result<std::optional<index::IndexSegment>> load_segment(const std::string& data_dir,
                                                        const std::string& rel_dir,
                                                        const schema::Schema& schema) {
  const std::string dir = segment_dir_path(data_dir, rel_dir);
  {
    std::error_code ec;
    // Looks at the entry itself and does not follow it, so a symbolic link of this name counts as
    // present.
    const fs::file_status st = fs::symlink_status(fs::path(dir) / "columnstore", ec);
    if (ec || !fs::exists(st)) return std::optional<index::IndexSegment>();
  }
  const auto start = std::chrono::steady_clock::now();

  // Takes the error by value because it may change the kind before returning it.
  auto report = [&](Error e) -> std::unexpected<Error> {
    // A required file that is missing leaves the segment incomplete: corrupt, not the
    // environment's fault.
    if (e.kind == ErrorKind::Io && e.os_error == ENOENT) e.kind = ErrorKind::InvalidData;
    if (e.kind != ErrorKind::InvalidData) {
      log::warn(kIndexTarget, "Failed to read index component files",
                {{"collection", rel_dir}, {"error", e.message}});
    } else if (e.message.find("Incompatible bitmap format") != std::string::npos) {
      // This branch is chosen by text in the error message, so rewording that text where it is
      // produced would silence the warning.
      log::warn(kIndexTarget,
                "Bitmap format incompatible with this build: the collection was written by "
                "halvex 0.5.0 or earlier with an earlier bitmap encoding and cannot be loaded; "
                "a re-import is required. Discarding stale data on disk.",
                {{"collection", rel_dir}, {"error", e.message}});
    }
    // Any other invalid data is reported by the caller, which quarantines the segment and
    // knows what that loses.
    return fail(std::move(e));
  };

  auto components = load_segment_components(dir);
  if (!components) return report(components.error());
  // Must precede the derivations below, which use document numbers and the count to index into
  // these parts.
  if (auto st = check_counts(*components); !st) return report(st.error());
  const std::uint64_t read_ms = millis_since(start);
  const auto rebuild_start = std::chrono::steady_clock::now();

  // Parts that are usable as read are moved across. The transducer bytes, geo fields, vector
  // fields and dense bitmaps stay behind in c, because each needs a conversion that is done
  // further down.
  SegmentComponents& c = *components;
  index::IndexSegment seg;
  seg.docs = std::move(c.docs);
  seg.inverted = std::move(c.inverted);
  seg.string_filters = std::move(c.string_filters);
  seg.numeric_filters = std::move(c.numeric_filters);
  seg.bool_filters = std::move(c.bool_filters);
  seg.sort_indexes = std::move(c.sort_indexes);
  seg.symspell = std::move(c.symspell);
  seg.prefix_map = std::move(c.prefix_map);
  seg.all_docs = std::move(c.all_docs);
  seg.doc_offset = 0;
  seg.packed = true;  // read in one pass, with no build temporaries between its blocks

  // The derivations read seg.docs and look for filters already in the segment, so they have to
  // follow the moves above.
  seg.derive_id_map();
  seg.derive_references(schema.fields);
  derive_int_array_filters(seg, schema);
  derive_string_star_filters(seg, schema);
  auto fst = common::Fst::from_bytes(std::move(c.prefix_fst));
  if (!fst) {
    return report(invalid(fmt::format("prefix_fst.bin: {}", fst.error().message)));
  }
  seg.prefix_fst = std::move(*fst);
  // Should a field id occur twice, the later entry replaces the earlier one.
  for (const StoredGeoField& g : c.geo) {
    seg.geo.insert_or_assign(g.field_id, rebuild_geo(g, seg.docs, schema));
  }
  for (StoredVectorField& v : c.vectors) {
    // Copied out first, since v is moved from on the next line and the id is needed after that.
    const std::uint16_t field_id = v.field_id;
    auto vi = to_vector_index(std::move(v), seg.docs);
    if (!vi) return report(vi.error());
    index::insert_vector_index(seg.vectors, field_id, std::move(*vi));
  }
  // The component is optional: without it the segment keeps its default dense_bitmaps.
  if (c.dense_bitmaps) {
    auto dense = decode_dense_bitmaps(std::move(*c.dense_bitmaps));
    if (!dense) return report(invalid(fmt::format("bitmaps.bin: {}", dense.error().message)));
    seg.dense_bitmaps = std::move(*dense);
  }

  // Both times are taken before the log call, so the directory walk for disk_mb is not counted in
  // them.
  const std::uint64_t rebuild_ms = millis_since(rebuild_start);
  const std::uint64_t total_ms = millis_since(start);
  log::info(kIndexTarget, "Index loaded from disk (multi-file, parallel)",
            {{"collection", rel_dir},
             {"docs", std::uint64_t{seg.doc_count()}},
             {"disk_mb", format_disk_mb(index_dir_size(data_dir, rel_dir))},
             {"read_ms", read_ms},
             {"rebuild_ms", rebuild_ms},
             {"total_ms", total_ms}});
  return std::optional<index::IndexSegment>(std::move(seg));
}

}  // namespace halvex::persistence
