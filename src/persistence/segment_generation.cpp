// Segment paths and the generation claim.
#include "persistence/segment_generation.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "persistence/manifest.hpp"
#include "persistence/path_name.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;

// Builds segment paths, parses numbered names and hands out generation numbers by creating their
// directories. The search for a new number starts at the highest one found in the manifest or on
// disk, and mkdir settles races between callers. A build also records its number in a table in
// memory, with one mutex held from before the directory is created, and the entry stays until its
// GenerationClaim is released. Queries read the table under the same mutex.
template <class T>
std::optional<T> parse_numbered(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  // from_chars accepts no plus sign, so one is removed here: "gen_+7" gives 7, while "gen_++7"
  // fails the digit check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // With only digits left, overflow is what can still fail: "seg_4294967296" does not fit 32 bits
  // and gives nullopt, not a wrapped number. Leading zeros are fine, so "seg_00000012" gives 12.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Live build claims, by "<data_dir>\n<collection>". A claim's directory is created and
// recorded under the mutex, so a prune that lists gen_<g> and then asks finds it claimed.
std::mutex claims_mutex;
// Use the table only with claims_mutex held. The multiset keeps duplicates, so if a number is
// recorded twice, releasing one claim leaves the other in force.
std::unordered_map<std::string, std::unordered_multiset<std::uint64_t>>& claims() {
  static std::unordered_map<std::string, std::unordered_multiset<std::uint64_t>> table;
  return table;
}

// The directory's text is used as given: "data" and "data/" make different keys, so claiming and
// asking must spell it alike.
std::string claims_key(std::string_view data_dir, std::string_view collection) {
  return fmt::format("{}\n{}", data_dir, collection);
}

}  // namespace

Status check_collection_path_name(std::string_view collection) {
  return check_path_name(collection, 255, "directory name");
}

std::string segment_key(std::string_view collection, std::uint64_t generation,
                        std::uint32_t index) {
  // The width is a minimum: index 12 gives "seg_00000012", and an index of more than eight digits
  // is written in full.
  if (generation == 0) return fmt::format("{}/segments/seg_{:08}", collection, index);
  return fmt::format("{}/segments/gen_{}/seg_{:08}", collection, generation, index);
}

// The name must have passed check_collection_path_name: joining a component that starts with '/'
// would discard the path before it.
std::string segments_dir(const std::string& data_dir, std::string_view collection) {
  return (fs::path(data_dir) / "indexes" / fs::path(std::string(collection)) / "segments").string();
}

std::optional<std::uint64_t> parse_generation_name(std::string_view name) {
  return parse_numbered<std::uint64_t>(name, "gen_");
}

std::optional<std::uint32_t> parse_segment_name(std::string_view name) {
  return parse_numbered<std::uint32_t>(name, "seg_");
}

Result<std::uint64_t> claim_segment_generation(const std::string& data_dir,
                                               std::string_view collection) {
  if (auto st = check_collection_path_name(collection); !st) return fail(st.error());
  const std::string dir = segments_dir(data_dir, collection);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + dir + ": "));

  std::uint64_t start = 0;
  // The manifest counts even when its generation's directory is gone, so that number is not handed
  // out again.
  if (auto manifest = read_manifest_file(dir + "/manifest.bin")) start = manifest->generation;
  // With manifest generation 4 and a "gen_6" entry, the search starts at 6 and tries gen_7 first.
  // A listing error only ends the scan early, since mkdir below still refuses names that exist.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto g = parse_generation_name(it->path().filename().string())) start = std::max(start, *g);
  }

  for (std::uint64_t g = start;;) {
    // Tested before the increment, which would otherwise wrap to 0, the value that means no
    // generation.
    if (g == std::numeric_limits<std::uint64_t>::max()) {
      return fail(ErrorKind::Other, "segment generations exhausted in " + dir);
    }
    ++g;
    const std::string path = fmt::format("{}/gen_{}", dir, g);
    if (::mkdir(path.c_str(), 0777) == 0) return g;
    // EEXIST means the number was taken, perhaps by another caller since the scan, so the next one
    // is tried.
    if (errno != EEXIST) return fail(Error::from_errno(errno, "create " + path + ": "));
  }
}

// Zeroing the source leaves its destructor nothing to release, so the number has one owner.
GenerationClaim::GenerationClaim(GenerationClaim&& other) noexcept
    : key_(std::move(other.key_)), generation_(std::exchange(other.generation_, 0)) {}

GenerationClaim& GenerationClaim::operator=(GenerationClaim&& other) noexcept {
  if (this != &other) {
    // The claim held so far must go first; once its key and number are overwritten, its table
    // entry could no longer be found.
    release();
    key_ = std::move(other.key_);
    generation_ = std::exchange(other.generation_, 0);
  }
  return *this;
}

GenerationClaim::~GenerationClaim() { release(); }

void GenerationClaim::release() {
  // Empty, moved-from and already released claims stop here without taking the mutex.
  if (generation_ == 0) return;
  std::lock_guard guard(claims_mutex);
  auto it = claims().find(key_);
  if (it != claims().end()) {
    if (auto at = it->second.find(generation_); at != it->second.end()) it->second.erase(at);
    // Dropping an empty set keeps the table from growing with every collection ever built.
    if (it->second.empty()) claims().erase(it);
  }
  generation_ = 0;
}

Result<GenerationClaim> claim_build_generation(const std::string& data_dir,
                                               std::string_view collection) {
  std::lock_guard guard(claims_mutex);
  auto g = claim_segment_generation(data_dir, collection);
  // A failed claim returns before anything is recorded.
  if (!g) return fail(g.error());
  GenerationClaim claim;
  claim.key_ = claims_key(data_dir, collection);
  claim.generation_ = *g;
  claims()[claim.key_].insert(*g);
  return claim;
}

bool generation_claimed(const std::string& data_dir, std::string_view collection,
                        std::uint64_t generation) {
  std::lock_guard guard(claims_mutex);
  // find is used because operator[] would add an empty entry for a collection without claims.
  auto it = claims().find(claims_key(data_dir, collection));
  return it != claims().end() && it->second.contains(generation);
}

}  // namespace halvex::persistence
