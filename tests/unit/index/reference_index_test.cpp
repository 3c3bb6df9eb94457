// ReferenceIndex and parse_reference.
#include "index/reference_index.hpp"

#include <gtest/gtest.h>

#include "doc_store_fixtures.hpp"

namespace halvex::index {
namespace {

// Checks how a reference string splits into a collection and a field, and how a reference index is
// built from docstore columns. Typed documents pass through columns_of, and ReferenceIndex::build
// then turns the column at one position into two views. In the first, doc_offsets cuts doc_keys
// into one run per document; in the second, key_docs holds the documents of the key at the same
// place in keys. The last test builds indexes for a whole schema and replaces an entry by field
// position.
Roaring bits(std::initializer_list<std::uint32_t> v) { return Roaring(v.size(), v.begin()); }

using testing::field;

schema::FieldDef ref_field(std::string name, schema::FieldType type,
                           std::optional<std::string> reference) {
  schema::FieldDef f = field(std::move(name), type);
  f.reference = std::move(reference);
  return f;
}

std::vector<DocColumn> columns_of(const std::vector<schema::FieldDef>& fields,
                                  const std::vector<schema::TypedDocument>& docs) {
  // Column i belongs to fields[i], so the position passed to ReferenceIndex::build is the field's
  // place in this list.
  return build_docstore_columns(fields, docs, static_cast<std::uint32_t>(docs.size()), std::nullopt,
                                std::nullopt);
}

TEST(ParseReference, Cases) {
  struct Case {
    std::optional<std::string> reference;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The split is at the first dot, so "a.b.c" gives "a" and "b.c". An empty collection part is
  // accepted, while a string without a dot gives nullopt, as does no reference at all.
  const Case cases[] = {
      {"books.author_id", std::pair<std::string, std::string>{"books", "author_id"}},
      {"a.b.c", std::pair<std::string, std::string>{"a", "b.c"}},
      {".x", std::pair<std::string, std::string>{"", "x"}},
      {"books", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_reference(ref_field("f", schema::FieldType::String, c.reference)), c.want)
        << c.reference.value_or("<none>");
  }
}

TEST(ReferenceIndex, Int64KeysSortByBytes) {
  const std::vector<schema::FieldDef> fields = {
      ref_field("author", schema::FieldType::Int64, "authors.id")};
  const std::vector<schema::TypedDocument> docs = {testing::doc(0, {{0, std::int64_t{42}}}),
                                                   testing::doc(1, {{0, std::int64_t{-7}}})};
  const auto idx = ReferenceIndex::build(columns_of(fields, docs), 2, 0, "authors", "id");
  EXPECT_EQ(idx.doc_keys, (std::vector<std::string>{"42", "-7"}));
  // The keys of document d lie from doc_offsets[d] up to doc_offsets[d + 1], which is why two
  // documents need three offsets.
  EXPECT_EQ(idx.doc_offsets, (std::vector<std::uint32_t>{0, 1, 2}));
  // Keys are ordered as text: '-' is byte 0x2D and '4' is 0x34, so "-7" comes first although
  // document 1 holds it.
  EXPECT_EQ(idx.keys, (std::vector<std::string>{"-7", "42"}));
  EXPECT_EQ(idx.key_docs, (std::vector<Roaring>{bits({1}), bits({0})}));
  EXPECT_EQ(idx.target_collection, "authors");
  EXPECT_EQ(idx.target_field, "id");
  EXPECT_EQ(*idx.docs_of("42"), bits({0}));
  // "4" is only a prefix of "42"; a lookup must match the whole key and gives null otherwise.
  EXPECT_EQ(idx.docs_of("4"), nullptr);
}

TEST(ReferenceIndex, ArraysRepeatsAndMissingValues) {
  const std::vector<schema::FieldDef> fields = {
      ref_field("tags", schema::FieldType::StringArray, "tags.name"),
      ref_field("nums", schema::FieldType::Int32Array, "nums.n")};
  const std::vector<schema::TypedDocument> docs = {
      testing::doc(0, {{0, schema::OptStringList{"a", "b", "a"}},
                       {1, schema::OptInt32List{3, std::nullopt, 0}}}),
      testing::doc(1, {}), testing::doc(2, {{0, schema::OptStringList{std::nullopt, "b"}}})};
  const auto cols = columns_of(fields, docs);
  const auto tags = ReferenceIndex::build(cols, 3, 0, "tags", "name");
  // The document view keeps repeats and their order. Null elements are skipped, so document 2 adds
  // just "b".
  EXPECT_EQ(tags.doc_keys, (std::vector<std::string>{"a", "b", "a", "b"}));
  // Document 1 has no values, so its run goes from 3 to 3.
  EXPECT_EQ(tags.doc_offsets, (std::vector<std::uint32_t>{0, 3, 3, 4}));
  EXPECT_EQ(tags.keys, (std::vector<std::string>{"a", "b"}));
  // The key view folds repeats: document 0 holds "a" twice but appears once in its set.
  EXPECT_EQ(tags.key_docs, (std::vector<Roaring>{bits({0}), bits({0, 2})}));
  EXPECT_TRUE(tags.keys_of(1).empty());
  EXPECT_EQ(tags.keys_of(2).size(), 1u);
  // Document 3 is one past the end of this three-document index and still gets an empty result.
  EXPECT_TRUE(tags.keys_of(3).empty());

  const auto nums = ReferenceIndex::build(cols, 3, 1, "nums", "n");
  // Zero is a value and becomes the key "0", unlike the null between 3 and 0.
  EXPECT_EQ(nums.doc_keys, (std::vector<std::string>{"3", "0"}));
  EXPECT_EQ(nums.doc_offsets, (std::vector<std::uint32_t>{0, 2, 2, 2}));
}

TEST(ReferenceIndex, EmptySegmentAndMissingColumn) {
  // The leading zero offset is there even with no documents.
  EXPECT_EQ(ReferenceIndex::build({}, 0, 0, "a", "b").doc_offsets, (std::vector<std::uint32_t>{0}));
  const auto idx = ReferenceIndex::build({}, 3, 5, "a", "b");
  EXPECT_EQ(idx.doc_offsets, (std::vector<std::uint32_t>{0, 0, 0, 0}));
  EXPECT_TRUE(idx.keys.empty());
  EXPECT_EQ(idx.doc_count(), 3u);
}

TEST(ReferenceIndex, ManyKeysSortLikeFewKeys) {
  const std::vector<schema::FieldDef> fields = {ref_field("r", schema::FieldType::String, "c.f")};
  std::vector<schema::TypedDocument> docs;
  for (std::uint32_t i = 0; i < 50; ++i) {
    // The first letter runs from z down to a and starts over after 26, so keys arrive unsorted:
    // "z0", "y1", up to "a25", then "z26". The number keeps all 50 distinct.
    docs.push_back(testing::doc(i, {{0, std::string(1, char('z' - i % 26)) + std::to_string(i)}}));
  }
  const auto idx = ReferenceIndex::build(columns_of(fields, docs), 50, 0, "c", "f");
  ASSERT_EQ(idx.keys.size(), 50u);
  EXPECT_TRUE(std::is_sorted(idx.keys.begin(), idx.keys.end()));
}

TEST(ReferenceIndex, MapInsertReplacesAndBuildFollowsSchema) {
  const std::vector<schema::FieldDef> fields = {
      ref_field("plain", schema::FieldType::String, std::nullopt),
      ref_field("bad", schema::FieldType::String, "nodot"),
      ref_field("author", schema::FieldType::String, "authors.id")};
  const std::vector<schema::TypedDocument> docs = {testing::doc(0, {{2, std::string("x")}})};
  auto map = build_reference_indexes(fields, columns_of(fields, docs), 1);
  // "plain" has no reference and "nodot" has no dot to split at, so only position 2 gets an index.
  ASSERT_EQ(map.size(), 1u);
  ASSERT_TRUE(map.contains(2));
  EXPECT_EQ(map.at(2).keys, (std::vector<std::string>{"x"}));

  // Inserting at a taken position hands back the index that was there; position 7 below is free,
  // so nothing comes back.
  auto old = insert_reference_index(map, 2, ReferenceIndex::build({}, 1, 9, "t", "f"));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->keys, (std::vector<std::string>{"x"}));
  EXPECT_EQ(map.at(2).target_collection, "t");
  EXPECT_FALSE(insert_reference_index(map, 7, ReferenceIndex{}).has_value());
}

}  // namespace
}  // namespace halvex::index
