// The binary import's header and payload decoding: every refusal of a header, an LZ4 block or
// a zlib stream that does not hold what it claims, and the payloads that decode.
#include "services/import_binary.hpp"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvex::services {
namespace {

// Builds small HVBF files in memory and decodes them, comparing the exact bytes or the refusal.
// file() writes the header through put32, low byte first, so 3 becomes 03 00 00 00, and appends a
// raw payload or one made by lz4() or zlib(). decode() reads the header before the payload, since
// decode_binary_payload needs that header, and uses a generous admission. The last two tests set
// their own admission to reach the limit or pass it.
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A file of the given header fields (v2: with `declared`) and payload bytes.
std::string file(std::uint32_t version, std::uint32_t flags, std::uint64_t declared,
                 const std::string& payload) {
  // Magic, version, count and flags take 4 bytes each, 16 in all; version 2 adds an 8-byte size
  // and makes it 24. The count is fixed at 3 whatever the payload holds, since these tests decode
  // the payload without splitting it into records.
  std::string s = "HVBF";
  put32(s, version);
  put32(s, 3);
  put32(s, flags);
  // Other versions do not store the declared size, so their rows can pass 0 for it.
  if (version == 2) {
    put32(s, static_cast<std::uint32_t>(declared));
    put32(s, static_cast<std::uint32_t>(declared >> 32));
  }
  return s + payload;
}

// The length of 140 is repeated in the size arguments and the expected messages below, so a change
// to this text has to be carried there.
const std::string kPlain = [] {
  std::string s;
  for (int i = 0; i < 20; ++i) s += "record ";
  return s;  // 140 bytes
}();

// The u32 size prefix and one LZ4 block of `data`.
std::string lz4(const std::string& data, std::uint32_t prefix) {
  std::string out;
  // The prefix is passed apart from the data, so a case can claim a size that the block does not
  // hold.
  put32(out, prefix);
  // LZ4_compressBound gives the worst-case size, so the compressor has room for any input; the
  // result is then cut to the n bytes written.
  std::string block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(data.size()))),
                    '\0');
  const int n = LZ4_compress_default(data.data(), block.data(), static_cast<int>(data.size()),
                                     static_cast<int>(block.size()));
  return out + block.substr(0, static_cast<std::size_t>(n));
}

std::string zlib(const std::string& data) {
  // The size goes in as the capacity of the buffer and comes back as the number of bytes written,
  // which the resize below relies on.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
           static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

Result<std::vector<std::uint8_t>> decode(const std::string& body) {
  auto header = read_binary_header(body);
  // A refused header ends the decoding here with its own error, so both stages reach the tests
  // through one result.
  if (!header) return std::unexpected(header.error());
  // Far above every payload here: the memory admission is never asked.
  PayloadAdmission admission{1u << 30, 6};
  return decode_binary_payload(body, *header, admission);
}

TEST(ImportBinary, RefusesHeadersAndPayloadsThatDoNotHoldWhatTheyClaim) {
  const std::string block = lz4(kPlain, 140);
  std::string corrupt = block;
  // Byte 4 is the first of the block, right after the prefix. The prefix stays at 140, so the
  // refusal has to come from the block itself.
  corrupt[4] = static_cast<char>(0xff);
  corrupt.resize(corrupt.size() - 3);
  const std::string stream = zlib(kPlain);
  struct Case {
    const char* what;
    std::string body;
    std::string message;  // a prefix of the refusal's message
  };
  // The short file has 4 + 11 = 15 bytes, one too few. The short v2 header is a 16-byte version 1
  // file whose version byte is changed to 2, so its 8-byte size is missing. "x" compresses to 2
  // bytes, which cannot expand to the claimed 1000, while a prefix of 150 is within reach and is
  // found wrong only after decoding gives 140.
  const Case cases[] = {
      {"short file", "HVBF" + std::string(11, '\0'), "Binary file too small (need 16-byte header)"},
      {"magic", file(1, 0, 0, kPlain).replace(0, 4, "XXXX"),
       "Invalid binary file magic (expected HVBF)"},
      {"version", file(3, 0, 0, kPlain), "Unsupported HVBF version: 3"},
      {"short v2 header", file(1, 0, 0, "").replace(4, 1, "\x02"),
       "HVBF v2 file too small (need 24-byte header)"},
      {"raw v2 of another size", file(2, 0, 139, kPlain),
       "HVBF v2 uncompressed size mismatch: header=139 actual=140"},
      {"lz4 without prefix", file(1, 1, 0, "ab"), "LZ4 decompression failed: missing size prefix"},
      {"lz4 prefix against v2 header", file(2, 1, 141, block),
       "HVBF v2 uncompressed size mismatch: header=141 actual=140"},
      {"lz4 prefix past the block's reach", file(1, 1, 0, lz4("x", 1000)),
       "LZ4 decompression failed: size prefix says 1000 bytes, more than 2 compressed bytes can "
       "hold"},
      {"lz4 corrupt block", file(1, 1, 0, corrupt), "LZ4 decompression failed: corrupt block"},
      {"lz4 prefix above the block", file(1, 1, 0, lz4(kPlain, 150)),
       "LZ4 decompression failed: block holds 140 bytes, size prefix says 150"},
      {"zlib garbage", file(1, 2, 0, "not a zlib stream"), "Zlib decompression failed: "},
      {"zlib truncated", file(1, 2, 0, stream.substr(0, stream.size() / 2)),
       "Zlib decompression failed: "},
      {"zlib v2 past its header", file(2, 2, 100, stream),
       "HVBF v2 uncompressed size mismatch: header=100 actual=140"},
      {"zlib v2 short of its header", file(2, 2, 200, stream),
       "HVBF v2 uncompressed size mismatch: header=200 actual=140"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode(c.body);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, ErrorKind::BadRequest);
    // The zlib rows give just the fixed start of the message, because the detail after it depends
    // on how the stream fails.
    EXPECT_TRUE(decoded.error().message.starts_with(c.message)) << decoded.error().message;
  }
}

TEST(ImportBinary, DecodesEachEncodingOfBothVersions) {
  const std::vector<std::uint8_t> plain(kPlain.begin(), kPlain.end());
  const std::string block = lz4(kPlain, 140);
  const std::string stream = zlib(kPlain);
  for (const std::string& body :
       {file(1, 0, 0, kPlain), file(2, 0, 140, kPlain), file(1, 1, 0, block),
        file(2, 1, 140, block), file(1, 2, 0, stream), file(2, 2, 140, stream)}) {
    auto decoded = decode(body);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, plain);
  }
  auto header = read_binary_header(file(2, 2, 140, stream));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->count, 3u);
  // The 16 bytes of version 1 plus the 8-byte size, which is where file() puts the payload.
  EXPECT_EQ(header->size, 24u);
}

// Payloads of several inflate blocks come out whole, also when version 1's output is exactly
// its limit.
TEST(ImportBinary, InflatesPayloadsOfManyBlocks) {
  std::string plain(std::size_t{9} << 20, '\0');
  // Each step moves the value on by 15 or 16 before it is cut to a byte (0, 15, 30, 46), so
  // misplaced or repeated output would show in the comparison.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 7919) >> 9);
  const std::string stream = zlib(plain);
  const std::vector<std::uint8_t> expected(plain.begin(), plain.end());
  for (const std::string& body : {file(1, 2, 0, stream), file(2, 2, plain.size(), stream)}) {
    auto header = read_binary_header(body);
    ASSERT_TRUE(header);
    // The last value is the body limit, set here to exactly the 9 MiB of output: reaching the
    // limit is allowed, passing it is not.
    PayloadAdmission admission{plain.size(), 6, plain.size()};
    auto decoded = decode_binary_payload(body, *header, admission);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_TRUE(*decoded == expected) << "version " << header->version;
  }
}

// A compressed payload is inflated as a stream and trusted only as far as its bound: version 1
// stops once its output passes the limit (the body limit), version 2 once it goes far past
// its header's size, without inflating the rest of the stream.
TEST(ImportBinary, StopsInflatingAtItsBound) {
  const std::string zeros(std::size_t{16} << 20, '\0');
  const std::string bomb = zlib(zeros);
  struct Case {
    const char* what;
    std::string body;
    ErrorKind kind;
    const char* message;
  };
  // Version 2 is given 1 MiB beyond its declared size: 100 + 1048576 = 1048676. The LZ4 prefix
  // claims 2 MiB, above the 1 MiB limit, so that row is refused for memory and not for the
  // mismatch with the 16 MiB its block really holds.
  const Case cases[] = {
      {"version 1 past the limit", file(1, 2, 0, bomb), ErrorKind::InsufficientStorage,
       "Insufficient memory to accept import: the payload decompresses to more than 1048576 "
       "bytes, the body limit."},
      {"version 2 far past its size", file(2, 2, 100, bomb), ErrorKind::BadRequest,
       "HVBF v2 uncompressed size mismatch: header=100 actual=more than 1048676"},
      {"an LZ4 prefix past the limit", file(1, 1, 0, lz4(zeros, 2u << 20)),
       ErrorKind::InsufficientStorage,
       "Insufficient memory to accept import: the payload decompresses to more than 1048576 "
       "bytes, the body limit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto header = read_binary_header(c.body);
    ASSERT_TRUE(header);
    PayloadAdmission admission{1u << 30, 6, 1u << 20};
    auto decoded = decode_binary_payload(c.body, *header, admission);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, c.kind);
    EXPECT_EQ(decoded.error().message, c.message);
  }
}

}  // namespace
}  // namespace halvex::services
