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
// Under a memory limit (0: none), the refusal "Insufficient memory: …" when `resident` and
// `need` bytes together pass it.
std::optional<std::string> memory_limit_refusal(std::uint64_t limit, std::uint64_t resident,
                                                std::uint64_t need);
// a × b, or the largest u64 when it overflows (sizes from clients).
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);
// The same decision for a given available-memory figure (bytes; 0 or max: unknown).
std::optional<std::string> check_import_memory_with(std::uint64_t available,
                                                    std::uint64_t payload_bytes,
                                                    std::uint64_t factor);
// MemAvailable of /proc/meminfo in bytes (or its older-kernel estimate); 0 when unknown.
std::uint64_t available_memory_bytes();
// The same figure from a /proc/meminfo text (kB values): MemAvailable, else MemFree +
// Buffers + Cached + SReclaimable - Shmem (saturating); 0 without either.
std::uint64_t available_memory_from_meminfo(std::string_view text);

}  // namespace halvex::services
