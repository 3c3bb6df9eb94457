// Where a collection's segments live, and the claim of a new segment generation.
//
// Layout under the data directory:
//   indexes/<collection>/segments/manifest.bin        the SegmentsManifest
//   indexes/<collection>/segments/gen_<g>/seg_<i:08>  one segment's component files
//   indexes/<collection>/segments/gen_<g>/one_segment  marker: the seg_ entries are parts
//                                                      of one segment (bundle_persist.hpp)
//   indexes/<collection>/segments/seg_<i:08>          older layout without generations
//   text/<collection>/segments/gen_<g>/...            spilled text columns of the builder
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halvex::persistence {

// A collection name that is safe as one path component: not empty, at most 255 bytes, not
// "." or "..", without '/', '\\' or NUL. Other names fail with ErrorKind::BadRequest
// "Invalid collection name `{}`: not usable as a directory name." before any file is touched.
Status check_collection_path_name(std::string_view collection);

// "{collection}/segments/gen_{generation}/seg_{index:08}", or without a generation (0)
// "{collection}/segments/seg_{index:08}"; relative to "<data_dir>/indexes".
std::string segment_key(std::string_view collection, std::uint64_t generation, std::uint32_t index);

// "<data_dir>/indexes/<collection>/segments".
std::string segments_dir(const std::string& data_dir, std::string_view collection);

// The number of a "gen_<n>" name (n an unsigned 64-bit decimal, optional leading '+'), or
// nullopt for any other name.
std::optional<std::uint64_t> parse_generation_name(std::string_view name);
// The same for "seg_<n>" with n an unsigned 32-bit decimal.
std::optional<std::uint32_t> parse_segment_name(std::string_view name);

// Creates "<data_dir>/indexes/<collection>/segments" with its parents, then a new directory
// "gen_<g>" in it with g greater than the manifest's generation (0 when the manifest is
// missing or unreadable) and than every "gen_<n>" directory present. Creating that directory
// is the claim, so concurrent callers never get the same generation. Errors: the name check,
// or ErrorKind::Io from creating a directory.
Result<std::uint64_t> claim_segment_generation(const std::string& data_dir,
                                               std::string_view collection);

// A generation claimed by a build that writes its segments outside the save lock (the
// streaming build of a binary import): while the claim lives, no save of the collection
// prunes gen_<g> or its text backing directory. Released when destroyed; a generation that no
// manifest came to name is then an orphan that the collection's next save prunes.
class GenerationClaim {
 public:
  GenerationClaim() = default;
  GenerationClaim(GenerationClaim&& other) noexcept;
  GenerationClaim& operator=(GenerationClaim&& other) noexcept;
  GenerationClaim(const GenerationClaim&) = delete;
  GenerationClaim& operator=(const GenerationClaim&) = delete;
  ~GenerationClaim();

  std::uint64_t generation() const { return generation_; }
  explicit operator bool() const { return generation_ != 0; }
  // Lets the generation go now (idempotent).
  void release();

 private:
  friend Result<GenerationClaim> claim_build_generation(const std::string&, std::string_view);
  std::string key_;
  std::uint64_t generation_ = 0;
};

// claim_segment_generation with the new generation recorded as claimed before any other
// thread can see its directory. Any thread.
Result<GenerationClaim> claim_build_generation(const std::string& data_dir,
                                               std::string_view collection);

// Whether a live GenerationClaim holds gen_<g> of `collection`.
bool generation_claimed(const std::string& data_dir, std::string_view collection,
                        std::uint64_t generation);

}  // namespace halvex::persistence
