/*
 * Tests the container format from both sides: payloads are encoded and decoded in memory, written
 * to and read from files, and damaged by hand or at random to see which error comes back. A
 * container is a 12-byte header (magic, version, CRC-32 of the uncompressed payload) followed by a
 * 4-byte payload length and an LZ4 block. The last part builds Roaring bitmaps byte by byte, since
 * a payload can pass the checksum and still hold an inconsistent bitmap.
 */
#include "common/container_file.hpp"

#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/mman.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <roaring/roaring.hh>
#include <thread>

#include "common/roaring_portable.hpp"

namespace halvex::common {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes both numbers least significant byte first. The checksum is taken as given, not computed,
// so a test can state a false one.
Bytes header(std::uint32_t version, std::uint32_t crc) {
  Bytes b = {'H', 'L', 'V', 'X'};
  for (std::uint32_t v : {version, crc}) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return b;
}

// Gives each test a private directory, named by process id and test name and emptied before and
// after. names() lists it sorted, so comparing with a single name also proves that no temporary
// remains.
class ContainerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("halvex-container-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST(ContainerDecode, ReadErrorsInOrder) {
  Bytes hello = *encode_container(bytes("hello"));
  Bytes bad_crc = hello;
  // Bytes 8 to 11 are the stored checksum. The block itself stays intact, so decompression
  // succeeds and only the final comparison can fail.
  bad_crc[8] = 1;
  bad_crc[9] = bad_crc[10] = bad_crc[11] = 0;
  Bytes pk = {80, 75, 3, 4, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes v3_garbage = header(3, 0);
  // The token 0xF0 announces a literal length continued in the next bytes; both are 0xFF, which
  // means still more follow, and the input ends there.
  for (std::uint8_t b : {5, 0, 0, 0, 0xF0, 0xFF, 0xFF}) v3_garbage.push_back(b);
  Bytes too_long = header(3, 0);
  // The token 0x10 is one literal, so the block is well formed but yields one byte where the
  // prefix promises nine.
  for (std::uint8_t b : {9, 0, 0, 0, 0x10, 0x61}) too_long.push_back(b);  // 1 byte, not 9

  struct Case {
    const char* what;
    Bytes file;
    std::string message;  // a trailing '*' matches any rest
  };
  // The rows follow the order of the checks: size, magic, version, decompression, checksum. A
  // version 2 header with nothing after it must therefore be reported for its version, not for the
  // absent length prefix.
  const Case cases[] = {
      {"empty file", {}, "File too small"},
      {"11 bytes", Bytes(11, 'H'), "File too small"},
      {"zip magic", pk, "Invalid magic: expected HLVX, got [80, 75, 3, 4]"},
      {"magic checked before version", Bytes{'h', 'L', 'V', 'X', 3, 0, 0, 0, 0, 0, 0, 0},
       "Invalid magic: expected HLVX, got [104, 76, 86, 88]"},
      {"version 2", header(2, 0), "Unsupported format version: 2 (expected 3)"},
      {"version 4", header(4, 0), "Unsupported format version: 4 (expected 3)"},
      {"12 bytes: no size prefix", header(3, 0), "LZ4 decompress failed: *"},
      {"malformed block", v3_garbage, "LZ4 decompress failed: *"},
      {"short output", too_long, "LZ4 decompress failed: *"},
      {"crc", bad_crc, "CRC32 mismatch: expected 0x1, got 0x3610a686"},
  };
  for (const auto& c : cases) {
    auto r = decode_container(c.file);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << c.what;
    EXPECT_EQ(r.error().os_error, 0) << c.what;
    if (c.message.ends_with('*')) {
      std::string prefix = c.message.substr(0, c.message.size() - 1);
      EXPECT_TRUE(r.error().message.starts_with(prefix)) << c.what << ": " << r.error().message;
      // The text after the prefix is left open, but it must not be empty.
      EXPECT_GT(r.error().message.size(), prefix.size()) << c.what;
    } else {
      EXPECT_EQ(r.error().message, c.message) << c.what;
    }
  }
}

TEST(ContainerDecode, HugeDeclaredSizeIsRefusedWithoutAllocating) {
  Bytes f = header(3, 0);
  // The prefix declares 4294967295 bytes for a one-byte block. LZ4 expands at most about 255 to 1,
  // so the claim can be refused from the two sizes alone.
  for (std::uint8_t b : {0xFF, 0xFF, 0xFF, 0xFF, 0x00}) f.push_back(b);
  auto r = decode_container(f);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("LZ4 decompress failed: ")) << r.error().message;
}

TEST(ContainerEncode, EmptyPayloadLayout) {
  Bytes f = *encode_container({});
  // The CRC-32 of no bytes is 0, so the header holds a zero checksum.
  Bytes expected = header(3, 0);
  for (std::uint8_t b : {0, 0, 0, 0, 0}) expected.push_back(b);  // length 0, LZ4 of nothing
  EXPECT_EQ(f, expected);
  auto back = decode_container(f);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(back->empty());
}

// The format is fixed: these bytes (checksum from zlib's crc32, one LZ4 literal run) must
// keep decoding, and encoding must keep producing them.
TEST(ContainerEncode, GoldenBytes) {
  // After the 12 header bytes come the length 6 and the token 96, which is 0x60: six literals in
  // the high half and no match. The last six bytes are "halvex" itself.
  const Bytes golden = {72, 76, 86, 88, 3,  0,   0,  0,   220, 72,  239, 150,
                        6,  0,  0,  0,  96, 104, 97, 108, 118, 101, 120};
  EXPECT_EQ(*encode_container(bytes("halvex")), golden);
  auto back = decode_container(golden);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, bytes("halvex"));
}

// The most compressible payloads approach LZ4's ratio limit; the decoder's plausibility
// bound on the declared size must still admit them.
TEST(ContainerEncode, HighlyCompressiblePayloadsRoundTrip) {
  for (std::size_t size : {std::size_t{1} << 10, std::size_t{1} << 20, std::size_t{9} << 20}) {
    Bytes zeros(size, 0);
    Bytes file = *encode_container(zeros);
    // At 1 KiB the fixed header and length prefix alone take 16 bytes, far over 1024 / 250 = 4, so
    // the ratio is checked only for the larger sizes.
    if (size >= (1u << 20)) {
      EXPECT_LT(file.size(), size / 250);  // close to the 255:1 limit
    }
    auto back = decode_container(file);
    ASSERT_TRUE(back) << size << ": " << back.error().message;
    EXPECT_EQ(*back, zeros);
  }
}

// `size` bytes, byte i being `byte(x_i)` for a xorshift sequence x_i from `seed`.
template <class F>
Bytes xorshift_bytes(std::size_t size, std::uint32_t seed, F byte) {
  Bytes out(size);
  // The seed must not be zero: xorshift maps 0 to 0, and every byte would be the same. A fixed
  // seed gives the same payload on every run.
  std::uint32_t x = seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(byte(x));
  }
  return out;
}

// Large payloads are checksummed in chunks on other threads while they are compressed: the
// header's CRC-32 must still be the CRC of the whole payload.
TEST(ContainerEncode, LargePayloadChecksumIsTheWholePayloads) {
  // Text-like: compressible, not trivial.
  const Bytes payload = xorshift_bytes((std::size_t{40} << 20) + 12345, 2463534242u,
                                       [](std::uint32_t x) { return 'a' + (x % 7); });
  Bytes file = *encode_container(payload);
  // The reference value is computed in one pass over the uncompressed bytes. The inner call with a
  // null buffer returns the CRC's starting value.
  const auto crc = static_cast<std::uint32_t>(
      ::crc32_z(::crc32_z(0, nullptr, 0), payload.data(), payload.size()));
  // The top byte is widened to unsigned before the shift, since a uint8_t promotes to int and a
  // value of 128 or more shifted by 24 would not fit.
  EXPECT_EQ(static_cast<std::uint32_t>(file[8] | file[9] << 8 | file[10] << 16 |
                                       static_cast<std::uint32_t>(file[11]) << 24),
            crc);
  auto back = decode_container(file);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, payload);
}

TEST(ContainerEncode, PayloadBeyondLz4LimitIsOther) {
  // Reserve address space only: the pages are never touched.
  std::size_t size = static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE) + 1;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // The result is examined only after the unmapping, because a failed ASSERT returns from the test
  // and would leave the mapping behind.
  auto r = encode_container({static_cast<const std::uint8_t*>(p), size});
  ::munmap(p, size);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
}

TEST_F(ContainerFileTest, RoundTripAndOverwriteLeaveOneFile) {
  std::string big;
  // The numbers repeat with period 977, which gives LZ4 long matches and makes the final size
  // check meaningful.
  for (int i = 0; i < 100000; ++i) big += std::to_string(i % 977) + ",";
  ASSERT_TRUE(write_container_file(path("manifest.bin"), std::string_view("first")));
  ASSERT_TRUE(write_container_file(path("manifest.bin"), std::string_view(big)));
  auto r = read_container_file(path("manifest.bin"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::string(r->begin(), r->end()), big);
  EXPECT_EQ(names(), std::vector<std::string>{"manifest.bin"});
  EXPECT_LT(fs::file_size(path("manifest.bin")), big.size() / 2);
}

TEST_F(ContainerFileTest, ConcurrentWritesOfOneTargetLeaveOneWholeFile) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Length and letter both identify the writer: thread 3 writes 10003 times 'd'. Any mixture
      // of two writers' output then disagrees with itself.
      std::string payload(10000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) {
        // A failed ASSERT here returns from the lambda only, so that thread stops while the others
        // carry on and are still joined.
        ASSERT_TRUE(write_container_file(path("shared.bin"), std::string_view(payload)));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto r = read_container_file(path("shared.bin"));
  ASSERT_TRUE(r) << r.error().message;
  // This guards the unsigned subtraction on the next line, which would wrap round for a shorter
  // payload.
  ASSERT_GE(r->size(), 10000u);
  std::size_t t = r->size() - 10000;
  EXPECT_EQ(*r, Bytes(10000 + t, static_cast<std::uint8_t>('a' + t)));
  EXPECT_EQ(names(), std::vector<std::string>{"shared.bin"});
}

// A large payload is written piece by piece from its compressed chunks: the file must be the
// bytes encode_container gives, and read back whole.
TEST_F(ContainerFileTest, LargePayloadWrittenInPiecesIsTheEncodedFile) {
  // One byte in five is drawn from the full range and the rest from three letters, so the
  // compressed chunks mix literals with matches.
  const Bytes payload =
      xorshift_bytes((std::size_t{20} << 20) + 777, 88172645u,
                     [](std::uint32_t x) { return (x % 5 == 0) ? x >> 8 : 'a' + (x % 3); });
  ASSERT_TRUE(write_container_file(path("big.bin"), std::span<const std::uint8_t>(payload)));
  auto back = read_container_file(path("big.bin"));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, payload);
  // A round trip alone would accept any layout the reader understands. Comparing the raw bytes
  // also requires encoding to be deterministic.
  std::ifstream in(path("big.bin"), std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  Bytes on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(on_disk, *encode_container(payload));
}

TEST_F(ContainerFileTest, MissingFileIsIoWithErrno) {
  auto r = read_container_file(path("nope.bin"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_EQ(r.error().os_error, ENOENT);
}

TEST_F(ContainerFileTest, TwelveByteFileFailsInDecompression) {
  Bytes h = header(3, 0);
  // The raw writer is used because write_container_file would add a valid header and block of its
  // own.
  ASSERT_TRUE(write_file_atomic(path("x.bin"), std::span<const std::uint8_t>(h)));
  auto r = read_container_file(path("x.bin"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("LZ4 decompress failed: ")) << r.error().message;
}

TEST_F(ContainerFileTest, FailedWriteKeepsOldFile) {
  ASSERT_TRUE(write_container_file(path("c.bin"), std::string_view("old")));
  for (int which = 0; which < 3; ++which) {
    // A fresh object in each round means one fault at a time. "old" is written only once before
    // the loop, so every round also relies on the earlier ones having left it alone.
    FaultyFileIo io;
    if (which == 0) io.fail_write_at = 1;
    if (which == 1) io.fail_fsync_at = 1;
    if (which == 2) io.fail_rename_at = 1;
    Status st = write_container_file(path("c.bin"), std::string_view("new"), io);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::Io);
    auto r = read_container_file(path("c.bin"));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(r->begin(), r->end()), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"c.bin"});
  }
}

// Damaged containers are refused as invalid data or, where the damage happens not to change
// the decoded bytes, give back the original payload: never another payload, never a crash.
TEST(ContainerDecode, RandomCorruptionNeverYieldsWrongPayload) {
  std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    // The length may be 0, so empty payloads are damaged as well.
    Bytes payload(rng() % 3000);
    int alphabet = 1 + static_cast<int>(rng() % 40);  // small alphabets compress with matches
    for (auto& b : payload) b = static_cast<std::uint8_t>('a' + rng() % alphabet);
    Bytes file = *encode_container(payload);
    for (int trial = 0; trial < 20; ++trial) {
      Bytes damaged = file;
      switch (rng() % 4) {
        case 0:  // flip one bit
          damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1:  // overwrite a few bytes
          // Offsets may repeat and a new byte may equal the old one, so this can leave the file
          // unchanged. That is one reason why a successful decode is allowed below.
          for (int k = 0; k < 3; ++k)
            damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
          break;
        case 2:  // truncate
          // The new size is strictly smaller than the old one and may be 0, so this always removes
          // something.
          damaged.resize(rng() % damaged.size());
          break;
        case 3:  // append garbage
          // The bound is drawn anew on each pass, which gives between one and eight extra bytes,
          // short tails being more likely.
          for (unsigned k = 0; k < 1 + rng() % 8; ++k)
            damaged.push_back(static_cast<std::uint8_t>(rng()));
          break;
      }
      auto r = decode_container(damaged);
      // Success is accepted only with the original payload; any other outcome must be InvalidData,
      // never an I/O or other kind.
      if (r) {
        ASSERT_EQ(*r, payload) << "round " << round << " trial " << trial;
      } else {
        ASSERT_EQ(r.error().kind, ErrorKind::InvalidData);
      }
    }
  }
}

TEST_F(ContainerFileTest, AllDocsBitmap) {
  Roaring docs;
  // Roaring splits values by their upper 16 bits: 0 and 5 fall under key 0, 70000 under key 1 and
  // 4000000000 under key 61035.
  for (std::uint32_t v : {0u, 5u, 70000u, 4000000000u}) docs.add(v);
  docs.addRange(100, 5000);
  // Key 0, which now holds the values 100 to 4999 as well, becomes a run container, while the
  // single values stay arrays. The payload thus covers two container kinds.
  docs.runOptimize();
  Bytes payload = write_roaring_portable(docs);
  fs::create_directories(dir_ / "seg_00000000");
  std::string seg = (dir_ / "seg_00000000").string();
  ASSERT_TRUE(write_container_file(seg + "/all_docs.bin", std::span<const std::uint8_t>(payload)));
  auto r = read_all_docs_bitmap(seg);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r == docs);

  auto missing = read_all_docs_bitmap(path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);

  // The container is valid here, so checksum and decompression pass and the error must come from
  // reading the bitmap.
  ASSERT_TRUE(write_container_file(seg + "/all_docs.bin", std::string_view("not a bitmap")));
  auto garbage = read_all_docs_bitmap(seg);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, ErrorKind::InvalidData);
  EXPECT_TRUE(garbage.error().message.starts_with("Invalid Roaring bitmap: "));
}

TEST(RoaringPortable, RefusesBitmapsThatReadInBoundsButLie) {
  auto u16 = [](Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto u32 = [&](Bytes& b, std::uint32_t v) {
    u16(b, static_cast<std::uint16_t>(v));
    u16(b, static_cast<std::uint16_t>(v >> 16));
  };
  // One array container (cookie 12346, one container, key 0, cardinality 2, offset 16).
  Bytes base;
  u32(base, 12346);
  u32(base, 1);
  u16(base, 0);
  // Cardinalities are stored minus one, so 1 stands for two values.
  u16(base, 1);
  // Cookie 4, count 4, key and cardinality 4, offset 4: the values start at byte 16.
  u32(base, 16);
  // Both variants have the same length and differ only in the order of the values, so bounds
  // checks cannot tell them apart.
  Bytes sorted = base, unsorted = base;
  u16(sorted, 3);
  u16(sorted, 5);
  u16(unsorted, 5);
  u16(unsorted, 3);
  auto ok = read_roaring_portable(sorted);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->cardinality(), 2u);

  auto bad = read_roaring_portable(unsorted);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid Roaring bitmap: values out of order");

  Bytes trailing = sorted;
  // The input must be used up exactly: one byte more is refused, and so is one byte less.
  trailing.push_back(0);
  EXPECT_FALSE(read_roaring_portable(trailing));
  EXPECT_FALSE(read_roaring_portable(Bytes(sorted.begin(), sorted.end() - 1)));
}

// Bitmaps the reader takes in bounds whose containers are inconsistent: walking one would
// dereference an empty container, read past a bitset, or answer membership wrongly.
TEST(RoaringPortable, RefusesInconsistentContainers) {
  // Takes 32 bits and keeps the low 16, so a 32-bit field is written as two calls, the second with
  // the value shifted by 16.
  auto u16 = [](Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  // Header with run flags (cookie 12347, at most 3 containers so no offsets): `runs` marks the
  // run containers; `heads` holds each container's key and cardinality - 1.
  auto with_runs = [&](std::uint8_t runs,
                       std::vector<std::pair<std::uint16_t, std::uint16_t>> heads) {
    Bytes b;
    u16(b, 12347);
    // With run flags the upper half of the cookie holds the container count minus one, so heads
    // must not be empty.
    u16(b, static_cast<std::uint16_t>(heads.size() - 1));
    b.push_back(runs);
    for (auto [key, card] : heads) {
      u16(b, key);
      u16(b, card);
    }
    return b;
  };
  auto run_container = [&](std::vector<std::pair<std::uint16_t, std::uint16_t>> runs) {
    // The stated cardinality is 1 whatever the runs hold. "sound runs" has 6 + 1 + 6 = 13 values
    // and must still be accepted, so for run containers this number is not held against the runs.
    Bytes b = with_runs(1, {{0, 0}});
    u16(b, static_cast<std::uint16_t>(runs.size()));
    // The second number is the run's length minus one: {10, 5} covers 10 to 15.
    for (auto [value, length] : runs) {
      u16(b, value);
      u16(b, length);
    }
    return b;
  };
  // Without runs (cookie 12346): each container's key and cardinality - 1, then its offset.
  auto plain = [&](std::vector<std::pair<std::uint16_t, std::uint16_t>> heads,
                   std::vector<Bytes> bodies) {
    Bytes b;
    u16(b, 12346);
    u16(b, 0);
    u16(b, static_cast<std::uint32_t>(heads.size()));
    u16(b, 0);
    for (auto [key, card] : heads) {
      u16(b, key);
      u16(b, card);
    }
    // b already holds cookie, count and heads; the offset table still to come takes 4 bytes per
    // container. Two arrays give 16 + 8 = 24 for the first body and 26 for the second.
    std::uint32_t at = static_cast<std::uint32_t>(b.size() + 4 * heads.size());
    for (const Bytes& body : bodies) {
      u16(b, at);
      u16(b, at >> 16);
      at += static_cast<std::uint32_t>(body.size());
    }
    for (const Bytes& body : bodies) b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  // The 8192 bytes are the 65536 bits of a bitset container, with the lowest bits_set of them on.
  // The format reads a container as a bitset only above 4096 values, so the stated count must be
  // at least 4097, passed as 4096.
  auto bitset = [&](std::uint16_t stated_minus_one, std::uint32_t bits_set) {
    Bytes words(8192, 0);
    for (std::uint32_t i = 0; i < bits_set; ++i) {
      words[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    return plain({{0, stated_minus_one}}, {words});
  };
  // Both containers hold the single value 7, so only the keys can make the bitmap wrong.
  auto arrays = [&](std::uint16_t first_key, std::uint16_t second_key) {
    return plain({{first_key, 0}, {second_key, 0}}, {{7, 0}, {7, 0}});
  };
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;  // empty: the bitmap is sound
  };
  // The sound rows sit right at the limits: {65530, 5} ends exactly at 65535, while {65530, 10}
  // would reach 65540. In the overlap row, {10, 5} reaches 15 but the next run starts at 12. The
  // lying bitset states 5000 values and has 4097 bits set.
  const Case cases[] = {
      {"sound runs", run_container({{10, 5}, {20, 0}, {65530, 5}}), ""},
      {"sound bitset", bitset(4999, 5000), ""},
      {"sound arrays", arrays(0, 1), ""},
      {"run container without runs", run_container({}), "empty container"},
      {"overlapping runs", run_container({{10, 5}, {12, 1}}), "values out of order"},
      {"runs out of order", run_container({{20, 0}, {10, 0}}), "values out of order"},
      {"run past 65535", run_container({{65530, 10}}), "run beyond its container"},
      {"bitset without bits", bitset(4096, 0), "empty container"},
      {"bitset count lies", bitset(4999, 4097), "cardinality does not match the values"},
      {"keys out of order", arrays(1, 0), "values out of order"},
      {"key repeated", arrays(3, 3), "values out of order"},
  };
  for (const Case& c : cases) {
    auto r = read_roaring_portable(c.bytes);
    if (*c.message == '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      // Walking visits the values really present, so a count taken from the header without
      // checking would differ here.
      std::uint64_t walked = 0;
      for ([[maybe_unused]] std::uint32_t v : *r) ++walked;
      EXPECT_EQ(walked, r->cardinality()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << c.name;
      EXPECT_EQ(r.error().message, std::string("Invalid Roaring bitmap: ") + c.message) << c.name;
    }
  }
}

TEST_F(ContainerFileTest, RawFileWriterStreamsAndReplaces) {
  auto w = open_raw_file_writer(path("freqs.bin"));
  ASSERT_TRUE(w);
  // Only the two ends of the name are checked, as the part between them is not fixed by this test.
  std::string temp = fs::path(w->temp_path()).filename();
  EXPECT_TRUE(temp.starts_with("freqs.bin.") && temp.ends_with(".tmp")) << temp;
  std::string chunk(1000, 'f');
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(w->write(chunk));
  // file_size throws when the file is absent, so this also shows that the temporary exists before
  // any data reaches it.
  EXPECT_EQ(fs::file_size(w->temp_path()), 0u);  // still in the 16 MiB buffer
  ASSERT_TRUE(w->commit());
  EXPECT_EQ(fs::file_size(path("freqs.bin")), 50000u);
  EXPECT_EQ(names(), std::vector<std::string>{"freqs.bin"});
}

}  // namespace
}  // namespace halvex::common
