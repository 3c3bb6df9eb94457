// Installing and saving a whole-index build before its write is answered.
#include "services/build_apply.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "collection/collection.hpp"
#include "common/log.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::services {

namespace {
// The events keep the target they had when this lived among the routes.
constexpr const char* kTarget = "halvex::server::routes";
}  // namespace

void hold_build_for_tests(std::string_view collection) {
  static const std::string file = [] {
    const char* v = std::getenv("HALVEX_TEST_HOLD_BUILD_FILE");
    return std::string(v != nullptr ? v : "");
  }();
  if (file.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  log::info(kTarget, "Index build held", {{"collection", std::string(collection)}});
  while (std::filesystem::exists(file, ec))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Result<bool> install_and_save(CollectionsState& state,
                              const std::shared_ptr<collection::Collection>& collection,
                              std::uint64_t generation, index::IndexBundle bundle) {
  const collection::BundlePtr previous = collection->current_bundle();
  if (!collection->store_bundle_if_generation(generation, std::move(bundle))) return false;
  if (!collection->schema()->persistence_enabled || !state.data_dir) return true;
  const collection::BundlePtr installed = collection->current_bundle();
  auto saved = persist_job(state, collection, {});
  if (saved) return true;
  // The write is answered with an error, so it must not stay: the previous index comes back
  // (unless another writer has published over the build meanwhile), and a save brings the
  // files back to it in case the failed one got far.
  if (collection->replace_bundle_if_current(installed, index::IndexBundle(*previous))) {
    (void)persist_job(state, collection, {});
  }
  Error e = std::move(saved.error());
  e.message = without_data_dir(std::move(e.message), *state.data_dir);
  return std::unexpected(std::move(e));
}

}  // namespace halvex::services
