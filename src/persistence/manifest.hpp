// SegmentsManifest: the record "manifest.bin" holds for a collection's saved segments.
//
// The file is a container (common/container_file.hpp) whose payload is compact JSON, keys in
// this order:
//   {"segment_count":N,"generation":G,"base_doc_ids":[..],"doc_counts":[..],
//    "deleted_per_segment_b64":["<base64 of a portable Roaring bitmap>", ..]}
// Readers take `segment_count` and `generation` as any u64, allow `generation` and
// `deleted_per_segment_b64` to be missing (0 and empty) and skip unknown keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "index/index_bundle.hpp"

namespace halvex::persistence {

struct SegmentsManifest {
  std::uint64_t segment_count = 0;
  std::uint64_t generation = 0;  // 0: the older layout without generation directories
  std::vector<std::uint32_t> base_doc_ids;
  std::vector<std::uint32_t> doc_counts;
  std::vector<std::string> deleted_per_segment_b64;

  bool operator==(const SegmentsManifest&) const = default;
};

// The manifest of `bundle` saved under `generation`: per segment its doc_offset, document
// count and deletion bitmap (portable format, base64).
SegmentsManifest manifest_for_bundle(const index::IndexBundle& bundle, std::uint64_t generation);

std::string manifest_to_json(const SegmentsManifest& manifest);
// Errors are ErrorKind::InvalidData with the JSON reader's message.
Result<SegmentsManifest> manifest_from_json(std::string_view text);

// Writes the container atomically. Errors are the container writer's.
Status write_manifest_file(const std::string& path, const SegmentsManifest& manifest);
// The container reader's errors, or InvalidData from the JSON.
Result<SegmentsManifest> read_manifest_file(const std::string& path);

}  // namespace halvex::persistence
