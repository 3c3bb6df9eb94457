/*
 * Exercises the typo index from delete generation through building, extending, lookup and
 * validation. Each term contributes hashes of its shortened prefix paired with its id, and lookup
 * uses those to find candidates, then reports the closest ones with their distance and frequency.
 * The construction cases demand full equality with build(), so term ids and array layout must
 * match, not just lookup results. The last case checks lookup against a plain edit-distance table
 * on random words.
 */
#include "text/symspell_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace halvex::text {
namespace {

// Term ids follow insertion order, so the vocabulary may be unsorted. finish() consumes the
// builder, hence the move.
SymSpellIndex make_index(const std::vector<std::pair<std::string, std::uint64_t>>& vocab) {
  SymSpellBuilder b;
  for (const auto& [term, freq] : vocab) b.insert(term, freq);
  return std::move(b).finish();
}

using Suggestions = std::vector<TypoSuggestion>;

}  // namespace

// GoogleTest finds this by argument-dependent lookup, so it must sit in the namespace of
// TypoSuggestion; inside the unnamed namespace it would be missed.
void PrintTo(const TypoSuggestion& s, std::ostream* os) {
  *os << "{" << s.term << ", " << s.distance << ", " << s.frequency << "}";
}

namespace {

TEST(Fnv1a32, KnownValues) {
  // No byte is mixed in for the empty string, so the result is the FNV offset basis itself.
  EXPECT_EQ(fnv1a32(""), 2166136261u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
}

TEST(GenerateTermDeletes, PrefixDeletesAndEmptyString) {
  auto hashes_of = [](std::string term) {
    std::vector<DeletePair> pairs;
    const std::string terms[] = {std::move(term)};
    // 5 is the id of the first term in the span; with a single term, every pair must carry it.
    generate_term_deletes(terms, 5, pairs);
    // A multiset keeps repeats, so a delete string emitted twice for one term fails the
    // comparison.
    std::multiset<std::uint32_t> out;
    for (const auto& p : pairs) {
      EXPECT_EQ(p.term_id, 5u);
      out.insert(p.hash);
    }
    return out;
  };
  // Up to two characters are removed: "ab" gives itself, "a", "b" and, with both gone, the empty
  // string.
  EXPECT_EQ(hashes_of("ab"),
            (std::multiset<std::uint32_t>{fnv1a32(""), fnv1a32("ab"), fnv1a32("a"), fnv1a32("b")}));
  EXPECT_EQ(hashes_of("a"), (std::multiset<std::uint32_t>{fnv1a32(""), fnv1a32("a")}));
  // "aa": the two single deletes are the same string, listed once.
  EXPECT_EQ(hashes_of("aa"),
            (std::multiset<std::uint32_t>{fnv1a32(""), fnv1a32("aa"), fnv1a32("a")}));
  // Ten characters: only the first seven and their deletes; 1 + 7 + 21 strings.
  const auto long_term = hashes_of("abcdefghij");
  EXPECT_EQ(long_term.size(), 29u);
  EXPECT_EQ(long_term.count(fnv1a32("abcdefg")), 1u);
  EXPECT_EQ(long_term.count(fnv1a32("abcdefghij")), 0u);
  EXPECT_EQ(long_term.count(fnv1a32("acdefg")), 1u);
  EXPECT_EQ(long_term.count(fnv1a32("cdefg")), 1u);
  // Removing two characters from a seven-character prefix leaves five, so a long term is never
  // listed under the empty string.
  EXPECT_EQ(long_term.count(fnv1a32("")), 0u);
  // Characters, not bytes: "éa" deletes to "é" and "a".
  EXPECT_EQ(hashes_of("éa"),
            (std::multiset<std::uint32_t>{fnv1a32(""), fnv1a32("éa"), fnv1a32("é"), fnv1a32("a")}));
}

TEST(SymSpellIndex, BuildInvariants) {
  const SymSpellIndex idx = make_index({{"zeta", 1}, {"alpha", 2}, {"Ähre", 3}, {"al", 4}});
  ASSERT_TRUE(idx.check_invariants());
  std::vector<std::string> sorted;
  for (auto id : idx.sorted_term_ids) sorted.push_back(idx.terms[id]);
  // The order is by bytes, without case folding: "Ähre" starts with a byte above the ASCII range
  // and so follows "zeta".
  EXPECT_EQ(sorted, (std::vector<std::string>{"al", "alpha", "zeta", "Ähre"}));
  EXPECT_EQ(idx.max_term_len, 5u);
  // The additional offset closes the last range, which is why an index without hashes still holds
  // a single 0.
  EXPECT_EQ(idx.delete_offsets.size(), idx.delete_hashes.size() + 1);

  const SymSpellIndex empty = make_index({});
  EXPECT_TRUE(empty.check_invariants());
  EXPECT_EQ(empty.delete_offsets, std::vector<std::uint32_t>{0});
  EXPECT_EQ(empty.max_term_len, 0u);
  EXPECT_TRUE(empty.lookup("anything", 2).empty());
}

TEST(SymSpellIndex, BuilderSumsRepeatedTerms) {
  SymSpellBuilder b;
  b.insert("cat", 2);
  b.insert("dog", 1);
  b.insert("cat", 5);
  const SymSpellIndex idx = std::move(b).finish();
  // A repeated term keeps the id of its first insertion and adds to the frequency there: 2 + 5 = 7
  // for "cat".
  EXPECT_EQ(idx.terms, (std::vector<std::string>{"cat", "dog"}));
  EXPECT_EQ(idx.frequencies, (std::vector<std::uint64_t>{7, 1}));
}

TEST(SymSpellIndex, ChunkedAssemblyEqualsSingleBuild) {
  std::vector<std::string> terms;
  for (int i = 0; i < 5000; ++i) terms.push_back("t" + std::to_string(i * 7919 % 100003));
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::vector<std::uint64_t> freqs(terms.size(), 1);
  std::vector<std::vector<DeletePair>> chunks;
  // The 5000 terms split into starts 0, 2048 and 4096, so the last chunk is a short one of 904
  // terms.
  for (std::size_t start = 0; start < terms.size(); start += 2048) {
    const std::size_t len = std::min<std::size_t>(2048, terms.size() - start);
    chunks.emplace_back();
    // Ids must be numbered across the whole vocabulary. Passing start does that; counting from 0
    // in each chunk would give different terms the same id.
    generate_term_deletes(std::span(terms).subspan(start, len), static_cast<std::uint32_t>(start),
                          chunks.back());
  }
  EXPECT_EQ(SymSpellIndex::from_vocabulary(terms, freqs, chunks),
            SymSpellIndex::build(terms, freqs));
}

// extend() over random vocabularies (ASCII and not, short terms, repeated letters whose
// deletes coincide, a small alphabet so hashes are shared) gives build()'s index.
TEST(SymSpellIndex, ExtendEqualsBuild) {
  // The letters take one, two or three bytes in UTF-8, so code that cut words by bytes instead of
  // characters would give other deletes.
  const std::vector<std::string> letters = {"a", "b", "c", "\xc3\xa9", "\xe2\x82\xac", "z"};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto word = [&] {
      std::string w;
      // Lengths run from 1 to 9 characters, which puts some words beyond the seven-character
      // prefix.
      for (int n = 1 + static_cast<int>(rng() % 9); n > 0; --n)
        w += letters[rng() % letters.size()];
      return w;
    };
    // Seeds 10, 20, 30 and 40 extend an empty base.
    const std::size_t base_size = seed % 10 == 0 ? 0 : 50 + rng() % 400;
    std::set<std::string> base_set;
    while (base_set.size() < base_size) base_set.insert(word());
    // The new vocabulary: some base terms dropped (all of them in one case), others added.
    std::set<std::string> next_set;
    for (const std::string& t : base_set) {
      // Seeds ending in 5 keep no base term; the others drop about one in four.
      if (seed % 10 != 5 && rng() % 4 != 0) next_set.insert(t);
    }
    for (std::size_t i = rng() % 200; i > 0; --i) next_set.insert(word());
    // Iterating a std::set yields sorted, unique terms. Unordered input is covered by the next
    // test.
    const std::vector<std::string> base_terms(base_set.begin(), base_set.end());
    const std::vector<std::string> next_terms(next_set.begin(), next_set.end());
    std::vector<std::uint64_t> base_freqs(base_terms.size());
    std::vector<std::uint64_t> next_freqs(next_terms.size());
    for (auto& f : base_freqs) f = rng() % 20;
    for (auto& f : next_freqs) f = rng() % 20;
    const SymSpellIndex base = SymSpellIndex::build(base_terms, base_freqs);
    const SymSpellIndex extended = SymSpellIndex::extend(base, next_terms, next_freqs);
    EXPECT_TRUE(extended.check_invariants());
    EXPECT_EQ(extended, SymSpellIndex::build(next_terms, next_freqs));
  }
}

TEST(SymSpellIndex, ExtendOfUnorderedTermsBuildsAnew) {
  const SymSpellIndex base = SymSpellIndex::build({"alpha", "beta"}, {1, 2});
  // Neither sorted nor a superset of the base: "beta" is gone, and the ids must follow this given
  // order.
  const std::vector<std::string> terms = {"gamma", "alpha", "delta"};
  const std::vector<std::uint64_t> freqs = {3, 1, 4};
  EXPECT_EQ(SymSpellIndex::extend(base, terms, freqs), SymSpellIndex::build(terms, freqs));
}

TEST(SymSpellIndex, LookupTable) {
  const SymSpellIndex idx = make_index({
      {"the", 500},
      {"hello", 10},
      {"help", 40},
      {"hell", 30},
      {"searching", 7},
      {"search", 9},
      {"ba", 1},
      {"cart", 3},
      {"card", 8},
      {"care", 8},
      {"café", 4},
      {"καλημέρα", 2},
  });
  struct Case {
    const char* word;
    std::uint64_t max;
    // Written in the order the comparison sorts by: distance, then higher frequency, then term.
    Suggestions expected;
  };
  const std::vector<Case> cases = {
      {"teh", 2, {{"the", 1, 500}}},     // transposition is one edit
      {"Hello", 2, {{"hello", 0, 10}}},  // exact hit alone, lower-cased
      {"hello", 0, {{"hello", 0, 10}}},
      {"helo", 0, {}},                           // max 0 and no exact hit
      {"searchingg", 2, {{"searching", 1, 7}}},  // through the 7-char prefix
      {"ab", 1, {{"ba", 1, 1}}},
      {"carx", 2, {{"card", 1, 8}, {"care", 1, 8}, {"cart", 1, 3}}},
      {"cafe", 1, {{"care", 1, 8}, {"café", 1, 4}}},
      {"ΚΑΛΗΜΕΡΑ", 1, {{"καλημέρα", 1, 2}}},  // characters, not bytes
      {"zzzzzz", 2, {}},
      {"hellothereworld", 2, {}},  // longer than any term allows
  };
  for (const Case& c : cases) {
    Suggestions got = idx.lookup(c.word, c.max);
    // Equal distance and frequency keep no defined order.
    auto key = [](const TypoSuggestion& s) {
      // The frequency is unsigned, so it is cast before negation to make larger values sort first.
      // "card" and "care" tie at 8 and fall back to the term.
      return std::tuple(s.distance, -static_cast<std::int64_t>(s.frequency), s.term);
    };
    std::sort(got.begin(), got.end(), [&](auto& a, auto& b) { return key(a) < key(b); });
    EXPECT_EQ(got, c.expected) << c.word;
  }
}

TEST(SymSpellIndex, OnlyTheClosestDistanceMostFrequentFirst) {
  // "hel" is 1 from hell, help and hello is 2 away: only the distance-1 terms.
  const SymSpellIndex idx = make_index({{"hello", 100}, {"hell", 30}, {"help", 40}});
  // Not sorted here, unlike in the table test, because the order lookup returns is what is being
  // checked.
  const Suggestions got = idx.lookup("hel", 2);
  EXPECT_EQ(got, (Suggestions{{"help", 1, 40}, {"hell", 1, 30}}));
}

TEST(SymSpellIndex, ShortWordsAndEmptyString) {
  // For the empty word, "xy" is also within 2, but "a" at distance 1 is closer and so stands
  // alone.
  const SymSpellIndex idx = make_index({{"a", 5}, {"xy", 3}, {"abc", 1}});
  // The empty word reaches the terms listed under the empty string, judged by length.
  EXPECT_EQ(idx.lookup("", 2), (Suggestions{{"a", 1, 5}}));
  // A one-character word: its candidate "q" yields no deletes, so "a" and "xy"
  // (listed under the empty string) are not reached.
  EXPECT_TRUE(idx.lookup("q", 2).empty());
}

TEST(SymSpellIndex, LengthGateUsesMaxTermLen) {
  const SymSpellIndex idx = make_index({{"abc", 1}});
  EXPECT_TRUE(idx.lookup("abcdef", 2).empty());  // 6 - 2 > 3, although abc is a prefix
  // 5 - 2 = 3 does not exceed the longest term, so the word passes the gate and "abc" is found two
  // deletions away.
  EXPECT_EQ(idx.lookup("abcde", 2), (Suggestions{{"abc", 2, 1}}));
}

TEST(SymSpellIndex, EmptyTermIsNeverSuggested) {
  const SymSpellIndex idx = make_index({{"", 9}, {"a", 1}});
  EXPECT_EQ(idx.lookup("", 2), (Suggestions{{"", 0, 9}}));  // an exact hit on itself
  // The empty term is one deletion away but is held back, and "a" is not reached because a
  // one-character word yields no deletes.
  EXPECT_EQ(idx.lookup("b", 1), Suggestions{});
  EXPECT_EQ(idx.lookup("ab", 1), (Suggestions{{"a", 1, 1}}));
}

TEST(SymSpellIndex, CheckInvariantsRejectsDamage) {
  const SymSpellIndex good = make_index({{"alpha", 1}, {"beta", 2}});
  ASSERT_TRUE(good.check_invariants());
  std::vector<std::pair<const char*, SymSpellIndex>> broken;
  // Each change is applied to a new copy of the valid index, so a rejection can be traced to that
  // one change.
  auto damaged = [&](const char* what, auto change) {
    SymSpellIndex copy = good;
    change(copy);
    broken.emplace_back(what, std::move(copy));
  };
  damaged("frequencies", [](SymSpellIndex& i) { i.frequencies.pop_back(); });
  // With two terms the valid ids are 0 and 1, so 7 is out of range.
  damaged("sorted id range", [](SymSpellIndex& i) { i.sorted_term_ids[0] = 7; });
  damaged("sorted order",
          [](SymSpellIndex& i) { std::swap(i.sorted_term_ids[0], i.sorted_term_ids[1]); });
  // Both ids are in range here; the fault is that one term appears twice and the other not at all.
  damaged("duplicate id", [](SymSpellIndex& i) { i.sorted_term_ids[1] = i.sorted_term_ids[0]; });
  damaged("offsets size", [](SymSpellIndex& i) { i.delete_offsets.pop_back(); });
  damaged("offsets end", [](SymSpellIndex& i) { i.delete_offsets.back() += 1; });
  damaged("term id", [](SymSpellIndex& i) { i.delete_term_ids[0] = 99; });
  damaged("hash order",
          [](SymSpellIndex& i) { std::swap(i.delete_hashes[0], i.delete_hashes[1]); });
  // "alpha" has five characters, so a maximum of 2 contradicts the terms.
  damaged("max len", [](SymSpellIndex& i) { i.max_term_len = 2; });
  // Even without hashes the offsets must hold their single 0, so an empty array is rejected.
  damaged("empty offsets", [](SymSpellIndex& i) {
    i.delete_offsets.clear();
    i.delete_hashes.clear();
  });
  for (const auto& [what, idx] : broken) {
    auto st = idx.check_invariants();
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidData) << what;
  }
}

// Differential test: the lookup against a brute force over the whole
// vocabulary, on random words within two edits of random terms.
std::uint64_t brute_osa(const std::u32string& a, const std::u32string& b) {
  // d[i][j] is the number of edits that turn the first i characters of a into the first j of b;
  // the first row and column are pure insertions or deletions.
  std::vector<std::vector<std::uint64_t>> d(a.size() + 1, std::vector<std::uint64_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::uint64_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapping two neighbours costs one edit, as in "teh" to "the". The cost builds on d[i -
      // 2][j - 2], so a swapped pair cannot be edited again: "ca" to "abc" costs 3. The bounds
      // check keeps the unsigned indexes from wrapping.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

TEST(SymSpellIndex, DistancesAgreeWithBruteForce) {
  // The seed differs on each run; the trace prints it on failure so that the run can be repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string letters = "abcde";
  auto random_word = [&](int min_len, int max_len) {
    std::string w(std::uniform_int_distribution<int>(min_len, max_len)(rng), 'a');
    for (char& c : w) c = letters[rng() % letters.size()];
    return w;
  };
  std::set<std::string> vocab_set;
  while (vocab_set.size() < 300) vocab_set.insert(random_word(3, 9));
  std::vector<std::pair<std::string, std::uint64_t>> vocab;
  for (const auto& t : vocab_set) vocab.emplace_back(t, rng() % 50);
  const SymSpellIndex idx = make_index(vocab);
  // Widens byte by byte, which is correct only because the words use ASCII letters.
  auto u32 = [](const std::string& s) { return std::u32string(s.begin(), s.end()); };
  for (int round = 0; round < 300; ++round) {
    // At least three characters, which keeps clear of the one-character words whose lookup skips
    // terms listed under the empty string.
    const std::string word = random_word(3, 10);
    const Suggestions got = idx.lookup(word, 2);
    // Reported distances are checked for every word, including those longer than seven characters,
    // where finding a match is not asserted.
    for (const TypoSuggestion& s : got) {
      EXPECT_EQ(s.distance, brute_osa(u32(word), u32(s.term))) << word << " -> " << s.term;
    }
    // Every term within distance 1 whose first 7 characters stay within the
    // walk is found; check the simple guarantee: a word of at most 7
    // characters with a term at distance <= 2 gets an answer at the true minimum.
    if (word.size() <= 7) {
      // 3 stands for "nothing within reach", one above the largest distance asked for.
      std::uint64_t best = 3;
      for (const auto& [t, f] : vocab) best = std::min(best, brute_osa(u32(word), u32(t)));
      if (best <= 2) {
        ASSERT_FALSE(got.empty()) << word;
        EXPECT_EQ(got.front().distance, best) << word;
      } else {
        EXPECT_TRUE(got.empty()) << word;
      }
    }
  }
}

}  // namespace
}  // namespace halvex::text
