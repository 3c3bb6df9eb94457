// The fuzz harnesses' shared schema and scratch directory.
#include "fuzz_support.hpp"

#include <unistd.h>

#include <fstream>
#include <system_error>

#include "schema/schema_reader.hpp"

namespace halvex::fuzz {

namespace fs = std::filesystem;

// Provides the state the harnesses share: a schema parsed once from text, and a directory named
// after the process id. Both are function-local statics, created on first call and then returned
// by reference. write_bytes puts inputs on disk for code that reads files. Setup failures print a
// reason and abort, so they cannot pass for a result of the input.
const schema::Schema& fuzz_schema() {
  static const schema::Schema s = [] {
    // Field order matters: harnesses and seeds address fields by position, and the binary document
    // harness uses a prefix of this list, so 2 means title and tags.
    auto read = schema::read_schema_text(R"({"name": "fuzz", "fields": [
      {"name": "title", "type": "string"},
      {"name": "tags", "type": "string[]", "facet": true},
      {"name": "n", "type": "int32", "facet": true},
      {"name": "count", "type": "int64", "sort": true},
      {"name": "price", "type": "float", "sort": true},
      {"name": "flag", "type": "bool"},
      {"name": "loc", "type": "geopoint"},
      {"name": "locs", "type": "geopoint[]"},
      {"name": "star", "type": "string*", "optional": true},
      {"name": "ints", "type": "int32[]", "optional": true},
      {"name": "brand", "type": "string", "facet": true},
      {"name": "rating", "type": "float", "facet": true, "sort": true},
      {"name": "bools", "type": "bool[]", "optional": true},
      {"name": "floats", "type": "float[]", "optional": true},
      {"name": "category", "type": "string", "facet": true, "optional": true},
      {"name": "body", "type": "string", "index": false, "optional": true}
    ]})");
    if (!read) {
      std::fprintf(stderr, "fuzz schema: %s\n", read.error().message.c_str());
      std::abort();
    }
    // Preparation has to happen here, because the schema is const once the lambda returns.
    read->prepare();
    return std::move(*read);
  }();
  return s;
}

namespace {

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    path = fs::temp_directory_path() / ("halvex-fuzz-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(path, ec);
    // This call resets ec, so a failed removal above does not abort; failing to create the
    // directory does.
    fs::create_directories(path, ec);
    if (ec) {
      std::fprintf(stderr, "scratch dir %s: %s\n", path.c_str(), ec.message().c_str());
      std::abort();
    }
  }
  // The error_code overload reports failure without throwing filesystem errors out of a destructor
  // at exit.
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

const fs::path& scratch_dir() {
  static const ScratchDir dir;
  return dir.path;
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  // The error is not checked here: without the directory the open below fails, and the final
  // stream check aborts.
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes buffered bytes, so the check after it also catches a write that fails at the
  // last moment.
  out.close();
  if (!out) {
    std::fprintf(stderr, "write %s failed\n", path.c_str());
    std::abort();
  }
}

}  // namespace halvex::fuzz
