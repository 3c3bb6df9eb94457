// IndexSegment, IdMap, FrozenFieldIndex and IndexBundle.
#include "index/index_segment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "common/log_capture.hpp"
#include "doc_store_fixtures.hpp"
#include "index/index_bundle.hpp"

namespace halvex::index {
namespace {

// Builds segments, id maps, term indexes and bundles from small in-memory inputs and checks what
// is derived from them. A document store supplies ids in document order; the segment derives its
// set of all documents and a sorted id map, and a bundle wraps segments with one deletion bitmap
// each. Lookups go through sorted arrays that run in parallel, so a position found in one list is
// used to read the other.
Roaring bits(std::initializer_list<std::uint32_t> v) { return Roaring(v.size(), v.begin()); }

StringPool pool(std::initializer_list<const char*> ids) {
  StringPool p;
  for (const char* id : ids) p.push_back(id);
  return p;
}

// Ids, languages and the document count are set together because each document needs one entry in
// each list. The other members keep their defaults.
DocStore store_with_ids(std::initializer_list<const char*> ids) {
  DocStore s;
  s.ids = pool(ids);
  s.languages.assign(ids.size(), 0);
  s.doc_count = static_cast<std::uint32_t>(ids.size());
  return s;
}

TEST(IndexSegment, EmptySegment) {
  const IndexSegment s = IndexSegment::empty();
  EXPECT_EQ(s.doc_count(), 0u);
  EXPECT_TRUE(s.all_docs.isEmpty());
  EXPECT_EQ(s.id_map.size(), 0u);
  // With no entries the offset list still holds its leading 0, so it is never without a first
  // element here.
  EXPECT_EQ(s.symspell.delete_offsets, (std::vector<std::uint32_t>{0}));
  EXPECT_FALSE(s.prefix_fst.prefix("").next());
  EXPECT_FALSE(s.prefix_fst.prefix("a").next());
  EXPECT_FALSE(s.dense_bitmaps.has_value());
  EXPECT_EQ(s.doc_offset, 0u);
  EXPECT_FALSE(s.find_document(""));
}

TEST(IndexSegment, FromDocstoreDerivesAllDocsAndIdMap) {
  const IndexSegment s = IndexSegment::from_docstore(store_with_ids({"b", "a", "c"}), {});
  EXPECT_EQ(s.all_docs, bits({0, 1, 2}));
  EXPECT_EQ(s.id_map.ids.to_vector(), (std::vector<std::string>{"a", "b", "c"}));
  // Entry p gives the document that owns sorted id p: "a" sorts first but was added second, so
  // entry 0 is 1.
  EXPECT_EQ(s.id_map.doc_numbers, (std::vector<std::uint32_t>{1, 0, 2}));
  EXPECT_EQ(s.find_document("c"), 2u);
  EXPECT_EQ(s.find_document("d"), std::nullopt);
  EXPECT_EQ(all_docs_bitmap(5), bits({0, 1, 2, 3, 4}));
}

TEST(IdMap, ByteOrderAndDuplicates) {
  const IdMap m = IdMap::build(pool({"a", "Z", "ab", "", "a"}), 6);  // doc 5 has no id
  EXPECT_EQ(m.ids.to_vector(), (std::vector<std::string>{"", "", "Z", "a", "a", "ab"}));
  // The missing id of document 5 is filled with an empty string. Equal ids are ordered by document
  // number, giving 3 before 5 for "" and 0 before 4 for "a".
  EXPECT_EQ(m.doc_numbers, (std::vector<std::uint32_t>{3, 5, 1, 0, 4, 2}));
  EXPECT_EQ(m.find("a"), 0u);  // equal ids: the smallest document number
  EXPECT_EQ(m.find("A"), std::nullopt);
  std::vector<KeyedId> pairs = {{"\xc3\xa9", 0}, {"z", 1}, {"za", 2}};
  insertion_sort_keyed_strings(pairs);
  EXPECT_EQ(pairs[0].first, "z");  // bytes compare unsigned
  EXPECT_EQ(pairs[2].first, "\xc3\xa9");
}

TEST(IdMap, LargeMapsAgreeWithStdMap) {
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  for (std::uint32_t n : {2u, 20u, 21u, 1000u}) {
    StringPool ids;
    std::map<std::string, std::uint32_t> model;
    for (std::uint32_t i = 0; i < n; ++i) {
      // The counter at the end keeps ids unique even when the random part repeats, so the model
      // has exactly n entries and each id has one right document.
      std::string id = std::to_string(rng() % (n * 4)) + "-" + std::to_string(i);
      ids.push_back(id);
      model[id] = i;
    }
    const IdMap m = IdMap::build(ids, n);
    ASSERT_EQ(m.size(), n);
    std::size_t pos = 0;
    // std::map walks its strings in unsigned byte order, the same order the id map keeps, so both
    // can be read in step.
    for (const auto& [id, doc] : model) {
      EXPECT_EQ(m.ids[pos], id) << "seed " << seed;
      EXPECT_EQ(m.doc_numbers[pos], doc) << "seed " << seed;
      EXPECT_EQ(m.find(id), doc) << "seed " << seed;
      ++pos;
    }
    // Generated ids begin with a digit, so "x" cannot be among them.
    EXPECT_EQ(m.find("x"), std::nullopt);
  }
}

TEST(FrozenFieldIndex, BuildFindAndSaturatedFrequencies) {
  std::vector<std::pair<std::string, TermPostings>> terms;
  // Pairs are document and frequency, given here with the documents out of order.
  terms.emplace_back("quick", TermPostings::from_pairs({{2, 70000}, {0, 1}}));
  terms.emplace_back("quiet", TermPostings::from_pairs({{1, 3}}));
  terms.emplace_back("brown", TermPostings::from_pairs({{0, 2}}));
  const auto f = FrozenFieldIndex::build(std::move(terms), {3, 3, 0, 0});
  EXPECT_EQ(f.terms, (std::vector<std::string>{"brown", "quick", "quiet"}));
  EXPECT_EQ(f.total_docs, 4u);
  // The average is taken over documents with a length above zero: 6 / 2 = 3, not 6 / 4 = 1.5.
  EXPECT_DOUBLE_EQ(f.avg_doc_length, 3.0);
  const auto quick = f.find("quick");
  ASSERT_TRUE(quick.has_value());
  // The number returned by find indexes terms and postings alike.
  const TermPostings& p = f.postings[*quick];
  EXPECT_EQ(p.docs, bits({0, 2}));
  // Frequencies follow ascending document number, not input order, so entry 0 belongs to document
  // 0.
  EXPECT_EQ(p.freqs.at(0), 1);
  // Plain narrowing to 16 bits would leave 70000 - 65536 = 4464 and make a very frequent term look
  // rarer.
  EXPECT_EQ(p.freqs.at(1), 65535);  // 70000 saturates
  EXPECT_EQ(f.find("qui"), std::nullopt);
  // The range is half open: 1 and 2 are "quick" and "quiet". An exact find of the same text fails
  // because it needs the whole term.
  EXPECT_EQ(f.prefix_range("qui"), (std::pair<std::size_t, std::size_t>{1, 3}));
  // No term starts with "x", and it sorts after all three, so the range is empty and sits at the
  // end.
  EXPECT_EQ(f.prefix_range("x"), (std::pair<std::size_t, std::size_t>{3, 3}));
  // With no document of positive length the average is 0, where dividing 0 by 0 would give NaN.
  EXPECT_DOUBLE_EQ(FrozenFieldIndex::build({}, {0, 0}).avg_doc_length, 0.0);
}

// The lookup compares bytes in line: unsigned byte order, prefixes before longer terms.
TEST(FrozenFieldIndex, FindInByteOrder) {
  // The list is not fully sorted, as 0x7F stands after 0xC3, so build has to reorder it.
  const std::vector<std::string> words = {"",   "a",        "ab",   "abc",      "abd", "b",
                                          "ba", "\xc3\xa9", "\x7f", "\xff\xfe", "zz"};
  std::vector<std::pair<std::string, TermPostings>> terms;
  for (std::size_t i = 0; i < words.size(); ++i) {
    terms.emplace_back(words[i], TermPostings::from_pairs({{static_cast<std::uint32_t>(i), 1}}));
  }
  const auto f = FrozenFieldIndex::build(std::move(terms), std::vector<std::uint32_t>(11, 1));
  for (const std::string& w : words) {
    const auto ord = f.find(w);
    ASSERT_TRUE(ord.has_value()) << w;
    // The returned number is a sorted position and may differ from the place in words, so the term
    // itself is compared.
    EXPECT_EQ(f.terms[*ord], w);
  }
  // The misses include extensions of stored terms ("abcd", "zzz"), bare prefixes of stored terms
  // ("\xc3", "\xff") and a value beyond the last term ("\xff\xff").
  for (const std::string_view missing : {"aa", "abcd", "\xc3", "\xff", "\xff\xff", "zzz", "c"}) {
    EXPECT_EQ(f.find(missing), std::nullopt) << missing;
  }
}

TEST(TermFreqs, MappedReadsLikeOwned) {
  // Read from byte 1, low byte first, the pairs 01 00 and FF FF give 1 and 65535. The bytes at
  // both ends lie outside the run and must not show up in the values.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>{0xAA, 0x01, 0x00, 0xFF, 0xFF, 0x00});
  TermFreqs mapped;
  // An odd offset: mapped runs need not be aligned.
  mapped.v = TermFreqs::Mapped{bytes, bytes->data() + 1, 2};
  TermFreqs owned;
  owned.v = std::vector<std::uint16_t>{1, 0xFFFF};
  EXPECT_TRUE(mapped.is_mapped());
  EXPECT_EQ(mapped.size(), 2u);
  EXPECT_EQ(mapped.at(0), 1);
  EXPECT_EQ(mapped.at(1), 0xFFFF);
  // Equality goes by the values, whichever way they are stored.
  EXPECT_EQ(mapped, owned);
}

TEST(IndexSegment, ShrinkToFitTrimsListsAndLogs) {
  IndexSegment s = IndexSegment::from_docstore(store_with_ids({"x", "y"}), {});
  s.id_map.doc_numbers.reserve(100);
  std::vector<std::string> values = {"v"};
  values.reserve(50);
  s.string_filters[1] = StringFilterIndex{values, {bits({0})}};
  // Copying a vector need not carry over its spare capacity, so room is reserved again on the
  // stored list to leave something to trim.
  s.string_filters[1].values.reserve(50);
  std::vector<std::pair<std::string, TermPostings>> terms;
  terms.emplace_back("t", TermPostings::from_pairs({{0, 1}}));
  std::vector<std::uint32_t> lengths = {1, 0};
  lengths.reserve(64);
  s.inverted[0] = FrozenFieldIndex::build(std::move(terms), std::move(lengths));
  s.inverted[0].doc_lengths.reserve(64);
  s.prefix_map.words.reserve(10);
  s.symspell.delete_offsets.reserve(10);
  std::vector<GeoIndexPoint> pts = {{1, 2, 0}};
  s.geo[3] = GeoIndex::build(pts, 2);

  // The capture has to exist before the call whose event it records.
  log::LogCapture capture;
  s.shrink_to_fit();
  // The standard leaves shrink_to_fit as a request, so these exact capacities also rely on the
  // library honouring it.
  EXPECT_EQ(s.id_map.doc_numbers.capacity(), s.id_map.doc_numbers.size());
  EXPECT_EQ(s.string_filters[1].values.capacity(), 1u);
  EXPECT_EQ(s.inverted[0].doc_lengths.capacity(), 2u);
  EXPECT_EQ(s.prefix_map.words.capacity(), 0u);
  EXPECT_EQ(s.symspell.delete_offsets.capacity(), 1u);
  EXPECT_EQ(s.geo.at(3).lats().capacity(), 2u);
  const auto events = capture.find("index compacted");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "halvex::index");
  EXPECT_EQ(events[0].field("docs"), "2");
}

TEST(VectorSlot, InsertReturnsReplaced) {
  VectorMap map;
  // Null here means that slot 4 held nothing before. The key is stored even though the new value
  // is null.
  EXPECT_EQ(insert_vector_index(map, 4, nullptr), nullptr);
  EXPECT_TRUE(map.contains(4));
}

TEST(IndexBundle, EmptyAndFromSegment) {
  auto schema = std::make_shared<const schema::Schema>();
  const IndexBundle empty = IndexBundle::empty(schema);
  // An empty bundle still holds one empty segment, which primary_segment needs, and deleted has
  // one bitmap for each segment.
  ASSERT_EQ(empty.segments.size(), 1u);
  ASSERT_EQ(empty.deleted.size(), 1u);
  EXPECT_TRUE(empty.deleted[0].isEmpty());
  EXPECT_EQ(empty.generation, 0u);
  EXPECT_EQ(empty.doc_count, 0u);
  EXPECT_FALSE(empty.persisted);
  EXPECT_EQ(empty.schema, schema);
  EXPECT_EQ(empty.primary_segment()->doc_count(), 0u);
  // The raw pointers match, so callers share the stored segment and get no copy.
  EXPECT_EQ(empty.primary_segment().get(), empty.segments[0].get());

  const IndexBundle one = IndexBundle::from_segment(
      IndexSegment::from_docstore(store_with_ids({"a", "b", "c"}), {}), schema);
  EXPECT_EQ(one.doc_count, 3u);
  EXPECT_EQ(one.primary_segment()->find_document("b"), 1u);
  EXPECT_EQ(one.deleted.size(), 1u);
}

TEST(IndexBundleDeathTest, PrimarySegmentOfEmptyBundleAborts) {
  // This style runs the test binary again for the child process, which avoids trouble from forking
  // while other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Unlike IndexBundle::empty, default construction adds no segment.
  IndexBundle broken;
  EXPECT_DEATH(broken.primary_segment(), "IndexBundle::primary_segment called on empty bundle");
}

}  // namespace
}  // namespace halvex::index
