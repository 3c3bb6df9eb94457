// Installing and saving a whole-index build before its write is answered.
#include "services/build_apply.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "collection/collection.hpp"
#include "common/log.hpp"
#include "persistence/test_hold.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::services {

namespace {
// The events keep the target they had when this lived among the routes.
constexpr const char* kTarget = "halvex::server::routes";
}  // namespace

namespace {

// Waits while the file named by the variable `env` exists, logging `message` first.
void hold_while_file(const std::string& file, const std::string& message, log::Fields fields) {
  if (file.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  log::info(kTarget, message, fields);
  while (std::filesystem::exists(file, ec))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return std::string(v != nullptr ? v : "");
}

}  // namespace

void hold_build_for_tests(std::string_view collection) {
  static const std::string file = env_text("HALVEX_TEST_HOLD_BUILD_FILE");
  hold_while_file(file, "Index build held", {{"collection", std::string(collection)}});
}

void hold_install_for_tests(std::string_view collection) {
  static const std::string file = env_text("HALVEX_TEST_HOLD_INSTALL_FILE");
  hold_while_file(file, "Index build install held", {{"collection", std::string(collection)}});
}

void hold_write_for_tests(std::string_view collection, std::string_view write) {
  static const std::string file = env_text("HALVEX_TEST_HOLD_WRITE_FILE");
  hold_while_file(file, "Write held",
                  {{"collection", std::string(collection)}, {"write", std::string(write)}});
}

void hold_schema_change_for_tests(std::string_view collection, std::string_view step) {
  persistence::hold_while_file_names_step(
      "HALVEX_TEST_HOLD_SCHEMA_FILE", step, kTarget, "Schema change held",
      {{"collection", std::string(collection)}, {"step", std::string(step)}});
}

void hold_read_write_for_tests(std::string_view collection, std::string_view write) {
  persistence::hold_while_file_names_step(
      "HALVEX_TEST_HOLD_READ_FILE", write, kTarget, "Write held between its read and its write",
      {{"collection", std::string(collection)}, {"write", std::string(write)}});
}

void hold_ingest_write_for_tests(std::string_view collection) {
  static const std::string file = env_text("HALVEX_TEST_HOLD_INGEST_FILE");
  hold_while_file(file, "Ingest write held", {{"collection", std::string(collection)}});
}

Result<bool> install_and_save(CollectionsState& state,
                              const std::shared_ptr<collection::Collection>& collection,
                              std::uint64_t generation, index::IndexBundle bundle) {
  hold_install_for_tests(collection->name());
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
