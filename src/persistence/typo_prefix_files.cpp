// Writers and loaders of "symspell.bin", "prefix_map.bin" and "prefix_fst.bin".
#include "persistence/typo_prefix_files.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "common/container_file.hpp"
#include "persistence/archive.hpp"
#include "persistence/schema/typo_prefix_generated.h"

namespace halvex::persistence {
namespace {

namespace fb = halvex::persistence::fb;

// Moves a segment's typo index, completion map and prefix transducer between memory and its
// directory. The first two are packed as FlatBuffers records by a callback that write_archive_file
// runs, while the transducer's bytes go straight into a container. Loading reads the payload,
// verifies it as the expected record, copies the lists out and then compares their lengths, so the
// returned objects own their data. Each failure comes back as an error in the Result.
std::string path_in(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

// Estimates the packed size of a string list. The 12 covers what FlatBuffers adds to a string: a
// 4-byte offset, a 4-byte length, the terminator and up to 3 bytes of padding. For {"ab", "cde"}
// this gives 14 + 15 = 29.
std::size_t strings_hint(const std::vector<std::string>& v) {
  std::size_t n = 0;
  for (const auto& s : v) n += s.size() + 12;
  return n;
}

}  // namespace

Status write_symspell_file(const index::IndexSegment& segment, const std::string& seg_dir) {
  const text::SymSpellIndex& s = segment.symspell;
  // Four bytes for each number in the five u32 lists, with 128 left over for the table itself and
  // the vector headers.
  const std::size_t hint = strings_hint(s.terms) + 4 * (s.frequencies.size() +
                                                        s.sorted_term_ids.size() +
                                                        s.delete_hashes.size() +
                                                        s.delete_offsets.size() +
                                                        s.delete_term_ids.size()) + 128;
  return write_archive_file(
      path_in(seg_dir, "symspell.bin"), hint, [&](flatbuffers::FlatBufferBuilder& fbb) {
        auto terms = add_strings(fbb, s.terms);
        std::uint32_t* freqs = nullptr;
        // The pointer leads into the builder's own buffer, which may move when it grows, so the
        // frequencies must be filled in before the next call on fbb.
        auto freq_off = fbb.CreateUninitializedVector<std::uint32_t>(s.frequencies.size(), &freqs);
        for (std::size_t i = 0; i < s.frequencies.size(); ++i) {
          // A frequency of 2^32 + 5 is stored as 5.
          freqs[i] = static_cast<std::uint32_t>(s.frequencies[i]);  // low 32 bits
        }
        auto sorted = add_scalars(fbb, s.sorted_term_ids);
        auto hashes = add_scalars(fbb, s.delete_hashes);
        auto offsets = add_scalars(fbb, s.delete_offsets);
        auto ids = add_scalars(fbb, s.delete_term_ids);
        // FlatBuffers does not allow a vector to be built while a table is open, so the lists
        // above are finished first and only their offsets are passed here.
        return fb::CreateSymSpell(fbb, terms, freq_off, sorted, hashes, offsets, ids,
                                  static_cast<std::uint32_t>(s.max_term_len));
      });
}

Status write_prefix_map_file(const index::IndexSegment& segment, const std::string& seg_dir) {
  const index::PrefixMap& m = segment.prefix_map;
  const std::size_t hint = strings_hint(m.words) + strings_hint(m.terms) + 64;
  return write_archive_file(path_in(seg_dir, "prefix_map.bin"), hint,
                            [&](flatbuffers::FlatBufferBuilder& fbb) {
                              auto keys = add_strings(fbb, m.words);
                              auto values = add_strings(fbb, m.terms);
                              return fb::CreatePrefixMapRecord(fbb, keys, values);
                            });
}

Status write_prefix_transducer_file(std::span<const std::uint8_t> fst_bytes,
                                    const std::string& seg_dir) {
  return common::write_container_file(path_in(seg_dir, "prefix_fst.bin"), fst_bytes);
}

Result<text::SymSpellIndex> load_symspell(const std::string& seg_dir) {
  auto payload = read_archive_file(path_in(seg_dir, "symspell.bin"));
  if (!payload) return fail(payload.error());
  // The verified root points into the payload's bytes, so payload has to stay alive until the last
  // list is copied.
  auto root = verify_archive<fb::SymSpell>(*payload, "symspell.bin");
  if (!root) return fail(root.error());
  const fb::SymSpell* r = *root;
  text::SymSpellIndex s;
  auto terms = copy_strings(r->terms(), "symspell terms");
  if (!terms) return fail(terms.error());
  s.terms = std::move(*terms);
  // Read as 32-bit numbers, then widened element by element by assign, since the in-memory list
  // has a wider type.
  const auto freqs = copy_scalars(r->frequencies());
  s.frequencies.assign(freqs.begin(), freqs.end());
  s.sorted_term_ids = copy_scalars(r->sorted_term_ids());
  s.delete_hashes = copy_scalars(r->delete_hashes());
  s.delete_offsets = copy_scalars(r->delete_offsets());
  s.delete_term_ids = copy_scalars(r->delete_term_ids());
  s.max_term_len = r->longest_term();
  // Frequencies run parallel to terms, one for each. A record with 3 terms and 2 frequencies is
  // refused here, with both counts in the message.
  if (s.frequencies.size() != s.terms.size()) {
    return fail(archive_error(fmt::format("symspell: {} terms but {} frequencies",
                                          s.terms.size(), s.frequencies.size())));
  }
  if (auto st = s.check_invariants(); !st) {
    return fail(archive_error(fmt::format("symspell: {}", st.error().message)));
  }
  return s;
}

Result<index::PrefixMap> load_prefix_map(const std::string& seg_dir) {
  const std::string path = path_in(seg_dir, "prefix_map.bin");
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present and goes on
  // to the read instead of passing for a missing map.
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return index::PrefixMap{};  // no completions map
  auto payload = read_archive_file(path);
  if (!payload) return fail(payload.error());
  auto root = verify_archive<fb::PrefixMapRecord>(*payload, "prefix_map.bin");
  if (!root) return fail(root.error());
  auto keys = copy_strings((*root)->keys(), "prefix_map keys");
  if (!keys) return fail(keys.error());
  auto values = copy_strings((*root)->values(), "prefix_map values");
  if (!values) return fail(values.error());
  // Key i belongs to value i, so lists of different lengths cannot be paired and the record is
  // refused.
  if (keys->size() != values->size()) {
    return fail(archive_error(fmt::format("prefix_map: {} keys but {} values", keys->size(),
                                          values->size())));
  }
  return index::PrefixMap{std::move(*keys), std::move(*values)};
}

Result<std::vector<std::uint8_t>> load_prefix_transducer(const std::string& seg_dir) {
  return common::read_container_file(path_in(seg_dir, "prefix_fst.bin"));
}

}  // namespace halvex::persistence
