// The start-up table of registry loads: order, rows without a loader, the first failure.
#include "app/registry_loads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::app {
namespace {

TEST(RegistryLoads, RunsRowsInOrderAndStopsAtTheFirstFailure) {
  std::vector<std::string> ran;
  // Builds a row that notes its file name before it succeeds or fails, so ran also lists the row
  // that failed. Each row keeps the address of its file description, which must outlive the table.
  auto row = [&](const persistence::RegistryFileInfo& file, bool ok) {
    return RegistryLoader{&file, [&ran, &file, ok]() -> Status {
                            ran.emplace_back(file.file_name);
                            if (ok) return {};
                            return fail(ErrorKind::Io, "Permission denied");
                          }};
  };
  const RegistryLoader rows[] = {
      row(persistence::kAliasesFile, true),
      {&persistence::kCurationSetsFile, nullptr},
      row(persistence::kPresetsFile, false),
      row(persistence::kKeysFile, true),
  };
  // The first row succeeds, the second has no loader and is passed over, and the third fails, so
  // the keys row is not reached.
  auto st = load_registries(rows);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Failed to load presets from disk: Permission denied");
  EXPECT_EQ(ran, (std::vector<std::string>{"aliases.json", "presets.json"}));

  ran.clear();
  const RegistryLoader fine[] = {row(persistence::kSynonymsFile, true),
                                 {&persistence::kNlSearchModelsFile, nullptr},
                                 row(persistence::kStopwordsFile, true)};
  // A row without a loader between two good ones does not count as a failure.
  EXPECT_TRUE(load_registries(fine));
  EXPECT_EQ(ran, (std::vector<std::string>{"synonyms.json", "stopwords.json"}));
}

}  // namespace
}  // namespace halvex::app
