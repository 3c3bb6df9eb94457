// Fuzz harness: serialized FSTs opened and walked; every opened map reads only its own bytes.
// Byte 0 odd: the trailing checksum is recomputed first, so mutations reach the structure
// checks; even: the rest is opened as given.
#include "common/fst.hpp"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvex;
  if (size == 0) return 0;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  if ((data[0] & 1) != 0 && bytes.size() >= 4) {
    const auto crc =
        static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), bytes.data(), bytes.size() - 4));
    for (int i = 0; i < 4; ++i)
      bytes[bytes.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  auto fst = common::Fst::from_bytes(std::move(bytes));
  if (!fst) {
    FUZZ_CHECK(fst.error().kind == ErrorKind::InvalidData);
    return 0;
  }
  // Every streamed key is found with its value, in strictly increasing order, and the count
  // matches. A small DAG can hold exponentially many keys: the walk stops after a bound.
  constexpr std::uint64_t kMaxWalk = 20000;
  std::uint64_t count = 0;
  std::string previous;
  std::vector<std::string> keys;
  auto stream = fst->stream();
  while (count < kMaxWalk && stream.next()) {
    const std::string key(stream.key());
    FUZZ_CHECK(count == 0 || previous < key);
    FUZZ_CHECK(key.size() <= fst->max_key_len());
    auto value = fst->get(key);
    FUZZ_CHECK(value.has_value() && *value == stream.value());
    if (keys.size() < 8) keys.push_back(key);
    previous = key;
    ++count;
  }
  if (count < kMaxWalk) FUZZ_CHECK(count == fst->size());
  for (const std::string& k : keys) {
    auto prefix = fst->prefix(k.substr(0, k.size() / 2));
    for (int i = 0; i < 100 && prefix.next(); ++i) {
    }
    auto range = fst->range(common::FstBound::excluded(k), common::FstBound::unbounded());
    for (int i = 0; i < 100 && range.next(); ++i) {
    }
  }
  return 0;
}
