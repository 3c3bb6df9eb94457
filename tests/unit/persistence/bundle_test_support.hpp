// Stand-in segment files for the bundle tests: a segment directory holds "columnstore" and a
// file "count" with the document count; "corrupt" in it makes the loader report invalid data.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "index/index_bundle.hpp"
#include "persistence/bundle_persist.hpp"

namespace halvex::persistence::testing {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const std::string& tag) {
  std::string pattern = (fs::temp_directory_path() / ("hx-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return fs::path(pattern);
}

// A fresh directory "hx-<tag>-XXXXXX", removed with its contents by the destructor. Named
// apart from segment_fixture.hpp's TempDir: two classes of one name in one namespace would
// share one out-of-line destructor, which frees neither this path's components nor restores
// the permissions below.
struct TaggedTempDir {
  fs::path path;
  explicit TaggedTempDir(const std::string& tag) : path(make_temp_dir(tag)) {}
  ~TaggedTempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
};

inline std::shared_ptr<const index::IndexSegment> segment_of(std::uint32_t docs,
                                                             std::uint32_t offset = 0) {
  auto seg = index::IndexSegment::empty();
  seg.docs.doc_count = docs;
  seg.doc_offset = offset;
  return std::make_shared<const index::IndexSegment>(std::move(seg));
}

inline index::IndexBundle bundle_of(std::initializer_list<std::uint32_t> counts) {
  index::IndexBundle b;
  std::uint32_t offset = 0;
  for (auto c : counts) {
    b.segments.push_back(segment_of(c, offset));
    b.deleted.emplace_back();
    offset += c;
    b.doc_count += c;
  }
  b.schema = std::make_shared<const schema::Schema>();
  return b;
}

inline Result<std::chrono::nanoseconds> fake_save(const std::string& data_dir,
                                                  const std::string& key,
                                                  const index::IndexSegment& seg) {
  const fs::path dir = fs::path(data_dir) / "indexes" / key;
  std::error_code ec;
  fs::create_directories(dir / "columnstore", ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + dir.string() + ": "));
  std::ofstream(dir / "count") << seg.doc_count();
  return std::chrono::nanoseconds(1);
}

inline Result<std::optional<index::IndexSegment>> fake_load(const std::string& data_dir,
                                                            const std::string& key,
                                                            const schema::Schema&) {
  const fs::path dir = fs::path(data_dir) / "indexes" / key;
  if (!fs::is_directory(dir / "columnstore")) return std::optional<index::IndexSegment>();
  std::ifstream in(dir / "count");
  if (!in) return fail(Error::from_errno(13, "open " + (dir / "count").string() + ": "));
  std::stringstream text;
  text << in.rdbuf();
  if (text.str() == "corrupt") return fail(ErrorKind::InvalidData, "CRC32 mismatch");
  auto seg = index::IndexSegment::empty();
  seg.docs.doc_count = static_cast<std::uint32_t>(std::stoul(text.str()));
  return std::optional<index::IndexSegment>(std::move(seg));
}

}  // namespace halvex::persistence::testing
