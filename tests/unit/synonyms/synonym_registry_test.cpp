/*
 * Checks how stored synonym sets turn into the lookup map that readers use. A case stores sets
 * with put_set, calls rebuild_lookup, then compares the published map; a change to the sets does
 * not show in lookup() before that rebuild. The expansion cases mostly go through lookup_of, which
 * fills a fresh registry, so they share no state. The later cases cover the stored sets themselves
 * and a reader thread that runs during rebuilds.
 */
#include "synonyms/synonym_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace halvex::synonyms {
namespace {

using Map = std::map<std::string, std::vector<std::string>>;

// With no root in the third field the item is multi-way: each word maps to the others.
SynonymItem multi(std::string id, std::vector<std::string> synonyms) {
  return SynonymItem{std::move(id), std::move(synonyms), std::nullopt, std::nullopt, std::nullopt};
}

// The root comes second here but is the third field of SynonymItem, after the synonyms.
SynonymItem one_way(std::string id, std::string root, std::vector<std::string> synonyms) {
  return SynonymItem{std::move(id), std::move(synonyms), std::move(root), std::nullopt,
                     std::nullopt};
}

// Copying into an ordered map makes comparisons independent of the order in which the snapshot
// iterates.
Map as_map(const SynonymRegistry& reg) {
  auto snapshot = reg.lookup();
  return Map(snapshot->begin(), snapshot->end());
}

Map lookup_of(std::vector<SynonymItem> items) {
  SynonymRegistry reg;
  reg.put_set(SynonymSet{"s", std::move(items)});
  reg.rebuild_lookup();
  return as_map(reg);
}

TEST(SynonymLookup, MultiWayItem) {
  EXPECT_EQ(lookup_of({multi("1", {"Car", "automobile", "AUTO"})}),
            (Map{{"car", {"automobile", "auto"}},
                 {"automobile", {"car", "auto"}},
                 {"auto", {"car", "automobile"}}}));
}

// "laptop" equals the root once lower-cased, so it is left out of its own list.
TEST(SynonymLookup, OneWayItemHasNoReverseEntries) {
  EXPECT_EQ(lookup_of({one_way("1", "Laptop", {"notebook", "laptop", "Ultrabook"})}),
            (Map{{"laptop", {"notebook", "ultrabook"}}}));
}

// Accumulation is per key and not transitive: "television" does not gain "telly" although both
// share "tv".
TEST(SynonymLookup, ItemsSharingAWordAccumulate) {
  EXPECT_EQ(lookup_of({multi("1", {"tv", "television"}), multi("2", {"tv", "telly"})}),
            (Map{{"tv", {"television", "telly"}}, {"television", {"tv"}}, {"telly", {"tv"}}}));
}

TEST(SynonymLookup, PhraseIsOneKeyAndCaseIsUnicode) {
  EXPECT_EQ(lookup_of({multi("1", {"New York", "NYC"}), one_way("2", "ΟΔΟΣ", {"Straße"})}),
            (Map{{"new york", {"nyc"}}, {"nyc", {"new york"}}, {"οδος", {"straße"}}}));
}

// Both spellings lower-case to "a", so the key lists itself, and only once.
TEST(SynonymLookup, RepeatedWordBecomesItsOwnSynonym) {
  EXPECT_EQ(lookup_of({multi("1", {"a", "A"})}), (Map{{"a", {"a"}}}));
}

TEST(SynonymLookup, UnionAcrossSets) {
  SynonymRegistry reg;
  reg.put_set(SynonymSet{"one", {multi("1", {"big", "large"})}});
  reg.put_set(SynonymSet{"two", {one_way("1", "big", {"huge", "LARGE"})}});
  reg.rebuild_lookup();
  Map m = as_map(reg);
  ASSERT_EQ(m.count("big"), 1u);
  // Set order is not defined; the union holds each synonym once.
  auto big = m["big"];
  std::sort(big.begin(), big.end());
  EXPECT_EQ(big, (std::vector<std::string>{"huge", "large"}));
  // The one-way item adds nothing under its synonyms, so "large" has only "big", from the
  // multi-way item.
  EXPECT_EQ(reg.synonyms_of("large"), std::vector<std::string>{"big"});
  EXPECT_TRUE(reg.synonyms_of("huge").empty());
}

TEST(SynonymRegistry, EmptyAndDeletingTheLastSet) {
  SynonymRegistry reg;
  EXPECT_TRUE(reg.lookup()->empty());
  reg.rebuild_lookup();
  EXPECT_TRUE(reg.lookup()->empty());
  reg.put_set(SynonymSet{"s", {multi("1", {"x", "y"})}});
  reg.rebuild_lookup();
  EXPECT_FALSE(reg.lookup()->empty());
  EXPECT_TRUE(reg.remove_set("s"));
  EXPECT_FALSE(reg.remove_set("s"));
  EXPECT_FALSE(reg.lookup()->empty());  // until the next rebuild
  reg.rebuild_lookup();
  EXPECT_TRUE(reg.lookup()->empty());
}

TEST(SynonymRegistry, SetsAreCopiedOut) {
  SynonymRegistry reg;
  SynonymItem item{"i1", {"a", "b"}, "a", "en", std::vector<std::string>{"+"}};
  reg.put_set(SynonymSet{"Products", {item}});
  EXPECT_FALSE(reg.get_set("products"));  // exact, case-sensitive name
  auto got = reg.get_set("Products");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->items, std::vector<SynonymItem>{item});
  EXPECT_EQ(item.clone(), item);

  reg.put_set(SynonymSet{"Products", {}});  // replaces
  EXPECT_TRUE(reg.get_set("Products")->items.empty());
  EXPECT_EQ(got->items.size(), 1u);  // the earlier copy is independent

  // Replacing drops "Products" as well, so only the two new names remain.
  reg.replace_sets({SynonymSet{"a", {}}, SynonymSet{"b", {}}});
  auto sets = reg.list_sets();
  std::vector<std::string> names;
  for (const auto& s : sets) names.push_back(s.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

// Readers keep seeing whole maps while another thread rebuilds: every snapshot
// is either the old complete map or the new complete one.
TEST(SynonymRegistry, ReadersSeeCompleteLookups) {
  SynonymRegistry reg;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto snapshot = reg.lookup();
      const std::size_t n = snapshot->size();
      // Each published set has three distinct words, hence three keys; 0 is valid only before the
      // first rebuild. A map filled in place could show 1 or 2.
      if (n != 0 && n != 3) ++torn;
    }
  });
  for (int i = 0; i < 500; ++i) {
    reg.put_set(SynonymSet{"s", {multi("1", {"a", "b", std::to_string(i)})}});
    reg.rebuild_lookup();
  }
  // Must be set before join, or the reader would loop forever.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace halvex::synonyms
