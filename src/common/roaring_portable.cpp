// Checked reading and writing of Roaring bitmaps in the portable serialization.
#include "common/roaring_portable.hpp"

#include <fmt/format.h>
#include <roaring/containers/containers.h>
#include <roaring/roaring_version.h>

#include <bit>
#include <cstdint>
#include <stdexcept>

// The checks below walk the container layout of this library line; a newer one offers
// roaring_bitmap_internal_validate instead.
static_assert(ROARING_VERSION_MAJOR == 0 && ROARING_VERSION_MINOR == 2);

namespace halvex::common {
namespace {

std::unexpected<Error> invalid(std::string_view what) {
  return fail(ErrorKind::InvalidData, fmt::format("Invalid Roaring bitmap: {}", what));
}

// Checks what the portable reader leaves unchecked: keys and values strictly increasing, no
// empty container, runs inside their container, a bitset's count equal to its set bits.
Status check_containers(const roaring_array_t& ra) {
  for (std::int32_t i = 0; i < ra.size; ++i) {
    if (i > 0 && ra.keys[i] <= ra.keys[i - 1]) return invalid("values out of order");
    const void* c = ra.containers[i];
    if (c == nullptr) return invalid("missing container");
    switch (ra.typecodes[i]) {
      case ARRAY_CONTAINER_TYPE_CODE: {
        const auto* a = static_cast<const array_container_t*>(c);
        if (a->cardinality <= 0 || a->array == nullptr) return invalid("empty container");
        for (std::int32_t j = 1; j < a->cardinality; ++j) {
          if (a->array[j] <= a->array[j - 1]) return invalid("values out of order");
        }
        break;
      }
      case BITSET_CONTAINER_TYPE_CODE: {
        const auto* b = static_cast<const bitset_container_t*>(c);
        if (b->array == nullptr) return invalid("empty container");
        std::int64_t bits = 0;
        for (std::int32_t w = 0; w < BITSET_CONTAINER_SIZE_IN_WORDS; ++w) {
          bits += std::popcount(b->array[w]);
        }
        if (bits == 0) return invalid("empty container");
        if (bits != b->cardinality) return invalid("cardinality does not match the values");
        break;
      }
      case RUN_CONTAINER_TYPE_CODE: {
        const auto* r = static_cast<const run_container_t*>(c);
        if (r->n_runs <= 0 || r->runs == nullptr) return invalid("empty container");
        std::int32_t end = -1;  // last value of the previous run
        for (std::int32_t j = 0; j < r->n_runs; ++j) {
          const std::int32_t first = r->runs[j].value;
          const std::int32_t last = first + r->runs[j].length;
          if (first <= end) return invalid("values out of order");
          if (last > 0xFFFF) return invalid("run beyond its container");
          end = last;
        }
        break;
      }
      default:
        return invalid("unknown container type");
    }
  }
  return {};
}

}  // namespace

Result<Roaring> read_roaring_portable(std::span<const std::uint8_t> bytes) {
  Roaring bitmap;
  try {
    bitmap = Roaring::readSafe(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } catch (const std::exception& e) {
    return invalid(e.what());
  }
  // Sizes are bounds-checked by the reader, contents are not: an empty container, unsorted
  // arrays or keys, overlapping runs or a bitset whose count lies would make iteration and
  // membership questions read out of bounds or answer wrongly.
  if (auto valid = check_containers(bitmap.roaring.high_low_container); !valid)
    return fail(valid.error());
  std::size_t used = bitmap.getSizeInBytes(true);
  if (used != bytes.size()) {
    return invalid(fmt::format("{} bytes hold {} bytes of bitmap", bytes.size(), used));
  }
  return bitmap;
}

std::vector<std::uint8_t> write_roaring_portable(const Roaring& bitmap) {
  std::vector<std::uint8_t> out(bitmap.getSizeInBytes(true));
  std::size_t n = bitmap.write(reinterpret_cast<char*>(out.data()), true);
  out.resize(n);
  return out;
}

}  // namespace halvex::common
