// Random segments of every column kind.
#include "segment_fixture.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>

#include "builder/build_segment.hpp"

namespace halvex::persistence::testing {
namespace {

using schema::FieldType;
using schema::FieldValue;

// Produces repeatable random segments for the persistence tests, along with the temporary
// directories and file listings they need. random_segment draws typed documents from one seeded
// generator and hands them to the builder together with every_kind_schema, whose field order it
// relies on. Since all values come from that single stream, adding, removing or reordering a draw
// changes everything drawn after it for a given seed. The words mix letter case, accents, digits,
// punctuation and a non-Latin script, and include near variants such as "shoe" and "shoes".
const char* const kWords[] = {"Red",    "red",  "shoes", "shoe",  "running", "runs", "Éclair",
                              "eclair", "42",   "x-ray", "naïve", "the",     "a",    "über",
                              "Blue",   "BLUE", "3.5",   "mixed", "case",    "ok",   "東京"};

schema::FieldDef field(std::string name, FieldType type, bool sort = false, bool facet = false) {
  schema::FieldDef f;
  f.name = std::move(name);
  f.type = type;
  f.sort = sort;
  f.facet = facet;
  // Each field is optional, which lets random_segment leave any of them out of a document.
  f.optional = true;
  return f;
}

std::string random_text(std::mt19937& rng, int max_words) {
  std::string s;
  // With max_words of 8 the loop runs 0 to 8 times, so a present but empty text occurs too. Each
  // word is followed by a separator, the last one included.
  for (int i = static_cast<int>(rng() % (max_words + 1)); i > 0; --i) {
    s += kWords[rng() % std::size(kWords)];
    s += (rng() % 5 == 0) ? ", " : " ";
  }
  return s;
}

}  // namespace

schema::Schema every_kind_schema() {
  schema::Schema s;
  s.name = "books";
  auto ref = field("author", FieldType::String);
  ref.reference = "authors.id";
  // The position in this list is the id that random_segment passes to put: title is 0, author 13
  // and body 14. A field inserted in the middle shifts the later ids, so both places must change
  // together.
  s.fields = {field("title", FieldType::Text),
              field("brand", FieldType::String, true, true),
              field("tags", FieldType::StringArray, false, true),
              field("price", FieldType::Float64, true),
              field("rating", FieldType::Int32, true),
              field("big", FieldType::Int64, true),
              field("ok", FieldType::Bool),
              field("loc", FieldType::GeoPoint),
              field("locs", FieldType::GeoPointArray),
              field("nums", FieldType::Int32Array),
              field("bigs", FieldType::Int64Array),
              field("flags", FieldType::BoolArray),
              field("floats", FieldType::FloatArray),
              ref,
              field("body", FieldType::Text)};
  s.prepare();
  return s;
}

index::IndexSegment random_segment(std::uint32_t seed, std::size_t n,
                                   const std::optional<std::string>& data_dir,
                                   const std::optional<std::string>& segment_key) {
  std::mt19937 rng(seed);
  const std::size_t brands = n > 1000 ? 400 : 12;  // many distinct values: wide string codes
  std::vector<schema::TypedDocument> docs;
  for (std::size_t i = 0; i < n; ++i) {
    schema::TypedDocument d;
    // The trailing index makes the id unique even when the random part repeats, while the random
    // part keeps the ids from following document order.
    d.id = "doc-" + std::to_string(rng() % (3 * n + 1)) + "-" + std::to_string(i);
    d.language = static_cast<schema::Language>(rng() % 17);
    // Ids and values are parallel vectors, so they are only appended together. The calls below go
    // in ascending id order.
    auto put = [&](std::uint16_t id, FieldValue v) {
      d.field_ids.push_back(id);
      d.values.push_back(std::move(v));
    };
    // A skipped call leaves the field absent from the document, which is a different case from an
    // empty value.
    if (rng() % 6 != 0) put(0, random_text(rng, 8));
    if (rng() % 3 != 0) put(1, "brand " + std::to_string(rng() % brands));
    if (rng() % 2 == 0) {
      schema::OptStringList tags;
      for (int t = static_cast<int>(rng() % 4); t > 0; --t) {
        if (rng() % 5 == 0) {
          // A null inside a list is a value of its own and has to keep its place among the other
          // elements.
          tags.emplace_back(std::nullopt);
        } else {
          tags.emplace_back(kWords[rng() % std::size(kWords)]);
        }
      }
      put(2, std::move(tags));
    }
    if (rng() % 4 != 0) {
      // One value in three comes from this list of awkward doubles, with a negative number, both
      // zeros and a huge one; the rest lie between 0.00 and 99.99.
      const double prices[] = {-2.5, -0.0, 0.0, 1.0, 19.99, 1e300};
      put(3, rng() % 3 == 0 ? prices[rng() % 6] : static_cast<double>(rng() % 10000) / 100.0);
    }
    // Only the seven values from -3 to 3 occur, so many documents tie on this field.
    if (rng() % 4 != 0) put(4, static_cast<std::int32_t>(rng() % 7) - 3);
    if (rng() % 4 != 0) {
      // About one value in fifty is the smallest 64-bit integer. The others start at 10^12, so
      // storage that kept only 32 bits would be noticed.
      put(5, rng() % 50 == 0 ? std::numeric_limits<std::int64_t>::min()
                             : static_cast<std::int64_t>(1'000'000'000'000LL + rng() % 100000));
    }
    if (rng() % 3 != 0) put(6, rng() % 2 == 0);
    if (rng() % 3 != 0) {
      // Latitudes run from -90.0 to 89.9 and longitudes from -180.0 to 179.9, in steps of a tenth.
      put(7, schema::LatLng{static_cast<double>(rng() % 1800) / 10.0 - 90.0,
                            static_cast<double>(rng() % 3600) / 10.0 - 180.0});
    }
    if (rng() % 3 == 0) {
      std::vector<schema::LatLng> pts;
      // Zero points are possible, so a present but empty list is covered as well as an absent one.
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
        pts.push_back(
            {static_cast<double>(rng() % 180) - 90.0, static_cast<double>(rng() % 360) - 180.0});
      }
      put(8, std::move(pts));
    }
    if (rng() % 3 == 0) {
      schema::OptInt32List v;
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
        if (rng() % 6 == 0) {
          v.emplace_back(std::nullopt);
        } else {
          v.emplace_back(static_cast<std::int32_t>(rng() % 100));
        }
      }
      put(9, std::move(v));
    }
    if (rng() % 3 == 0) {
      schema::OptInt64List v;
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
        if (rng() % 6 == 0) {
          v.emplace_back(std::nullopt);
        } else {
          // The shift moves a 32-bit draw up to just below 2^52, so the values need 64 bits but
          // cannot overflow.
          v.emplace_back(static_cast<std::int64_t>(rng()) << 20);
        }
      }
      put(10, std::move(v));
    }
    if (rng() % 3 == 0) {
      std::vector<std::uint8_t> v;
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
        v.push_back(static_cast<std::uint8_t>(rng() % 3));  // 2: a missing element
      }
      put(11, std::move(v));
    }
    if (rng() % 3 == 0) {
      std::vector<float> v;
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
        // Dividing by seven gives mostly fractions that a float has to round, so a change of
        // precision on the way to disk would show.
        v.push_back(static_cast<float>(rng() % 1000) / 7.0f);
      }
      put(12, std::move(v));
    }
    if (rng() % 2 == 0) put(13, "author-" + std::to_string(rng() % 20));
    if (rng() % 2 == 0) put(14, random_text(rng, 30));
    docs.push_back(std::move(d));
  }
  return builder::build_segment(every_kind_schema(), std::move(docs), data_dir, segment_key,
                                builder::BuildOptions{.workers = 2});
}

TempDir::TempDir() {
  // The process id separates processes and the atomic counter separates directories within one,
  // even when they are created from several threads.
  static std::atomic<int> counter{0};
  const auto base =
      std::filesystem::temp_directory_path() /
      ("hx-persist-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  path_ = base.string();
}

TempDir::~TempDir() {
  // The overload with an error code does not throw for a file system error, which matters in a
  // destructor: an exception leaving it would end the process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::filesystem::path> files_below(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  // Directory order is unspecified. Sorting makes a seeded test apply the same damage to the same
  // file on each run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace halvex::persistence::testing
