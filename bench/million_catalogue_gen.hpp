// The import benchmark's product catalogue (millionCatalogue in bench/bench_server.mjs) as
// typed documents: the same random sequence, words, schema and document order.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "schema/schema_def.hpp"
#include "schema/schema_reader.hpp"
#include "schema/typed_document.hpp"

namespace halvex::bench {

// Builds a repeatable stream of products from one random state that starts at a fixed value.
// Construction fills the vocabulary first, because the brand and category names are made of words
// drawn from it. documents() then carries on from the same state and counter, so two calls for 10
// give the same products as one call for 20. Any added, removed or reordered draw changes
// everything generated after it.
class MillionCatalogue {
 public:
  MillionCatalogue() {
    static const char* const kOnsets[] = {"b", "c", "d", "f", "g", "h", "k",  "l",  "m",  "n",
                                          "p", "r", "s", "t", "v", "w", "br", "st", "tr", "ch"};
    static const char* const kNuclei[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou"};
    // Turns i into 1 to 3 syllables by using it as a base-160 number, 20 onsets times 8 nuclei.
    // For i = 161 there are three syllables: 161 gives "ca", the remaining 1 gives "ca" and 0
    // gives "ba", so "cacaba". Some words repeat, as 162 and 642 both give "da".
    for (std::size_t i = 0; vocab_.size() < 30000; ++i) {
      std::string w;
      std::size_t x = i;
      for (std::size_t s = 0; s < 1 + (i % 3); ++s) {
        w += kOnsets[x % 20];
        w += kNuclei[(x / 20) % 8];
        x /= 160;
      }
      if (i >= 2560) w += std::to_string(i / 2560);
      vocab_.push_back(std::move(w));
    }
    // The trailing index keeps names distinct even when word() returns the same word twice.
    for (int i = 0; i < 500; ++i) brands_.push_back("Brand " + word() + " " + std::to_string(i));
    for (int i = 0; i < 200; ++i) categories_.push_back("Cat/" + word() + "/" + std::to_string(i));
  }

  // The collection's schema, read as the server reads the benchmark's request.
  static schema::Schema schema() {
    auto s =
        schema::read_schema_text(R"({"name":"products","fields":[{"name":"title","type":"string"},)"
                                 R"({"name":"description","type":"string"},)"
                                 R"({"name":"brand","type":"string","facet":true},)"
                                 R"({"name":"category","type":"string","facet":true},)"
                                 R"({"name":"tags","type":"string[]","facet":true},)"
                                 R"({"name":"price","type":"float","sort":true},)"
                                 R"({"name":"rating","type":"int32","sort":true}]})");
    if (!s) throw std::runtime_error("catalogue schema");
    schema::Schema out = std::move(*s);
    out.prepare();
    return out;
  }

  // The next `n` documents of the sequence (the first call gives p0.., the next continues).
  std::vector<schema::TypedDocument> documents(std::size_t n) {
    std::vector<schema::TypedDocument> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(document());
    return out;
  }

 private:
  // xorshift64 (13, 7, 17), reduced to 24 bits as the script does.
  double next() {
    // A state of zero would stay zero forever; the nonzero start rules that out, since these steps
    // never turn a nonzero state into zero.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<double>(state_ & 0xffffff) / 0x1000000;
  }

  // The product of two draws favours low indices, so early words are common and late ones rare:
  // draws of 0.5 and 0.5 give index 7500 of 30000, not 15000.
  const std::string& word() {
    const double a = next();
    const double b = next();
    return vocab_[static_cast<std::size_t>(std::floor(a * b * static_cast<double>(vocab_.size())))];
  }

  std::string words(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) s += ' ';
      s += word();
    }
    return s;
  }

  // Gives 0 to n - 1, because next() stays below 1.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(std::floor(next() * n)); }

  schema::TypedDocument document() {
    schema::TypedDocument d;
    d.id = "p" + std::to_string(count_++);
    // The ids follow the field order in schema(), and the values below must be appended in that
    // same order.
    d.field_ids = {0, 1, 2, 3, 4, 5, 6};
    // The length, 6 to 10 words, is drawn before the words themselves.
    const std::size_t title = 6 + pick(5);
    d.values.emplace_back(words(title));
    const std::size_t description = 25 + pick(10);
    d.values.emplace_back(words(description));
    d.values.emplace_back(brands_[pick(brands_.size())]);
    const double a = next();
    const double b = next();
    d.values.emplace_back(categories_[static_cast<std::size_t>(
        std::floor(a * b * static_cast<double>(categories_.size())))]);
    schema::OptStringList tags;
    for (int t = 0; t < 3; ++t) tags.emplace_back(word());
    d.values.emplace_back(std::move(tags));
    // Rounds to whole cents: a draw of 0.123456 becomes 12346, then 123.46.
    d.values.emplace_back(std::floor(next() * 100000 + 0.5) / 100);
    d.values.emplace_back(static_cast<std::int32_t>(pick(6)));
    return d;
  }

  std::uint64_t state_ = 0x2545f491;
  std::uint64_t count_ = 0;
  std::vector<std::string> vocab_;
  std::vector<std::string> brands_;
  std::vector<std::string> categories_;
};

}  // namespace halvex::bench
