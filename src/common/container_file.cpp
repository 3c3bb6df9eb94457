// The container file: LZ4 block + CRC-32 envelope, atomic write and checked read.
#include "common/container_file.hpp"

#include <fmt/format.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/lz4_chunked.hpp"
#include "common/roaring_portable.hpp"

namespace halvex::common {
namespace {

// Wraps a payload as magic, version, CRC-32, payload size and one LZ4 block, and checks each of
// these when reading it back. Payloads from kLargePayload on go through encode_large, which
// compresses and checksums on several threads; smaller ones are handled on the calling thread.
// Both ways give the same layout, so decode_container needs no distinction. Files are written
// through AtomicFileWriter under temporary names numbered by process-wide counters, and a write
// counts only once commit() has succeeded.
constexpr std::uint8_t kMagic[4] = {'H', 'L', 'V', 'X'};

// fetch_add gives concurrent container writes to one target different numbers, hence different
// temporary names; the count wraps to 0 after 2^32 writes.
std::atomic<std::uint32_t> g_container_sequence{0};
std::atomic<std::uint64_t> g_raw_sequence{0};

// Little-endian whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Each byte is widened before its shift; a promoted signed int could overflow at `<< 24`.
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  // The inner call with a null buffer returns the CRC's starting value. crc32_z takes a size_t
  // length, so the size is not narrowed.
  return static_cast<std::uint32_t>(
      ::crc32_z(::crc32_z(0, nullptr, 0), bytes.data(), bytes.size()));
}

// Payloads from this size on are compressed in chunks on several threads (still one standard
// LZ4 block) and checksummed on other threads meanwhile.
constexpr std::size_t kLargePayload = std::size_t{16} << 20;
constexpr int kLargeAcceleration = 1;
constexpr std::size_t kCrcChunk = std::size_t{8} << 20;

// The CRC-32 of the payload from chunks summed on threads of their own, joined in order.
std::uint32_t crc32_parallel(std::span<const std::uint8_t> bytes) {
  // Rounds up: 20 MiB makes three chunks of 8, 8 and 4 MiB.
  const std::size_t chunks = (bytes.size() + kCrcChunk - 1) / kCrcChunk;
  std::vector<uLong> parts(chunks);
  {
    // The enclosing block matters: leaving it joins the threads, so `parts` is complete before the
    // sums are combined.
    std::vector<std::jthread> threads;
    const std::size_t workers = std::min<std::size_t>(chunks, 4);
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        // Workers take chunks in strides: with 6 chunks and 4 workers, worker 0 sums chunks 0 and
        // 4. Each slot of `parts` has one writer, so no lock is needed.
        for (std::size_t c = w; c < chunks; c += workers) {
          const std::size_t from = c * kCrcChunk;
          const std::size_t len = std::min(kCrcChunk, bytes.size() - from);
          parts[c] = ::crc32_z(::crc32_z(0, nullptr, 0), bytes.data() + from, len);
        }
      });
    }
  }
  uLong crc = ::crc32_z(0, nullptr, 0);
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::size_t len = std::min(kCrcChunk, bytes.size() - c * kCrcChunk);
    // Combining needs the length of the chunk being appended and depends on order, so this loop
    // runs from first to last, with the shorter final length worked out again.
    crc = ::crc32_combine(crc, parts[c], static_cast<z_off_t>(len));
  }
  return static_cast<std::uint32_t>(crc);
}

std::unexpected<Error> invalid(std::string message) {
  return fail(ErrorKind::InvalidData, std::move(message));
}

std::unexpected<Error> lz4_failed(std::string_view why) {
  return invalid(fmt::format("LZ4 decompress failed: {}", why));
}

// Decodes a size-prepended LZ4 block.
Result<std::vector<std::uint8_t>> decompress_size_prepended(std::span<const std::uint8_t> in) {
  // get_u32 reads four bytes without a check of its own.
  if (in.size() < 4) {
    return lz4_failed(fmt::format("expected a 4-byte size prefix, found {} bytes", in.size()));
  }
  std::uint32_t declared = get_u32(in.data());
  std::span<const std::uint8_t> block = in.subspan(4);
  // One input byte expands to at most 255 output bytes: a larger declared size cannot be
  // right, and refusing it early avoids allocating gigabytes for a small damaged file.
  if (declared > block.size() * 255 + 64) {
    // For example, a 10-byte block may declare at most 10 * 255 + 64 = 2614 bytes.
    return lz4_failed(fmt::format("declared size {} is impossible for a block of {} bytes",
                                  declared, block.size()));
  }
  // Both sizes are cast to int for LZ4 below, so they must be within its limit first.
  if (block.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE) ||
      declared > static_cast<std::uint32_t>(LZ4_MAX_INPUT_SIZE)) {
    return lz4_failed("block exceeds the LZ4 size limit");
  }
  // Even an empty payload compresses to a block of one token byte, so a block of no bytes is never
  // valid.
  if (block.empty()) return lz4_failed("the block is empty");
  std::vector<std::uint8_t> out(declared);
  char scratch = 0;
  // An empty vector's data() may be null; the scratch byte gives LZ4 a real address although
  // nothing is to be written.
  char* dst = declared == 0 ? &scratch : reinterpret_cast<char*>(out.data());
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), dst,
                              static_cast<int>(block.size()), static_cast<int>(declared));
  // LZ4 returns minus the offset minus one: -5 means input offset 4.
  if (n < 0) return lz4_failed(fmt::format("malformed block (error at input offset {})", -n - 1));
  // A well-formed block can still end short of the declared size, leaving the tail of `out` as
  // zeros.
  if (static_cast<std::uint32_t>(n) != declared) {
    return lz4_failed(fmt::format("decompressed {} bytes, expected {}", n, declared));
  }
  return out;
}

std::unexpected<Error> too_large(std::size_t size) {
  return fail(ErrorKind::Other,
              fmt::format("Payload of {} bytes exceeds the LZ4 block limit of {} bytes", size,
                          LZ4_MAX_INPUT_SIZE));
}

// `h` needs room for 16 bytes. The CRC covers the uncompressed payload, and the last field is the
// size prefix that decompress_size_prepended reads. Callers check the LZ4 limit first, so the size
// fits 32 bits.
void put_header(std::uint8_t* h, std::span<const std::uint8_t> payload, std::uint32_t crc) {
  std::memcpy(h, kMagic, 4);
  put_u32(h + 4, kContainerVersion);
  put_u32(h + 8, crc);
  put_u32(h + 12, static_cast<std::uint32_t>(payload.size()));
}

// A large payload's container: its header and its block, compressed in chunks on several
// threads while the payload is summed on others.
struct LargeContainer {
  // Kept apart from the block so that write_container_file can write both without joining them.
  std::uint8_t header[kContainerHeaderSize];
  Lz4Block block;
};

Result<LargeContainer> encode_large(std::span<const std::uint8_t> payload) {
  std::uint32_t crc = 0;
  std::optional<Lz4Block> block;
  try {
    try {
      // Started before the compression so that both run at once. Its destructor joins at the end
      // of the inner try, also when an exception leaves it, so `crc` is never read or rewritten
      // while this thread runs.
      std::jthread checksum([&] { crc = crc32_parallel(payload); });
      block = lz4_compress_chunks(payload, {.acceleration = kLargeAcceleration});
    } catch (const std::system_error&) {  // no thread to spare: one after the other
      // Starts over: a checksum or block from the failed attempt is replaced.
      crc = crc32_of(payload);
      block = lz4_compress_chunks(payload, {.acceleration = kLargeAcceleration, .workers = 1});
    }
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::Other, "LZ4 compression failed: out of memory");
  }
  if (!block) return fail(ErrorKind::Other, "LZ4 compression failed");
  LargeContainer out{.header = {}, .block = std::move(*block)};
  put_header(out.header, payload, crc);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_container(std::span<const std::uint8_t> payload) {
  // Must come before the casts to int and to the 32-bit size field.
  if (payload.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE))
    return too_large(payload.size());
  std::vector<std::uint8_t> file(kContainerHeaderSize);
  if (payload.size() >= kLargePayload) {
    auto large = encode_large(payload);
    if (!large) return fail(large.error());
    std::memcpy(file.data(), large->header, kContainerHeaderSize);
    large->block.append_to(file);
    return file;
  }
  put_header(file.data(), payload, crc32_of(payload));
  const int size = static_cast<int>(payload.size());
  // Makes room for LZ4's worst case, then trims to the real size below. `dst` is taken after this
  // because resizing may move the buffer.
  file.resize(kContainerHeaderSize + static_cast<std::size_t>(LZ4_compressBound(size)));
  char scratch = 0;
  const char* src = payload.empty() ? &scratch : reinterpret_cast<const char*>(payload.data());
  char* dst = reinterpret_cast<char*>(file.data() + kContainerHeaderSize);
  int n = LZ4_compress_default(src, dst, size, LZ4_compressBound(size));
  if (n <= 0) return fail(ErrorKind::Other, "LZ4 compression failed");
  file.resize(kContainerHeaderSize + static_cast<std::size_t>(n));
  return file;
}

Result<std::vector<std::uint8_t>> decode_container(std::span<const std::uint8_t> file) {
  // Covers magic, version and CRC only; a file of 12 to 15 bytes passes here and fails on its size
  // prefix instead.
  if (file.size() < 12) return invalid("File too small");
  if (std::memcmp(file.data(), kMagic, 4) != 0) {
    return invalid(fmt::format("Invalid magic: expected HLVX, got [{}, {}, {}, {}]", file[0],
                               file[1], file[2], file[3]));
  }
  std::uint32_t version = get_u32(file.data() + 4);
  if (version != kContainerVersion) {
    return invalid(
        fmt::format("Unsupported format version: {} (expected {})", version, kContainerVersion));
  }
  // Starts at the header's size field, not after it, since the decoder expects that prefix.
  auto payload = decompress_size_prepended(file.subspan(12));
  if (!payload) return payload;
  std::uint32_t stored = get_u32(file.data() + 8);
  // Summing the decompressed bytes also catches damage that still decodes to the right length.
  std::uint32_t computed = crc32_of(*payload);
  if (stored != computed) {
    return invalid(fmt::format("CRC32 mismatch: expected {:#x}, got {:#x}", stored, computed));
  }
  return payload;
}

Status write_container_file(const std::string& path, std::span<const std::uint8_t> payload,
                            FileIo& io) {
  // A large payload's block is written piece by piece from its chunks, never joined in memory.
  if (payload.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE))
    return too_large(payload.size());
  std::optional<LargeContainer> large;
  std::vector<std::uint8_t> file;
  if (payload.size() >= kLargePayload) {
    auto encoded = encode_large(payload);
    if (!encoded) return fail(encoded.error());
    large = std::move(*encoded);
  } else {
    auto encoded = encode_container(payload);
    if (!encoded) return fail(encoded.error());
    file = std::move(*encoded);
  }
  // Encoding is finished by now, so a failure there creates no temporary file. From here on, an
  // early return drops the writer, which removes it.
  std::string temp = temp_path_for(path, g_container_sequence.fetch_add(1));
  auto writer = AtomicFileWriter::open(path, std::move(temp), {}, io);
  if (!writer) return fail(writer.error());
  if (large) {
    if (auto st = writer->write(std::span<const std::uint8_t>(large->header)); !st) return st;
    for (const auto& piece : large->block.pieces()) {
      if (auto st = writer->write(piece); !st) return st;
    }
  } else if (auto st = writer->write(std::span<const std::uint8_t>(file)); !st) {
    return st;
  }
  return writer->commit();
}

Result<std::vector<std::uint8_t>> read_container_file(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  // The view borrows from `bytes`, which lives until the decoder has returned its own vector.
  return decode_container({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
}

Result<Roaring> read_all_docs_bitmap(const std::string& segment_dir) {
  auto payload =
      read_container_file((std::filesystem::path(segment_dir) / "all_docs.bin").string());
  if (!payload) return fail(payload.error());
  return read_roaring_portable(*payload);
}

// Raw files get no header or checksum here. The caller must call commit(), or the written data is
// discarded with the writer.
Result<AtomicFileWriter> open_raw_file_writer(const std::string& path, FileIo& io) {
  std::string temp = temp_path_for(path, g_raw_sequence.fetch_add(1));
  return AtomicFileWriter::open(path, std::move(temp), {.buffer_size = kRawFileBufferSize}, io);
}

}  // namespace halvex::common
