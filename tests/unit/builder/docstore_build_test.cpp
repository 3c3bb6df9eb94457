// The document store of a large batch: dictionary columns keep values in order of first
// appearance however the equal values are found.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "builder/build_segment.hpp"
#include "builder_fixtures.hpp"
#include "index/doc_store.hpp"

namespace halvex::builder {
namespace {

using schema::FieldType;
using schema::FieldValue;
using testing::field;
using testing::make_doc;
using testing::make_schema;

// Works out the expected dictionary and codes in one sequential pass, then compares them with the
// column build_docstore makes from the same documents.
TEST(DocstoreBuild, LargeDictionaryColumnKeepsFirstAppearanceOrder) {
  const auto schema = make_schema({field("t", FieldType::String)});
  std::vector<schema::TypedDocument> docs;
  std::vector<std::string> dictionary;
  std::unordered_map<std::string, std::uint32_t> code_of;
  std::vector<std::optional<std::uint32_t>> codes;
  for (std::uint32_t i = 0; i < 70'000; ++i) {  // past the parallel threshold
    // Every third document has no value, so the presence set is tested along with the codes.
    if (i % 3 == 0) {
      docs.push_back(make_doc("d" + std::to_string(i), {}));
      codes.emplace_back();
      continue;
    }
    // Mixes values seen once with a few that repeat. The first codes are "v1" 0, "v2" 1, "v4" 2
    // and "unique 5" 3; document 19 is "v2" again and reuses 1.
    std::string v = i % 5 == 0 ? "unique " + std::to_string(i) : "v" + std::to_string(i % 17);
    auto [it, fresh] = code_of.try_emplace(v, static_cast<std::uint32_t>(dictionary.size()));
    if (fresh) dictionary.push_back(v);
    codes.emplace_back(it->second);
    // Moves v away, so this has to follow the dictionary insert above.
    docs.push_back(make_doc("d" + std::to_string(i), {{0, FieldValue(std::move(v))}}));
  }
  // make_doc does not number documents, so the test does it before calling build_docstore
  // directly.
  for (std::uint32_t i = 0; i < docs.size(); ++i) docs[i].doc_number = i;
  const index::DocStore store =
      index::build_docstore(schema.fields, docs, std::nullopt, std::nullopt);
  const auto* c = store.columns.at(0).as<index::DocColumn::DictString>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dictionary.to_vector(), dictionary);
  for (std::uint32_t i = 0; i < docs.size(); ++i) {
    ASSERT_EQ(c->presence.contains(i), codes[i].has_value()) << i;
    if (codes[i]) {
      ASSERT_EQ(c->codes[i], *codes[i]) << i;
    }
  }
}

}  // namespace
}  // namespace halvex::builder
