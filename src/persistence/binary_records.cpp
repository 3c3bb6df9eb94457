// Record splitting for the streaming build.
#include "persistence/binary_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace halvex::persistence {

namespace {
// Cuts an encoded payload into runs by stepping over its records. The run length comes from the
// environment on each split, and the splitter counts on it never being 0. Every run is copied out,
// so each chunk starts at a record boundary and can be read from byte 0.
constexpr std::uint32_t kDefaultSegmentSize = 500000;
}  // namespace

std::uint32_t streaming_segment_size() {
  const char* raw = std::getenv("HALVEX_STREAMING_SEGMENT_SIZE");
  if (raw == nullptr) return kDefaultSegmentSize;
  std::string_view text(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultSegmentSize;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Too large a number, such as 4294967296, fails in from_chars. Zero is turned away because a run
  // of 0 records would keep the splitter's loop from advancing.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return kDefaultSegmentSize;
  }
  return value;
}

std::expected<std::vector<ByteChunk>, std::string> split_encoded_documents(
    std::vector<std::uint8_t> payload, std::uint32_t total_documents, FieldList fields,
    bool client) {
  const std::uint32_t segment_size = streaming_segment_size();
  std::vector<ByteChunk> chunks;
  std::size_t start = 0;  // first byte of what is left of the payload
  for (std::uint32_t done = 0; done < total_documents;) {
    const std::uint32_t n = std::min(total_documents - done, segment_size);
    const Bytes rest = Bytes(payload).subspan(start);
    std::size_t cursor = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t at = cursor;
      if (auto st = skip_document(rest, fields, cursor, client); !st) {
        return std::unexpected(st.error());
      }
      if (!client) continue;
      if (auto fault = record_document_fault(rest, fields, at)) {
        // i restarts with every run, so done is added: with runs of 500000, the third record of
        // the second run is document 500002.
        return std::unexpected(fmt::format("document {}: {}", done + i, *fault));
      }
    }
    chunks.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(cursor));
    start += cursor;
    done += n;
  }
  return chunks;
}

}  // namespace halvex::persistence
