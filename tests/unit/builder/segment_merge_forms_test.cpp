// A merged segment holds its postings and filter bitmaps in the very forms a rebuild gives:
// the same short lists and slots, the same bitmap containers (so the same saved bytes), for
// lists kept whole, lists that gain or lose documents across the short-list line, and terms
// held by one side only.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder/build_segment.hpp"
#include "builder/segment_merge.hpp"
#include "builder_fixtures.hpp"

namespace halvex::builder {
namespace {

using schema::FieldType;
using schema::FieldValue;
using testing::field;
using testing::make_doc;

schema::Schema forms_schema() {
  auto tag = field("tag", FieldType::String);
  tag.facet = true;
  auto n = field("n", FieldType::Int32);
  n.facet = true;
  return testing::make_schema(
      {field("title", FieldType::Text), tag, n, field("ok", FieldType::Bool)});
}

std::string bytes_of(const Roaring& r) {
  std::string out(r.getSizeInBytes(true), '\0');
  r.write(out.data(), true);
  return out;
}

// Stored document i: "stay" in 40 documents, "grow" in 30 (new ones push it past 32),
// "shrink" in 34 (replacements pull it below), "gone" in one deleted document, runs of
// consecutive documents for run containers (in a posting and in a filter value).
schema::TypedDocument stored_doc(int i) {
  std::string title = fmt::format("w{} w{}", i % 7, i % 13);
  if (i < 40) title += " stay";
  if (i >= 40 && i < 70) title += i % 3 == 0 ? " grow grow" : " grow";
  if (i >= 100 && i < 134) title += " shrink";
  if (i == 5) title += " gone";
  if (i >= 150 && i < 153) title += " old";
  if ((i / 8) % 2 == 0) title += " runs";
  // "trun": a filter value of a run of stored documents that no new document takes.
  const std::string tag = i >= 20 && i < 60 ? std::string("trun") : fmt::format("t{}", i % 3);
  return make_doc(fmt::format("s{}", i), {{0, FieldValue(title)},
                                          {1, FieldValue(tag)},
                                          {2, FieldValue(std::int32_t{i % 50})},
                                          {3, FieldValue(i % 4 != 1)}});
}

schema::TypedDocument added_doc(std::string id, int j) {
  std::string title = fmt::format("w{} bignew", j % 5);
  if (j < 5) title += " grow";
  if (j < 3) title += " new";
  if (j % 9 == 0) title += " runs";
  std::vector<std::pair<std::uint16_t, FieldValue>> v = {
      {0, FieldValue(title)},
      {1, FieldValue(j % 4 == 0 ? std::string("tnew") : fmt::format("t{}", j % 3))},
      {2, FieldValue(std::int32_t{j % 2 == 0 ? 100 + j : j % 50})}};
  if (j % 5 != 0) v.emplace_back(3, FieldValue(j % 2 == 0));
  return make_doc(std::move(id), std::move(v));
}

void expect_same_forms(const index::IndexSegment& got, const index::IndexSegment& want) {
  ASSERT_EQ(got.inverted.size(), want.inverted.size());
  for (const auto& [id, w] : want.inverted) {
    SCOPED_TRACE(fmt::format("inverted field {}", id));
    const auto it = got.inverted.find(id);
    ASSERT_NE(it, got.inverted.end());
    const index::FrozenFieldIndex& g = it->second;
    EXPECT_FALSE(g.slots.empty());
    EXPECT_EQ(g.terms, w.terms);
    EXPECT_EQ(g.slots, w.slots);
    EXPECT_EQ(g.short_docs, w.short_docs);
    EXPECT_EQ(g.short_freqs, w.short_freqs);
    EXPECT_EQ(g.doc_lengths, w.doc_lengths);
    EXPECT_EQ(g.avg_doc_length, w.avg_doc_length);
    EXPECT_EQ(g.total_docs, w.total_docs);
    ASSERT_EQ(g.postings.size(), w.postings.size());
    for (std::size_t p = 0; p < w.postings.size(); ++p) {
      EXPECT_EQ(g.postings[p].freqs, w.postings[p].freqs) << "bitmap posting " << p;
      EXPECT_EQ(bytes_of(g.postings[p].docs), bytes_of(w.postings[p].docs))
          << "bitmap posting " << p;
    }
  }
  ASSERT_EQ(got.string_filters.size(), want.string_filters.size());
  for (const auto& [id, w] : want.string_filters) {
    const index::StringFilterIndex& g = got.string_filters.at(id);
    EXPECT_EQ(g.values, w.values);
    ASSERT_EQ(g.bitmaps.size(), w.bitmaps.size());
    for (std::size_t k = 0; k < w.bitmaps.size(); ++k) {
      EXPECT_EQ(bytes_of(g.bitmaps[k]), bytes_of(w.bitmaps[k])) << w.values[k];
    }
  }
  ASSERT_EQ(got.numeric_filters.size(), want.numeric_filters.size());
  for (const auto& [id, w] : want.numeric_filters) {
    const index::NumericFilterIndex& g = got.numeric_filters.at(id);
    EXPECT_EQ(g.keys, w.keys);
    ASSERT_EQ(g.bitmaps.size(), w.bitmaps.size());
    for (std::size_t k = 0; k < w.bitmaps.size(); ++k) {
      EXPECT_EQ(bytes_of(g.bitmaps[k]), bytes_of(w.bitmaps[k])) << w.keys[k];
    }
  }
  ASSERT_EQ(got.bool_filters.size(), want.bool_filters.size());
  for (const auto& [id, w] : want.bool_filters) {
    EXPECT_EQ(bytes_of(got.bool_filters.at(id).trues), bytes_of(w.trues));
    EXPECT_EQ(bytes_of(got.bool_filters.at(id).falses), bytes_of(w.falses));
  }
  EXPECT_EQ(got.inverted, want.inverted);
}

struct FormsCase {
  const char* name;
  int split;     // stored documents in the first segment; the rest in a second one
  bool replace;  // the batch replaces stored documents (and one is deleted)
};

TEST(SegmentMergeForms, MergedListsAndFiltersHoldTheRebuiltForms) {
  const schema::Schema schema = forms_schema();
  constexpr int kStored = 200;
  const FormsCase cases[] = {
      {"one stored segment kept whole", kStored, false},
      {"one stored segment with replacements", kStored, true},
      {"two stored segments kept whole", 120, false},
      {"two stored segments with replacements", 120, true},
  };
  for (const FormsCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    std::vector<schema::TypedDocument> first;
    std::vector<schema::TypedDocument> second;
    for (int i = 0; i < kStored; ++i) (i < c.split ? first : second).push_back(stored_doc(i));
    std::vector<index::IndexSegment> stored;
    stored.push_back(build_segment(schema, first));
    if (!second.empty()) stored.push_back(build_segment(schema, second));

    // The batch: new documents, and with replacements new versions of four "shrink" holders
    // (and of one in the second segment) that lack the word; s5 ("gone") deleted.
    std::vector<schema::TypedDocument> added;
    for (int j = 0; j < 60; ++j) added.push_back(added_doc(fmt::format("a{}", j), j));
    std::vector<std::string> left_out;
    if (c.replace) {
      for (const int i : {100, 101, 102, 103, 160}) {
        added.push_back(added_doc(fmt::format("s{}", i), 60 + i));
        left_out.push_back(fmt::format("s{}", i));
      }
      left_out.emplace_back("s5");
    }
    std::vector<Roaring> dropped(stored.size());
    std::vector<schema::TypedDocument> live;
    for (std::size_t s = 0; s < stored.size(); ++s) {
      const std::vector<schema::TypedDocument>& docs = s == 0 ? first : second;
      for (std::uint32_t d = 0; d < docs.size(); ++d) {
        if (std::find(left_out.begin(), left_out.end(), docs[d].id) != left_out.end()) {
          dropped[s].add(d);
        } else {
          live.push_back(docs[d]);
        }
      }
    }
    for (const auto& d : added) live.push_back(d);

    const index::IndexSegment fresh = build_segment(schema, added);
    std::vector<MergeSource> sources;
    for (std::size_t s = 0; s < stored.size(); ++s) sources.push_back({&stored[s], &dropped[s]});
    sources.push_back({&fresh, nullptr});
    const auto merged = merge_segments(schema, sources);
    ASSERT_TRUE(merged.has_value());
    const index::IndexSegment want = build_segment(schema, std::move(live));
    ::testing::internal::GetCapturedStderr();
    expect_same_forms(*merged, want);
    // The stored columns too: "n" has a value in every stored document (copied whole when
    // the first segment is kept), "ok" a presence and a set of trues.
    EXPECT_EQ(merged->docs, want.docs);
    const auto* n_got = merged->docs.column(2)->as<index::DocColumn::Int32>();
    const auto* n_want = want.docs.column(2)->as<index::DocColumn::Int32>();
    ASSERT_TRUE(n_got != nullptr && n_want != nullptr);
    EXPECT_EQ(bytes_of(n_got->presence), bytes_of(n_want->presence));
    const auto* ok_got = merged->docs.column(3)->as<index::DocColumn::Bool>();
    const auto* ok_want = want.docs.column(3)->as<index::DocColumn::Bool>();
    ASSERT_TRUE(ok_got != nullptr && ok_want != nullptr);
    EXPECT_EQ(bytes_of(ok_got->presence), bytes_of(ok_want->presence));
    EXPECT_EQ(bytes_of(ok_got->trues), bytes_of(ok_want->trues));

    // The lists the cases are about, as the rebuild holds them.
    const index::FrozenFieldIndex& title = want.inverted.at(0);
    auto count = [&](std::string_view term) -> std::uint64_t {
      const auto ord = title.find(term);
      return ord ? title.posting(*ord).cardinality() : 0;
    };
    EXPECT_EQ(count("grow"), 35u);
    EXPECT_EQ(count("shrink"), c.replace ? 30u : 34u);
    EXPECT_EQ(count("gone"), c.replace ? 0u : 1u);
    EXPECT_EQ(count("new"), 3u);
    EXPECT_EQ(count("bignew"), c.replace ? 65u : 60u);
    EXPECT_EQ(count("old"), 3u);
  }
}

}  // namespace
}  // namespace halvex::builder
