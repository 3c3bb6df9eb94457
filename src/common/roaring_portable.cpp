// Checked reading and writing of Roaring bitmaps in the portable serialization.
#include "common/roaring_portable.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace halvex::common {
namespace {

std::unexpected<Error> invalid(std::string_view what) {
  return fail(ErrorKind::InvalidData, fmt::format("Invalid Roaring bitmap: {}", what));
}

}  // namespace

Result<Roaring> read_roaring_portable(std::span<const std::uint8_t> bytes) {
  Roaring bitmap;
  try {
    bitmap = Roaring::readSafe(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } catch (const std::exception& e) {
    return invalid(e.what());
  }
  std::size_t used = bitmap.getSizeInBytes(true);
  if (used != bytes.size()) {
    return invalid(fmt::format("{} bytes hold {} bytes of bitmap", bytes.size(), used));
  }
  // Sizes are bounds-checked by the reader, contents are not: unsorted arrays or
  // overlapping runs would answer membership questions wrongly.
  std::uint64_t count = 0;
  std::uint64_t previous = 0;
  for (std::uint32_t v : bitmap) {
    if (count > 0 && v <= previous) return invalid("values out of order");
    previous = v;
    ++count;
  }
  if (count != bitmap.cardinality()) return invalid("cardinality does not match the values");
  return bitmap;
}

std::vector<std::uint8_t> write_roaring_portable(const Roaring& bitmap) {
  std::vector<std::uint8_t> out(bitmap.getSizeInBytes(true));
  std::size_t n = bitmap.write(reinterpret_cast<char*>(out.data()), true);
  out.resize(n);
  return out;
}

}  // namespace halvex::common
