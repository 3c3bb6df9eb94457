// Differential test: bitmap evaluation, the deferred per-document check and document
// matching agree on random corpora and random filters (over the constructs where document
// matching follows the segment; its documented differences are left out of the grammar).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "filter/deferred_filter.hpp"
#include "filter/document_match.hpp"
#include "filter/segment_eval.hpp"
#include "unit/filter/eval_fixtures.hpp"
#include "unit/filter/segment_fixture.hpp"

namespace halvex::filter {
namespace {

namespace fid = testing::fid;
using testing::make_doc;

// Every choice draws from one generator, so adding, removing or reordering a draw changes all
// documents and filters that follow for the same seed.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // Both ends are included, and lo must not exceed hi.
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return uniform(1, 100) <= percent; }
  // The list must not be empty, since the upper index would become -1. The result refers into
  // items, so for a temporary list it has to be used or copied within the same expression.
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(uniform(0, static_cast<int>(items.size()) - 1))];
  }

  schema::TypedDocument doc(std::size_t i) {
    static const std::vector<std::string> words{"new", "York", "city", "red", "blue", "big"};
    static const std::vector<std::string> tags{"red", "blue", "green", "dark blue"};
    static const std::vector<std::string> colors{"red", "blue", "green"};
    schema::TypedDocument d = make_doc("d" + std::to_string(i), {});
    // Appends without sorting, unlike make_doc, so calls must run in ascending field id and a new
    // field belongs at the place its id gives it.
    auto add = [&](std::uint16_t f, schema::FieldValue v) {
      d.field_ids.push_back(f);
      d.values.push_back(std::move(v));
    };
    // Each field is left out in a share of the documents, so filters also meet missing values.
    if (chance(80)) {
      std::string t;
      for (int k = uniform(1, 3); k > 0; --k) t += (t.empty() ? "" : " ") + pick(words);
      add(fid::title, t);
    }
    if (chance(80)) {
      schema::OptStringList l;
      // The count may be 0, which stores an empty list as opposed to leaving the field out.
      for (int k = uniform(0, 3); k > 0; --k) {
        l.push_back(chance(10) ? std::nullopt : std::optional<std::string>(pick(tags)));
      }
      add(fid::tags, l);
    }
    if (chance(85)) add(fid::n, std::int32_t{uniform(-5, 20)});
    // Prices are quarters from -5.0 to 20.0. Quarters are exact in binary, and filters use the
    // same grid, so equality can hit without depending on rounding.
    if (chance(85)) add(fid::price, uniform(-20, 80) / 4.0);
    if (chance(70)) add(fid::flag, chance(50));
    if (chance(80)) {
      // Around (0, 0) and across the antimeridian.
      const double lng = chance(25) ? 179.9 + uniform(0, 200) / 1000.0 : uniform(-100, 100) / 100.0;
      // Longitudes drawn near the antimeridian run from 179.9 to 180.1 and wrap above 180: 180.05
      // is stored as -179.95.
      add(fid::loc, schema::LatLng{uniform(-100, 100) / 100.0, lng > 180 ? lng - 360 : lng});
    }
    if (chance(70)) {
      schema::OptInt32List l;
      for (int k = uniform(0, 3); k > 0; --k) {
        l.push_back(chance(10) ? std::nullopt : std::optional<std::int32_t>(uniform(0, 5)));
      }
      add(fid::ints, l);
    }
    if (chance(70)) {
      schema::OptStringList c;
      schema::OptInt32List s;
      for (int k = uniform(0, 3); k > 0; --k) {
        c.push_back(pick(colors));
        s.push_back(uniform(1, 3));
      }
      // The extra size has no color beside it, so a nested filter must not match at that index.
      // With no pairs drawn, color is empty and size holds just the 2.
      if (chance(20)) s.push_back(2);  // parallel arrays of different lengths
      add(fid::color, c);
      add(fid::size, s);
    }
    // Fields were added in ascending id order.
    return d;
  }

  // The operands are drawn before the switch whether or not the chosen form uses them.
  std::string leaf() {
    static const std::vector<std::string> phrases{"york",     "new york", "york city",
                                                  "big blue", "red",      "\"dark blue\""};
    // The bounds go one step past the stored -5 to 20, so comparisons that match nothing or every
    // stored value also occur.
    const std::string n = std::to_string(uniform(-6, 21));
    const std::string n2 = std::to_string(uniform(-6, 21));
    const std::string price = std::to_string(uniform(-21, 81) / 4.0);
    // The value none is in no document, which gives equality without a hit and negation that keeps
    // everything.
    const std::string tag = pick<std::string>({"red", "blue", "green", "\"dark blue\"", "none"});
    const std::string i = std::to_string(uniform(0, 6));
    const std::string lat = std::to_string(uniform(-120, 120) / 100.0);
    const std::string lng = std::to_string(uniform(-120, 120) / 100.0);
    // Labels cover 0 to 33 except 25, which reaches the default and yields a join, about one leaf
    // in 34.
    switch (uniform(0, 33)) {
      case 26:
        return "title:=[" + pick<std::string>({"red", "York", "\"new york\""}) + ", " +
               pick<std::string>({"blue", "\"big red\"", "city"}) + "]";
      case 27:
        return "title:!=" + pick<std::string>({"red", "York", "\"new york\""});
      case 28:
        return "title:[" + pick(phrases) + ", " + pick(phrases) + "]";
      case 29:
        return "tags:[" + pick(phrases) + ", " + pick(phrases) + ", " + tag + "]";
      case 30:
        return "ints:>" + i;
      case 31:
        return "ints:[" + i + ".." + std::to_string(uniform(0, 6)) + "]";
      case 32:
        return "ints:=[" + i + ", " + std::to_string(uniform(0, 6)) + "]";
      case 33:
        return "ints:!=[" + i + ", 2]";
      case 0:
        return "n:=" + n;
      case 1:
        return "n:!=" + n;
      case 2:
        return "n:>" + n;
      case 3:
        // Puts a fractional bound on an integer field. For n 7 the text is 7.5 and admits 7; for n
        // -3 it is -3.5, so the largest match is -4.
        return "n:<=" + n + ".5";
      case 4:
        // The ends are independent, so reversed ranges such as [5..2] occur and must be empty in
        // all three evaluations.
        return "n:[" + n + ".." + n2 + "]";
      case 5:
        return "n:=[" + n + ", " + n2 + "]";
      case 6:
        return "n:!=[" + n + ", " + n2 + "]";
      case 7:
        return "price:>=" + price;
      case 8:
        return "price:<" + price;
      case 9:
        return "price:=" + price;
      case 10:
        return "price:[" + price + ".." + std::to_string(uniform(-5, 25)) + "]";
      case 11:
        return "tags:=" + tag;
      case 12:
        return "tags:!=" + tag;
      case 13:
        return "tags:=ALL[" + tag + ", red]";
      case 14:
        return "tags:[" + pick(phrases) + "]";
      case 15:
        return "title:" + pick(phrases);
      case 16:
        return "title:=" + pick<std::string>({"new york", "York", "red blue", "\"big\""});
      case 17:
        return "flag:=" + std::string(chance(50) ? "true" : "false");
      case 18:
        return "flag:!=true";
      case 19:
        return "ints:=" + i;
      case 20:
        return "ints:=ALL[" + i + ", 2]";
      case 21:
        return "loc:(" + lat + ", " + lng + ", " + std::to_string(uniform(1, 120)) + " km)";
      case 22:
        // The longitude is -179.95, 0 or 179.95. With radii up to 30 km, about 0.27 degrees, the
        // outer two circles can reach points on both sides of the antimeridian.
        return "loc:(" + lat + ", " + std::to_string(uniform(-1, 1) * 179.95) + ", " +
               std::to_string(uniform(1, 30)) + " km)";
      case 23:
        // The second corner is drawn independently of the first, so the corners arrive in any
        // arrangement.
        return "loc:(" + lat + ", " + lng + ", " + std::to_string(uniform(-120, 120) / 100.0) +
               ", " + std::to_string(uniform(-120, 120) / 100.0) + ")";
      case 24:
        return "variants:(color:=" + pick<std::string>({"red", "blue", "green"}) +
               " && size:=" + std::to_string(uniform(1, 3)) + ")";
      default:
        return "$c(a:=1)";
    }
  }

  // Depth bounds the recursion: expr(3) can nest three groups of up to four parts, at most 64
  // leaves, and a 35 percent chance at each level ends a branch early.
  std::string expr(int depth) {
    if (depth == 0 || chance(35)) return leaf();
    const int k = uniform(2, 4);
    // One operator serves the whole group, and the parentheses fix the grouping, so the meaning of
    // a text does not rest on operator precedence.
    const char* op = chance(50) ? " && " : " || ";
    std::string out = "(";
    for (int j = 0; j < k; ++j) out += (j ? op : "") + expr(depth - 1);
    return out + ")";
  }

 private:
  std::mt19937 rng_;
};

// Odd seeds drop the exact-value index of `title`, as a segment holds none for a searchable
// string that is no facet: its leaves are then read from the stored column.
TEST(EvalProperty, BitmapDeferredAndDocumentMatchingAgree) {
  for (std::uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Gen gen(seed);
    std::vector<schema::TypedDocument> docs;
    for (std::size_t i = 0; i < 400; ++i) {
      docs.push_back(gen.doc(i));
      // The number must equal the position, because by_doc is filled from doc_number and compared
      // with bitmaps from the segment.
      docs.back().doc_number = static_cast<std::uint32_t>(i);
    }
    auto seg = testing::build_test_segment(docs);
    if (seed % 2 == 1) seg.string_filters.erase(fid::title);
    const auto view = SegmentFilterView::of(seg);
    // Guards against a hollow pass, as evaluators that return nothing, or everything, would agree
    // without proving much.
    int informative = 0;  // results neither empty nor everything
    for (int t = 0; t < 150; ++t) {
      const std::string text = gen.expr(3);
      SCOPED_TRACE("filter " + text);
      const FilterNode node = testing::parse(text);
      const Roaring bitmap = evaluate_filter_on_segment(node, view);
      const DeferredFilter deferred(node, view);
      Roaring by_doc;
      for (const auto& d : docs) {
        if (document_matches_filter(node, d)) by_doc.add(d.doc_number);
      }
      informative += !bitmap.isEmpty() && bitmap.cardinality() < docs.size();
      // A mismatch here is recorded and the run goes on to the comparison with document matching.
      EXPECT_EQ(deferred.filter(seg.all_docs), bitmap);
      // Stops the test at the first disagreement, with the seed and filter text supplied by the
      // traces, since later filters would mostly repeat it.
      ASSERT_EQ(by_doc, bitmap) << "bitmap " << bitmap.toString() << " documents "
                                << by_doc.toString();
    }
    // More than half of the 150 filters for each seed must select some but not all documents; a
    // change to the generator can break this without any evaluator being wrong.
    EXPECT_GT(informative, 75);
  }
}

}  // namespace
}  // namespace halvex::filter
