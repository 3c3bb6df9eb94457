// The archived string list: round trip and the checks of its blob and end offsets.
#include "persistence/string_list.hpp"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/container_file.hpp"
#include "persistence/archive.hpp"
#include "persistence/docstore_files.hpp"
#include "persistence/schema/docstore_generated.h"
#include "persistence/segment_load.hpp"
#include "persistence/segment_save.hpp"
#include "segment_fixture.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;

// Archives a StringList of `bytes` and `ends` (nullopt: the vector is absent) and reads it.
Result<index::StringPool> read_back(const std::optional<std::string>& bytes,
                                    const std::optional<std::vector<std::uint64_t>>& ends) {
  flatbuffers::FlatBufferBuilder fbb;
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> b;
  flatbuffers::Offset<flatbuffers::Vector<std::uint64_t>> e;
  // Both vectors are built before the table, because FlatBuffers does not allow a vector to be
  // created while a table is open. An offset left at its default of zero is not written, so
  // nullopt yields an absent field, which is a different input from a vector of length zero.
  if (ends) e = fbb.CreateVector(*ends);
  if (bytes) {
    b = fbb.CreateVector(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  }
  fbb.Finish(fb::CreateStringList(fbb, b, e));
  ArchivePayload payload(
      std::vector<std::uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()));
  auto root = verify_archive<fb::StringList>(payload, "list");
  if (!root) return fail(root.error());
  // The payload is destroyed when this function returns while callers go on reading the result, so
  // the pool must not point into the payload's bytes.
  return read_string_list(*root, "list");
}

// Copies the strings out so that a pool can be compared with a plain list and gtest can print both
// sides on a mismatch.
std::vector<std::string> strings_of(const index::StringPool& pool) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pool.size(); ++i) out.emplace_back(pool[i]);
  return out;
}

TEST(StringList, RoundTrip) {
  // The list mixes one-byte characters with a two-byte and a three-byte UTF-8 character, so
  // offsets counted in characters instead of bytes would not survive the trip. The empty string
  // has an end equal to the one before it, which must not be taken for a decreasing end.
  const auto pool = index::StringPool::from({"a", "", "h\xC3\xA9llo", "\xE6\x9D\xB1"});
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(add_string_list(fbb, pool));
  ArchivePayload payload(
      std::vector<std::uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()));
  auto root = verify_archive<fb::StringList>(payload, "list");
  ASSERT_TRUE(root);
  auto back = read_string_list(*root, "list");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, pool);

  // A null list and a list with neither vector both read as an empty pool, not as an error.
  auto none = read_string_list(nullptr, "list");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto empty = read_back(std::nullopt, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(StringList, DamagedBlobsAndEnds) {
  const std::string prefix =
      "flatbuffers validation/deserialize failed (re-import data to "
      "rebuild index): ";
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    std::optional<std::vector<std::uint64_t>> ends;
    std::string message;  // empty: loads
  };
  // String i runs from the end before it (0 for the first) up to its own end, and the last end
  // must equal the blob size. In "end past the blob" the last end, 3, does match the 3 bytes, so
  // checking that one alone would miss the 9. Likewise "decreasing ends" finishes at 4 of 4 bytes
  // and is caught just by comparing neighbours, 2 against 3. The "invalid UTF-8" literal is split
  // because a hex escape takes in every hex digit that follows, and "c" is one.
  const Case cases[] = {
      {"good", "abcd", std::vector<std::uint64_t>{1, 1, 4}, ""},
      {"truncated ends", "abcdef", std::vector<std::uint64_t>{2, 4},
       "list: 6 bytes but the strings end at 4"},
      {"no ends for bytes", "abc", std::nullopt, "list: 3 bytes but the strings end at 0"},
      {"end past the blob", "abc", std::vector<std::uint64_t>{1, 9, 3},
       "list: end 9 of string 1 is past the 3 bytes"},
      {"ends without bytes", std::nullopt, std::vector<std::uint64_t>{0, 1},
       "list: end 1 of string 1 is past the 0 bytes"},
      {"decreasing ends", "abcd", std::vector<std::uint64_t>{3, 2, 4},
       "list: end 2 of string 1 is below 3, the end before it"},
      {"invalid UTF-8",
       "ab\xFF"
       "c",
       std::vector<std::uint64_t>{2, 4}, "list[1] is not valid UTF-8"},
      // Valid as a whole, but the cut falls inside the two bytes of one character.
      {"cut inside a character", "x\xC3\xA9", std::vector<std::uint64_t>{2, 3},
       "list[0] is not valid UTF-8"},
      {"overlong form", "\xC0\xAF", std::vector<std::uint64_t>{2}, "list[0] is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_back(c.bytes, c.ends);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // With ends 1, 1, 4 over "abcd" the strings are bytes 0 to 1, 1 to 1 and 1 to 4: "a", "" and
      // "bcd".
      EXPECT_EQ(strings_of(*r), (std::vector<std::string>{"a", "", "bcd"}));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    // The whole message is compared, so the index, the offsets and the re-import prefix are all
    // part of what callers may rely on.
    EXPECT_EQ(r.error().message, prefix + c.message);
  }
}

// Large enough for the parallel check: the first bad string in list order is reported.
TEST(StringList, LargeListReportsTheFirstBadString) {
  std::string bytes;
  std::vector<std::uint64_t> ends;
  for (int i = 0; i < 100000; ++i) {
    // The conditional picks the whole piece to append. The two bad strings end up as "caf", C3,
    // C3, A9: the first C3 announces a two-byte character but is followed by another lead byte.
    // Both 70001 and 91000 are bad, so a check that reports whichever it meets first could name
    // the wrong one.
    bytes += i == 91000 || i == 70001 ? std::string("caf\xC3") : "word" + std::to_string(i);
    bytes += "\xC3\xA9";
    ends.push_back(bytes.size());
  }
  auto r = read_back(bytes, ends);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("list[70001] is not valid UTF-8"), std::string::npos)
      << r.error().message;
}

// An ids.bin of the older layout (one FlatBuffers string per id, in the first slot) is
// refused with the re-import message instead of loading as a store without ids.
TEST(StringList, OlderPerStringLayoutIsRefused) {
  testing::TempDir tmp;
  const std::string rel = "books/segments/gen_1/seg_00000000";
  auto seg = testing::random_segment(5, 20);
  // A complete segment is saved first and then just ids.bin is overwritten, so the other files of
  // the docstore stay as the writer left them.
  ASSERT_TRUE(save_segment(tmp.path(), rel, seg));
  const fs::path ids = fs::path(segment_dir_path(tmp.path(), rel)) / "columnstore" / "ids.bin";

  flatbuffers::FlatBufferBuilder fbb;
  // The strings and the language vector have to be finished before StartTable, as nested objects
  // cannot be written inside an open table.
  auto old_ids = add_strings(fbb, std::vector<std::string>{"a", "b"});
  auto langs = fbb.CreateVector(std::vector<std::uint8_t>{1, 1});
  const auto start = fbb.StartTable();
  // The generated builder would write the current layout, so the table is put together by hand.
  // The numbers are vtable offsets: 4 is the first field slot and 6 the second.
  fbb.AddOffset(4, old_ids);
  fbb.AddOffset(6, langs);
  // EndTable returns a bare offset; wrapping it as PersistedIds gives the root the type that
  // Finish expects without changing any bytes.
  fbb.Finish(flatbuffers::Offset<fb::PersistedIds>(fbb.EndTable(start)));
  ASSERT_TRUE(common::write_container_file(
      ids.string(), std::span<const std::uint8_t>(fbb.GetBufferPointer(), fbb.GetSize())));

  auto loaded = load_docstore(segment_dir_path(tmp.path(), rel));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, ErrorKind::InvalidData);
  EXPECT_NE(loaded.error().message.find("ids.bin: ids in the older per-string layout"),
            std::string::npos)
      << loaded.error().message;
}

}  // namespace
}  // namespace halvex::persistence
