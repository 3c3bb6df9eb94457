// Fuzz harness: container files, decoded from memory and read from disk.
#include "common/container_file.hpp"

#include <cstddef>
#include <cstdint>
#include <roaring/roaring.hh>
#include <span>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvex;
  const std::span<const std::uint8_t> bytes(data, size);
  auto payload = common::decode_container(bytes);
  if (!payload) {
    FUZZ_CHECK(payload.error().kind == ErrorKind::InvalidData);
  } else {
    // A payload that decodes encodes to a container that decodes to it again.
    auto encoded = common::encode_container(*payload);
    FUZZ_CHECK(encoded.has_value());
    auto again = common::decode_container(*encoded);
    FUZZ_CHECK(again.has_value() && *again == *payload);
  }

  // The same bytes as a segment's all_docs.bin.
  const auto dir = fuzz::scratch_dir() / "container";
  fuzz::write_bytes(dir / "all_docs.bin", bytes);
  auto from_file = common::read_container_file((dir / "all_docs.bin").string());
  FUZZ_CHECK(from_file.has_value() == payload.has_value());
  (void)common::read_all_docs_bitmap(dir.string());
  return 0;
}
