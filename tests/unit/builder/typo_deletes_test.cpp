// The delete dictionary of the typo vocabulary against a direct enumeration of deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "text/symspell_index.hpp"
#include "text/utf8.hpp"

namespace halvex::text {
namespace {

std::string utf8_of(const std::u32string& s) {
  std::string out;
  for (const char32_t c : s) append_utf8(c, out);
  return out;
}

std::u32string chars_of(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar d = decode_utf8(s.substr(i));
    out.push_back(d.cp);
    i += d.len;
  }
  return out;
}

// Per term: the empty string when it has at most 2 characters, its 7-character prefix, and
// every distinct string made by deleting one or two characters of the prefix.
std::vector<std::uint64_t> expected_keys(const std::vector<std::string>& terms) {
  std::vector<std::uint64_t> keys;
  for (std::uint32_t id = 0; id < terms.size(); ++id) {
    const std::u32string all = chars_of(terms[id]);
    const std::u32string prefix = all.substr(0, kSymSpellPrefixChars);
    auto key = [&](const std::u32string& s) {
      return (std::uint64_t{fnv1a32(utf8_of(s))} << 32) | id;
    };
    if (all.size() <= 2) keys.push_back(key(U""));
    keys.push_back(key(prefix));
    std::set<std::u32string> deletes;
    for (std::size_t i = 0; prefix.size() >= 2 && i < prefix.size(); ++i) {
      std::u32string one = prefix;
      one.erase(i, 1);
      deletes.insert(one);
      for (std::size_t j = 0; one.size() >= 2 && j < one.size(); ++j) {
        std::u32string two = one;
        two.erase(j, 1);
        deletes.insert(two);
      }
    }
    for (const auto& d : deletes) keys.push_back(key(d));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(TypoDeletes, MatchDirectEnumeration) {
  // Repeated letters make equal deletes; "é" and "ß" take the path for other characters.
  const std::vector<std::string> alphabets = {"ab", "abc", "aab", "xyzw", "aé", "eßo"};
  std::mt19937 rng(5);
  for (const std::string& alphabet_utf8 : alphabets) {
    const std::u32string alphabet = chars_of(alphabet_utf8);
    std::set<std::string> distinct;
    while (distinct.size() < 300) {
      std::u32string t;
      for (std::size_t n = 1 + rng() % 10; n > 0; --n)
        t.push_back(alphabet[rng() % alphabet.size()]);
      distinct.insert(utf8_of(t));
    }
    std::vector<std::string> terms(distinct.begin(), distinct.end());
    std::shuffle(terms.begin(), terms.end(), rng);
    SCOPED_TRACE(alphabet_utf8);

    std::vector<DeletePair> pairs;
    generate_term_deletes(terms, 0, pairs);
    std::vector<std::uint64_t> got;
    for (const DeletePair& p : pairs) got.push_back((std::uint64_t{p.hash} << 32) | p.term_id);
    std::sort(got.begin(), got.end());
    const std::vector<std::uint64_t> want = expected_keys(terms);
    ASSERT_EQ(got, want);

    // Assembled from chunks (a sort large enough for the radix path): hash groups in order,
    // ids ascending within a group.
    std::vector<std::vector<DeletePair>> chunks(2);
    const std::size_t half = terms.size() / 2;
    generate_term_deletes(std::span<const std::string>(terms).first(half), 0, chunks[0]);
    generate_term_deletes(std::span<const std::string>(terms).subspan(half),
                          static_cast<std::uint32_t>(half), chunks[1]);
    const SymSpellIndex idx =
        SymSpellIndex::from_vocabulary(terms, std::vector<std::uint64_t>(terms.size(), 1), chunks);
    ASSERT_TRUE(idx.check_invariants());
    std::vector<std::uint64_t> flat;
    for (std::size_t h = 0; h < idx.delete_hashes.size(); ++h) {
      for (std::uint32_t k = idx.delete_offsets[h]; k < idx.delete_offsets[h + 1]; ++k) {
        flat.push_back((std::uint64_t{idx.delete_hashes[h]} << 32) | idx.delete_term_ids[k]);
      }
    }
    EXPECT_EQ(flat, want);
    for (std::size_t i = 1; i < idx.sorted_term_ids.size(); ++i) {
      EXPECT_LT(idx.terms[idx.sorted_term_ids[i - 1]], idx.terms[idx.sorted_term_ids[i]]);
    }
  }
}

}  // namespace
}  // namespace halvex::text
