// Shared pieces of the fuzz harnesses: the test schema, checks, and a private scratch directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "schema/schema_def.hpp"

// A property every input must keep; failing it aborts, which libFuzzer reports as a crash.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace halvex::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A prepared schema with a field of every kind the parsers treat differently:
// title 0 string, tags 1 string[], n 2 int32, count 3 int64 (sort), price 4 float (sort),
// flag 5 bool, loc 6 geopoint, locs 7 geopoint[], star 8 string*, ints 9 int32[],
// brand 10 string (facet), rating 11 float (facet, sort), bools 12 bool[], floats 13 float[],
// category 14 string (facet, optional), body 15 string (not indexed).
const schema::Schema& fuzz_schema();

// A directory of this process under the temporary directory, created on first use and removed
// at exit.
const std::filesystem::path& scratch_dir();

// Writes `bytes` to `path`, creating its parent directories; aborts when that fails.
void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace halvex::fuzz
