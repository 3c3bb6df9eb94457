// Parse time of filter texts: a 4096-byte filter of mixed conditions, and a short one.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "filter/filter.hpp"

namespace {

using namespace halvex::filter;

// Times the filter parser on generated text, and a phrase matcher on a handful of short values.
// make_filter cycles through sample conditions until the text is near the requested size, and
// BenchFields resolves the names in it against a fixed table. BM_ParseFilter parses the text once
// before timing, so a sample that stops parsing is reported instead of measured.
class BenchFields : public FieldLookup {
 public:
  std::optional<FilterField> find_field(std::string_view name) const override {
    using c = halvex::schema::FieldType;
    static const std::vector<std::pair<std::string_view, halvex::schema::FieldType::Code>> kFields =
        {{"title", c::String},
         {"tags", c::StringArray},
         {"price", c::Float64},
         {"count", c::Int64},
         {"brand", c::String},
         {"in_stock", c::Bool},
         {"loc", c::GeoPoint},
         {"variants.color", c::StringArray},
         {"variants.size", c::Int32Array}};
    // The position in the table becomes the field id, so price is 2; reordering the entries
    // changes the ids.
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].first == name)
        return FilterField{static_cast<std::uint16_t>(i), kFields[i].second};
    }
    return std::nullopt;
  }
};

// Conditions of every form, joined into groups until the text reaches `bytes`.
std::string make_filter(std::size_t bytes) {
  static const char* kConditions[] = {
      "price:>10.5",
      "count:[10..200]",
      "brand:=acme",
      "tags:[red, dark blue, green]",
      "title:\"new york city\"",
      "in_stock:=true",
      "loc:(48.85, 2.35, 3 mi)",
      "loc:(10, 20, 0, 5)",
      "tags:!=[old, used]",
      "tags:=ALL[sale, new]",
      "variants:(color:=red && size:=42)",
      "$products(brand:=acme)",
      "count:<=2.5",
  };
  std::string out;
  std::size_t i = 0;
  // The counter i runs on across groups. With 13 conditions taken three at a time, the groups
  // start at a different condition until 13 of them have been made.
  while (out.size() < bytes) {
    std::string group = "(";
    for (int k = 0; k < 3; ++k) {
      // Gives (a || b && c), so each group makes the parser handle both operators without inner
      // parentheses.
      if (k > 0) group += k == 1 ? " || " : " && ";
      group += kConditions[i++ % std::size(kConditions)];
    }
    group += ")";
    if (!out.empty()) {
      // The 4 is the length of the " && " joiner. The first group skips this test, so a very small
      // size can be exceeded.
      if (out.size() + group.size() + 4 > bytes) break;
      out += " && ";
    }
    out += group;
  }
  // Pad with a quoted value to the exact size.
  if (out.size() + 15 < bytes) {
    out += " && brand:=\"";
    // The 12-byte prefix is already in the text, and the 1 reserves the closing quote. For 64
    // bytes, the 47-byte first group grows to 59, then four x's and the quote make 64.
    out += std::string(bytes - out.size() - 1, 'x');
    out += "\"";
  }
  return out;
}

void BM_ParseFilter(benchmark::State& state) {
  const BenchFields fields;
  const std::string text = make_filter(static_cast<std::size_t>(state.range(0)));
  if (!parse_filter(text, fields)) {
    state.SkipWithError("filter does not parse");
    return;
  }
  for (auto _ : state) {
    auto parsed = parse_filter(text, fields);
    benchmark::DoNotOptimize(parsed);
  }
  // Uses the real length, since a gap too small for the padding leaves the text a few bytes short
  // of the argument.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseFilter)->Arg(64)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_PhraseMatch(benchmark::State& state) {
  const PhraseMatcher matcher("dark blue");
  // The fifth value is split after its escaped bytes because a hex escape swallows all hex digits
  // that follow, and the c of "cole" is one.
  const std::vector<std::string> values = {"A Dark Blue Car",
                                           "light blue",
                                           "Dark",
                                           "navy",
                                           "\xC3\x89"
                                           "cole dark blue",
                                           "DARK BLUE SKY"};
  for (auto _ : state) {
    for (const std::string& v : values) benchmark::DoNotOptimize(matcher.matches(v));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_PhraseMatch);

}  // namespace

BENCHMARK_MAIN();
