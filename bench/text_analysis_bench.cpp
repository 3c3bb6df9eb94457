// Tokenize + normalise + stem throughput on English ASCII text, one thread.
//
// Corpora (~4 MB each): a Zipf-distributed (s = 1) stream over the words of
// /usr/share/dict/american-english of at most 8 letters, shuffled with a fixed
// seed, with commas and full stops; the GPL-3 text repeated; and the Zipf
// stream with accented letters (not ASCII, for comparison).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "text/term_normalizer.hpp"
#include "text/tokenizer.hpp"

namespace {

using halvex::text::AnalyzedTerm;
using halvex::text::TermStream;
using halvex::text::TextToken;

// Measures how fast text is turned into index terms. Three corpora of at least this many bytes are
// built on first use and kept as statics; the licence text falls back on the Zipf corpus and the
// accented one is derived from it. Each is cut into values of about 1 KB, which are tokenized one
// by one and then, except in the tokenizer-only run, normalised term by term. The values are views
// into the corpora, which therefore have to stay alive and unchanged.
constexpr std::size_t kTarget = 4 << 20;

std::vector<std::string> dictionary_words() {
  std::ifstream in("/usr/share/dict/american-english");
  std::vector<std::string> words;
  std::string w;
  while (std::getline(in, w)) {
    if (w.empty() || w.size() > 8) continue;
    // Drops entries with an apostrophe, such as "cat's". The cast is needed because isalpha is
    // undefined for negative char values.
    if (!std::all_of(w.begin(), w.end(), [](char c) { return std::isalpha((unsigned char)c); })) {
      continue;
    }
    words.push_back(w);
  }
  // Without the dictionary, numbered words stand in, so the benchmark still runs but its figures
  // are not comparable with those from the real list.
  if (words.empty()) {
    for (int i = 0; i < 20000; ++i) words.push_back("word" + std::to_string(i));
  }
  return words;
}

const std::string& zipf_corpus() {
  static const std::string text = [] {
    std::vector<std::string> words = dictionary_words();
    std::mt19937_64 rng(42);
    // Shuffled so that the frequent ranks are not simply the first words of the alphabet; the
    // fixed seed keeps the order the same for a given list.
    std::shuffle(words.begin(), words.end(), rng);
    std::vector<double> cdf(words.size());
    double sum = 0;
    // Running sums of 1/rank, left unnormalised: 1, 1.5, 1.83 and so on. The draw below therefore
    // ranges up to sum and not up to 1.
    for (std::size_t i = 0; i < words.size(); ++i) cdf[i] = (sum += 1.0 / double(i + 1));
    std::uniform_real_distribution<double> u(0, sum);
    std::string t;
    t.reserve(kTarget + 64);
    std::size_t in_sentence = 0;
    while (t.size() < kTarget) {
      // Finds the first running sum not below the draw, so 1.2 gives index 1, the second most
      // frequent word. The min on the next line guards the upper end.
      std::size_t rank = std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin();
      std::string w = words[std::min(rank, words.size() - 1)];
      if (in_sentence == 0) w[0] = static_cast<char>(std::toupper((unsigned char)w[0]));
      t += w;
      ++in_sentence;
      // A sentence has at least 13 words; from then on each word ends it with a chance of one in
      // four.
      if (in_sentence > 12 && rng() % 4 == 0) {
        t += ". ";
        in_sentence = 0;
      } else {
        t += (rng() % 10 == 0) ? ", " : " ";
      }
    }
    return t;
  }();
  return text;
}

const std::string& gpl_corpus() {
  static const std::string text = [] {
    std::ifstream in("/usr/share/common-licenses/GPL-3");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string one = ss.str();
    // Covers a missing licence file with 64 KB of Zipf text. An empty string here would make the
    // loop below run forever.
    if (one.empty()) one = zipf_corpus().substr(0, 1 << 16);
    std::string t;
    while (t.size() < kTarget) t += one;
    return t;
  }();
  return text;
}

// The Zipf corpus with an accent on the first e of every third word: the
// Unicode tokenizer pass and ICU lower-casing and transliteration per token.
const std::string& accented_corpus() {
  static const std::string text = [] {
    const std::string& plain = zipf_corpus();
    std::string t;
    t.reserve(plain.size() + plain.size() / 8);
    std::size_t word = 0;
    bool pending = false;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      const char c = plain[i];
      if (c == ' ') {
        ++word;
        // Set again at each space, so a third word without a lower-case e passes its turn and the
        // accent does not slip into the next word.
        pending = word % 3 == 0;
      }
      if (pending && c == 'e') {
        // The UTF-8 bytes of é, two in place of one, which is why the reserve above leaves spare
        // room.
        t += "\xC3\xA9";
        pending = false;
      } else {
        t += c;
      }
    }
    return t;
  }();
  return text;
}

// Values of about 1 KB, as a builder meets them field by field.
std::vector<std::string_view> split_values(const std::string& text) {
  std::vector<std::string_view> values;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The cut moves on to the next space so that no word is split; the following value then starts
    // with that space.
    std::size_t end = std::min(text.size(), pos + 1024);
    while (end < text.size() && text[end] != ' ') ++end;
    values.emplace_back(text.data() + pos, end - pos);
    pos = end;
  }
  return values;
}

void analyze(benchmark::State& state, const std::string& text, bool stem) {
  const auto values = split_values(text);
  // Tokens and term live outside the loops so their storage can be reused, as the run is meant to
  // time analysis more than allocation.
  std::vector<TextToken> tokens;
  AnalyzedTerm term;
  std::size_t terms = 0;
  for (auto _ : state) {
    for (std::string_view v : values) {
      halvex::text::tokenize_into(v, {}, {}, tokens);
      // The stream reads the tokens just produced, so it has to be drained before the next value
      // overwrites them.
      TermStream stream(tokens, stem, std::nullopt, halvex::schema::Language::English);
      while (stream.normalize_next_term(term)) {
        benchmark::DoNotOptimize(term.term.data());
        ++terms;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // terms adds up over all iterations, and kIsRate divides it by the elapsed time.
  state.counters["terms/s"] =
      benchmark::Counter(static_cast<double>(terms), benchmark::Counter::kIsRate);
}

void BM_AnalyzeZipfStem(benchmark::State& s) { analyze(s, zipf_corpus(), true); }
void BM_AnalyzeZipfNoStem(benchmark::State& s) { analyze(s, zipf_corpus(), false); }
void BM_AnalyzeGplStem(benchmark::State& s) { analyze(s, gpl_corpus(), true); }
void BM_AnalyzeAccentedStem(benchmark::State& s) { analyze(s, accented_corpus(), true); }

// Uses the same corpus and the same cuts as BM_AnalyzeZipfNoStem, so the gap between the two is
// the cost of normalising without stemming.
void BM_TokenizeOnly(benchmark::State& state) {
  const std::string& text = zipf_corpus();
  const auto values = split_values(text);
  std::vector<TextToken> tokens;
  for (auto _ : state) {
    for (std::string_view v : values) {
      halvex::text::tokenize_into(v, {}, {}, tokens);
      benchmark::DoNotOptimize(tokens.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_AnalyzeZipfStem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeZipfNoStem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeGplStem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeAccentedStem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
