// Deterministic product-catalogue documents for builder benchmarks: titles of about 8 words
// and descriptions of about 30 drawn from a Zipf-distributed vocabulary, brand and category
// facets, a string[] of tags, a float price and an int32 rating.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "schema/field_def.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::bench {

// Builds a vocabulary, its cumulative distribution and pools of brands, categories and tags up
// front, then draws documents from them. One random engine feeds the pools and the documents in
// turn, so adding, removing or reordering a draw changes everything generated after it. A fresh
// generator with the same arguments repeats the same documents, and a longer run begins with the
// documents of a shorter one.
class CatalogueGenerator {
 public:
  // The vocabulary must hold at least one word, since word() is already called here to fill the
  // pools.
  explicit CatalogueGenerator(std::uint64_t seed = 42, std::size_t vocabulary = 30000)
      : rng_(seed) {
    static const char* const kOnsets[] = {"b", "c", "d", "f", "g", "h", "k",  "l",  "m",  "n",
                                          "p", "r", "s", "t", "v", "w", "br", "st", "tr", "ch"};
    static const char* const kNuclei[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou"};
    static const char* const kCodas[] = {"", "n", "r", "s", "t", "ng", "ck", "ll"};
    for (std::size_t i = 0; words_.size() < vocabulary; ++i) {
      std::string w;
      std::size_t x = i;
      const std::size_t syllables = 1 + (i % 3);
      // Each syllable consumes x as mixed-radix digits, 20 onsets then 8 nuclei; once x is 0 the
      // rest are "ba". So i = 0 gives "ba0" and i = 1 gives "caba".
      for (std::size_t s = 0; s < syllables; ++s) {
        w += kOnsets[x % 20];
        x /= 20;
        w += kNuclei[x % 8];
        x /= 8;
      }
      w += kCodas[(i / 7) % 8];
      w += std::to_string(i / 2560 % 10 == 0 ? 0 : i / 2560);  // keeps words distinct
      // Four words in five lose the last digit of their number, which leaves most of them purely
      // alphabetic.
      if (i % 5 != 0) w.pop_back();
      words_.push_back(std::move(w));
    }
    double sum = 0;
    cdf_.reserve(vocabulary);
    for (std::size_t r = 1; r <= vocabulary; ++r) {
      // The weight of rank r is 1/r^1.05, so rank 2 is drawn about 0.48 times as often as rank 1.
      sum += 1.0 / std::pow(static_cast<double>(r), 1.05);
      cdf_.push_back(sum);
    }
    // Dividing by the total makes the last entry 1, matching the range of the draw in word(). This
    // must happen before the pools below call it.
    for (double& c : cdf_) c /= sum;
    for (int i = 0; i < 500; ++i) brands_.push_back("Brand " + word() + " " + std::to_string(i));
    for (int i = 0; i < 200; ++i) categories_.push_back("Cat/" + word() + "/" + std::to_string(i));
    for (int i = 0; i < 1000; ++i) tags_.push_back(word() + "-" + std::to_string(i % 50));
  }

  static schema::Schema schema() {
    auto f = [](const char* name, schema::FieldType type, bool facet, bool sort) {
      schema::FieldDef d;
      d.name = name;
      d.type = type;
      d.facet = facet;
      d.sort = sort;
      return d;
    };
    schema::Schema s;
    s.name = "products";
    // The order here fixes the field ids 0 to 6 that document() pairs with its values; change both
    // together.
    s.fields = {f("title", schema::FieldType::Text, false, false),
                f("description", schema::FieldType::Text, false, false),
                f("brand", schema::FieldType::String, true, false),
                f("category", schema::FieldType::String, true, false),
                f("tags", schema::FieldType::StringArray, true, false),
                f("price", schema::FieldType::Float64, false, true),
                f("rating", schema::FieldType::Int32, false, true)};
    s.prepare();
    return s;
  }

  std::vector<schema::TypedDocument> documents(std::size_t n) {
    std::vector<schema::TypedDocument> out;
    out.reserve(n);
    // Ids restart at p0 on each call while the random engine runs on, so a second call repeats ids
    // with different contents.
    for (std::size_t i = 0; i < n; ++i) out.push_back(document(i));
    return out;
  }

 private:
  const std::string& word() {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    // Finds the first rank whose cumulative share reaches u, so early words come up most often;
    // the clamp below keeps the index within the vocabulary.
    const auto it = std::lower_bound(cdf_.begin(), cdf_.end(), u);
    return words_[std::min<std::size_t>(it - cdf_.begin(), words_.size() - 1)];
  }

  std::string sentence(int mean) {
    // The length is mean - 3 to mean + 3: 5 to 11 words for a mean of 8. The lower bound of 1
    // matters for means of 3 or less.
    const int n = std::max(1, mean - 3 + static_cast<int>(rng_() % 7));
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += (rng_() % 9 == 0) ? ", " : " ";
      std::string w = word();
      // The arithmetic relies on every onset starting with a lowercase ASCII letter.
      if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      s += w;
    }
    return s;
  }

  schema::TypedDocument document(std::size_t i) {
    schema::TypedDocument d;
    d.id = "p" + std::to_string(i);
    d.field_ids = {0, 1, 2, 3, 4, 5, 6};
    d.values.emplace_back(sentence(8));
    d.values.emplace_back(sentence(30));
    d.values.emplace_back(brands_[rng_() % brands_.size()]);
    d.values.emplace_back(categories_[rng_() % categories_.size()]);
    schema::OptStringList tags;
    // Gives 0 to 5 tags, drawn independently, so a document may have none or repeat one.
    for (int t = static_cast<int>(rng_() % 6); t > 0; --t) {
      tags.emplace_back(tags_[rng_() % tags_.size()]);
    }
    d.values.emplace_back(std::move(tags));
    // Whole cents from 0.00 to 999.99.
    d.values.emplace_back(static_cast<double>(rng_() % 100000) / 100.0);
    d.values.emplace_back(static_cast<std::int32_t>(1 + rng_() % 5));
    return d;
  }

  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::vector<double> cdf_;
  std::vector<std::string> brands_;
  std::vector<std::string> categories_;
  std::vector<std::string> tags_;
};

}  // namespace halvex::bench
