// Random segments of every column kind for the segment file tests, built by the builder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"

namespace halvex::persistence::testing {

// A schema with one field of every stored type (text, string, string[], float, int32, int64,
// bool, geopoint, geopoint[], int32[], int64[], bool[], float[], a reference field).
schema::Schema every_kind_schema();

// `n` random documents of every_kind_schema, seeded, built into a segment. With `data_dir`
// the text columns spill to backing files under "<data_dir>/text".
index::IndexSegment random_segment(std::uint32_t seed, std::size_t n,
                                   const std::optional<std::string>& data_dir = std::nullopt,
                                   const std::optional<std::string>& segment_key = std::nullopt);

// A fresh, empty temporary directory removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every regular file below `dir`, sorted.
std::vector<std::filesystem::path> files_below(const std::filesystem::path& dir);

}  // namespace halvex::persistence::testing
