// SegmentsManifest: JSON form and container file.
#include "persistence/manifest.hpp"

#include <roaring/roaring.hh>

#include "common/base64.hpp"
#include "common/container_file.hpp"
#include "common/json_write.hpp"
#include "common/record_reader.hpp"

namespace halvex::persistence {
namespace {

// Turns the list of a bundle's segments into a manifest record, the record into JSON and back, and
// stores that JSON in a container file. Writing goes from manifest_for_bundle through
// manifest_to_json to the container writer, and reading takes the reverse path up to the record.
// The order of names in the shape is the index manifest_from_json switches on, so the two must
// change together.
const common::RecordShape& manifest_shape() {
  static const common::RecordShape shape("SegmentsManifest", {{"segment_count", true, true},
                                                              {"generation"},
                                                              {"base_doc_ids", true, true},
                                                              {"doc_counts", true, true},
                                                              {"deleted_per_segment_b64"}});
  return shape;
}

// Appends to `out` without clearing it, and elements read before a failure stay in it.
Status read_u32_list(common::JsonCursor& c, std::vector<std::uint32_t>& out) {
  return c.read_array([&](common::JsonCursor& e, std::size_t) -> Status {
    std::uint32_t v = 0;
    if (auto st = e.read_u32(v); !st) return st;
    out.push_back(v);
    return {};
  });
}

}  // namespace

SegmentsManifest manifest_for_bundle(const index::IndexBundle& bundle, std::uint64_t generation) {
  SegmentsManifest m;
  m.segment_count = bundle.segments.size();
  m.generation = generation;
  for (const auto& seg : bundle.segments) {
    // Both lists grow in the same step, so entry i of each describes segment i.
    m.base_doc_ids.push_back(seg->doc_offset);
    m.doc_counts.push_back(seg->doc_count());
  }
  for (const Roaring& deleted : bundle.deleted) {
    // The buffer gets the exact portable size because the bitmap writes into it without a bound;
    // both calls must therefore pass the same flag. An empty bitmap still adds an entry, which
    // keeps the list in step with bundle.deleted.
    std::string bytes(deleted.getSizeInBytes(true), '\0');
    deleted.write(bytes.data(), true);
    m.deleted_per_segment_b64.push_back(common::base64_encode(bytes));
  }
  return m;
}

std::string manifest_to_json(const SegmentsManifest& m) {
  common::JsonWriter w;
  w.begin_object();
  w.member_u64("segment_count", static_cast<std::uint32_t>(m.segment_count));
  w.member_u64("generation", m.generation);
  w.key("base_doc_ids");
  w.begin_array();
  for (auto v : m.base_doc_ids) w.u64(v);
  w.end_array();
  w.key("doc_counts");
  w.begin_array();
  for (auto v : m.doc_counts) w.u64(v);
  w.end_array();
  w.key("deleted_per_segment_b64");
  w.begin_array();
  for (const auto& s : m.deleted_per_segment_b64) w.string(s);
  w.end_array();
  w.end_object();
  return w.take();
}

Result<SegmentsManifest> manifest_from_json(std::string_view text) {
  SegmentsManifest m;
  auto st = common::read_json_text(text, common::kFileText, [&](common::JsonCursor& c) {
    // A key that is absent triggers no read, so its member keeps the default from the struct, such
    // as generation 0.
    return c.read_record_object(manifest_shape(), [&](common::JsonCursor& v, std::size_t i) {
      switch (i) {
        case 0:
          return v.read_u64(m.segment_count);
        case 1:
          return v.read_u64(m.generation);
        case 2:
          return read_u32_list(v, m.base_doc_ids);
        case 3:
          return read_u32_list(v, m.doc_counts);
        default:
          return v.read_string_list(m.deleted_per_segment_b64);
      }
    });
  });
  if (!st) {
    // Copies the error to change only its kind; the message stays the reader's.
    Error e = st.error();
    e.kind = ErrorKind::InvalidData;  // a syntax error too: the file's content is bad
    return fail(std::move(e));
  }
  return m;
}

Status write_manifest_file(const std::string& path, const SegmentsManifest& manifest) {
  return common::write_container_file(path, manifest_to_json(manifest));
}

Result<SegmentsManifest> read_manifest_file(const std::string& path) {
  auto payload = common::read_container_file(path);
  if (!payload) return fail(payload.error());
  return manifest_from_json(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
}

}  // namespace halvex::persistence
