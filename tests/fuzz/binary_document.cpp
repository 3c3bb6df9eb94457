// Fuzz harness: runs of binary document records decoded against a prefix of the fuzz schema.
// Input: byte 0 the number of schema fields used, bytes 1-2 the record count, then records.
#include "persistence/binary_document.hpp"

#include <tbb/global_control.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"

// One thread: the loaders' parallel loops run inline, which keeps runs fast and repeatable.
static tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvex;
  if (size < 3) return 0;
  const auto& all = fuzz::fuzz_schema().fields;
  const std::size_t field_count = data[0] % (all.size() + 1);
  const persistence::FieldList fields(all.data(), field_count);
  const std::uint32_t n = (data[1] | (data[2] << 8)) % 300;
  const persistence::Bytes bytes(data + 3, size - 3);

  // One record: skipping and decoding agree on where it ends; a decoded record encodes to
  // bytes that decode to the same document.
  std::size_t skip_at = 0;
  const auto skipped = persistence::skip_document(bytes, fields, skip_at);
  std::size_t at = 0;
  auto doc = persistence::decode_document(bytes, fields, at, 0);
  if (doc) {
    FUZZ_CHECK(skipped.has_value() && skip_at == at);
    auto encoded = persistence::encode_document(*doc, fields);
    FUZZ_CHECK(encoded.has_value());
    std::size_t again_at = 0;
    auto again = persistence::decode_document(*encoded, fields, again_at, 0);
    FUZZ_CHECK(again.has_value() && again_at == encoded->size());
    FUZZ_CHECK(again->id == doc->id && again->field_ids == doc->field_ids);
  }

  auto run = persistence::decode_documents(bytes, n, fields, 0);
  if (run) FUZZ_CHECK(run->size() == n);
  if (n > 0 && n < 20) {
    auto chunked = persistence::decode_documents_chunked(bytes, n, fields);
    FUZZ_CHECK(chunked.has_value() == run.has_value());
  }
  return 0;
}
