// The memory admission of bulk loads (JSON and binary imports, ingest batches): a load is
// admitted when its estimated peak fits the memory the system reports available.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::services {

// Admits a load of `payload_bytes` x `factor` when it fits 70% of the memory the system
// reports available; otherwise the refusal text. An unknown figure admits everything.
std::optional<std::string> check_import_memory(std::uint64_t payload_bytes, std::uint64_t factor);

// One import's share of the memory admitted to the imports in progress: what one import was
// granted, the next admission counts as taken, so imports running side by side are admitted
// as if they came one after another. Released when the share goes.
class ImportMemoryShare {
 public:
  ImportMemoryShare() = default;
  ~ImportMemoryShare();
  ImportMemoryShare(ImportMemoryShare&& other) noexcept;
  ImportMemoryShare& operator=(ImportMemoryShare&&) = delete;

  // Grows the share to `payload_bytes` x `factor` when that and the shares of the other imports
  // together fit 70% of the memory available; otherwise the refusal text, and the share stays.
  std::optional<std::string> grow_to(std::uint64_t payload_bytes, std::uint64_t factor);
  // Shrinks the share to `bytes` (never grows it): what the import still holds once its write
  // is done (its results, until they are answered).
  void shrink_to(std::uint64_t bytes);
  std::uint64_t bytes() const { return bytes_; }
  // The most payload bytes grow_to(…, `factor`) would grant now (the largest u64 when the
  // figure is unknown or `factor` is 0).
  std::uint64_t room(std::uint64_t factor) const;

 private:
  std::uint64_t bytes_ = 0;
};

// The bytes admitted to the imports in progress (their shares together).
std::uint64_t import_memory_admitted();
// Under a memory limit (0: none), the refusal "Insufficient memory: …" when `resident` and
// `need` bytes together pass it.
std::optional<std::string> memory_limit_refusal(std::uint64_t limit, std::uint64_t resident,
                                                std::uint64_t need);
// a × b, or the largest u64 when it overflows (sizes from clients).
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);
// The same decision for a given available-memory figure (bytes; 0 or max: unknown), with
// `admitted` bytes of it already granted to other imports.
std::optional<std::string> check_import_memory_with(std::uint64_t available,
                                                    std::uint64_t payload_bytes,
                                                    std::uint64_t factor,
                                                    std::uint64_t admitted = 0);
// MemAvailable of /proc/meminfo in bytes (or its older-kernel estimate); 0 when unknown.
// Test seam: HALVEX_TEST_AVAILABLE_MEMORY_BYTES, when set, is the figure instead.
std::uint64_t available_memory_bytes();
// The same figure from a /proc/meminfo text (kB values): MemAvailable, else MemFree +
// Buffers + Cached + SReclaimable - Shmem (saturating); 0 without either.
std::uint64_t available_memory_from_meminfo(std::string_view text);

}  // namespace halvex::services
