// Writer and loader of the "inverted" directory.
#include "persistence/inverted_files.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/atomic_file.hpp"
#include "common/container_file.hpp"
#include "common/json_write.hpp"
#include "common/mmap_file.hpp"
#include "common/record_reader.hpp"
#include "common/roaring_portable.hpp"
#include "persistence/archive.hpp"
#include "persistence/schema/inverted_generated.h"

namespace halvex::persistence {
namespace {

namespace fb = halvex::persistence::fb;
namespace fs = std::filesystem;

// Saves the inverted index of each field as three files plus a shared manifest, and rebuilds it
// from them. The writer collects one FieldManifest per field, writes the files of all fields in
// parallel and goes on to the manifest only when every one of them succeeded. The loader works the
// other way round: it parses the manifest first, because load_field checks each file against the
// counts in it. Parallel tasks share no lock, since each writes only to its own slot. Frequencies
// stay in a memory mapping that the loaded postings keep alive.
struct FieldManifest {
  std::uint16_t field_id = 0;
  std::uint32_t num_terms = 0;
  std::uint32_t total_docs = 0;
  double avg_doc_length = 0;
};

std::string field_file(const fs::path& dir, std::uint16_t id, const char* kind) {
  return (dir / fmt::format("field_{}_{}.bin", id, kind)).string();
}

// Appends the value in the host's byte order, so the little-endian file format relies on a
// little-endian host. There, 258 becomes the bytes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}
void put_u64(std::string& out, std::uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}
// Copies the bytes instead of casting the pointer, because table entries need not be aligned: the
// u64 offsets in the bitmaps file begin at byte 4.
std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

Error invalid(std::string message) { return Error{ErrorKind::InvalidData, std::move(message), 0}; }

// Terms decoded per parallel task.
constexpr std::uint64_t kTermChunk = 256;

// Goes over the postings twice, once to fill the offset and length tables and once to write the
// bitmaps. Both passes have to see the same bitmaps, because the second sizes its buffer from the
// lengths of the first.
Status write_bitmaps(const std::string& path, const index::FrozenFieldIndex& f) {
  const std::size_t t = f.posting_count();
  // A short list is written as the bitmap the builder would have made of it.
  const auto bitmap_of = [&f](std::size_t i, Roaring& made) -> const Roaring& {
    // The returned reference points either into the index or into `made`, so the caller has to
    // keep its `made` alive for as long as it uses the result.
    const index::PostingRef ref = f.posting(i);
    if (ref.bitmap() != nullptr) return ref.bitmap()->docs;
    made = ref.to_bitmap();
    return made;
  };
  // Sizes first, then the bitmaps streamed through a bounded buffer, so a large field is
  // never held whole in memory a second time.
  std::string head;
  head.reserve(4 + 12 * t);
  put_u32(head, static_cast<std::uint32_t>(t));
  std::vector<std::uint32_t> lengths(t);
  // Offsets count from the start of the file, so the first bitmap begins right after the tables.
  // With two terms the tables take 4 + 24 = 28 bytes; if the first bitmap has 20 bytes, the second
  // starts at 48.
  std::uint64_t at = 4 + 12 * static_cast<std::uint64_t>(t);
  for (std::size_t i = 0; i < t; ++i) {
    Roaring made;
    // The argument true selects the portable format and must agree with the write call below, or
    // the recorded lengths would not describe the bytes written.
    lengths[i] = static_cast<std::uint32_t>(bitmap_of(i, made).getSizeInBytes(true));
    put_u64(head, at);
    at += lengths[i];
  }
  for (std::uint32_t l : lengths) put_u32(head, l);
  auto w = common::open_raw_file_writer(path);
  if (!w) return fail(w.error());
  if (auto st = w->write(head); !st) return st;
  constexpr std::size_t kFlushBytes = 4u << 20;
  std::string buf;
  for (std::size_t i = 0; i < t; ++i) {
    Roaring made;
    const Roaring& b = bitmap_of(i, made);
    const std::size_t pos = buf.size();
    // Grows the buffer by exactly the length in the table, since the bitmap writes straight into
    // that space without being told its size.
    buf.resize(pos + lengths[i]);
    b.write(buf.data() + pos, true);
    // The size is tested after a bitmap has been added, so the buffer can pass 4 MiB by up to one
    // bitmap; a bitmap is never split between two flushes.
    if (buf.size() >= kFlushBytes) {
      if (auto st = w->write(buf); !st) return st;
      buf.clear();
    }
  }
  // Writes what remains below the flush limit. This is empty for a field without terms.
  if (auto st = w->write(buf); !st) return st;
  return w->commit();
}

// Writes T + 1 offsets, so that the end of each list is the start of the next. Two terms with 3
// and 1 frequencies give a table of 24 bytes with the entries 24, 30 and 32.
Status write_freqs(const std::string& path, const index::FrozenFieldIndex& f) {
  const std::size_t t = f.posting_count();
  std::string head;
  head.reserve(8 * (t + 1));
  std::uint64_t at = 8 * (static_cast<std::uint64_t>(t) + 1);
  for (std::size_t i = 0; i < t; ++i) {
    put_u64(head, at);
    const index::PostingRef ref = f.posting(i);
    // Counts frequencies, not bytes. It has to equal the number of documents in the term's bitmap,
    // since load_field refuses a term where the two differ.
    const std::size_t n = ref.bitmap() ? ref.bitmap()->freqs.size() : ref.short_freqs().size();
    at += 2 * static_cast<std::uint64_t>(n);
  }
  // The closing entry gives the last term an end offset, so the loader needs no special case for
  // it.
  put_u64(head, at);
  auto w = common::open_raw_file_writer(path);
  if (!w) return fail(w.error());
  if (auto st = w->write(head); !st) return st;
  std::vector<std::uint8_t> chunk;
  for (std::size_t i = 0; i < t; ++i) {
    const index::PostingRef ref = f.posting(i);
    if (ref.bitmap() == nullptr) {
      // Little-endian host: the list is already the file's byte form.
      const auto freqs = ref.short_freqs();
      if (auto st = w->write(std::span<const std::uint8_t>(
              reinterpret_cast<const std::uint8_t*>(freqs.data()), 2 * freqs.size()));
          !st) {
        return st;
      }
      continue;
    }
    const index::TermPostings& p = *ref.bitmap();
    const std::size_t n = p.freqs.size();
    if (const auto* owned = std::get_if<0>(&p.freqs.v)) {
      // Little-endian host: the owned list is already the file's byte form.
      if (auto st = w->write(std::span<const std::uint8_t>(
              reinterpret_cast<const std::uint8_t*>(owned->data()), 2 * n));
          !st) {
        return st;
      }
    } else {
      // A list that was itself loaded from a frequency file is a view of raw bytes, so saving the
      // segment again copies them without decoding.
      const auto& m = std::get<1>(p.freqs.v);
      if (auto st = w->write(std::span<const std::uint8_t>(m.data, 2 * n)); !st) return st;
    }
  }
  return w->commit();
}

Status write_keys(const std::string& path, const index::FrozenFieldIndex& f) {
  // Estimates the record's size from four bytes per document length and, per term, its text plus
  // 12 bytes.
  std::size_t hint = 4 * f.doc_lengths.size() + 64;
  for (const auto& t : f.terms) hint += t.size() + 12;
  return write_archive_file(path, hint, [&](flatbuffers::FlatBufferBuilder& fbb) {
    // Both vectors are finished before the record is created, because FlatBuffers does not allow
    // strings or vectors to be built while a table is open.
    auto terms = add_strings(fbb, f.terms);
    auto lengths = add_scalars(fbb, f.doc_lengths);
    return fb::CreateInvertedKeys(fbb, terms, lengths);
  });
}

std::string manifest_json(const std::vector<FieldManifest>& fields) {
  common::JsonWriter w;
  w.begin_object();
  w.member_u64("version", 2);
  w.key("fields");
  w.begin_array();
  for (const auto& f : fields) {
    w.begin_object();
    w.member_u64("field_id", f.field_id);
    w.member_u64("num_terms", f.num_terms);
    w.member_u64("total_docs", f.total_docs);
    w.member_f64("avg_doc_length", f.avg_doc_length);  // non-finite: null
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// The order of the names is the index that parse_manifest switches on, so a name that is added or
// moved here needs the same change there.
const common::RecordShape& field_manifest_shape() {
  static const common::RecordShape shape("FrozenFieldManifest", {{"field_id", true, true},
                                                                 {"num_terms", true, true},
                                                                 {"total_docs", true, true},
                                                                 {"avg_doc_length", true, true}});
  return shape;
}

const common::RecordShape& manifest_shape() {
  static const common::RecordShape shape("FrozenManifest",
                                         {{"version", false, true}, {"fields", true, true}});
  return shape;
}

Result<std::vector<FieldManifest>> parse_manifest(std::string_view text) {
  std::vector<FieldManifest> fields;
  Status st = common::read_json_text(text, common::kFileText, [&](common::JsonCursor& c) {
    return c.read_record(manifest_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
      // Index 0 is "version". Its value is not used, but the cursor still has to move past it to
      // reach the fields.
      if (i == 0) {
        m.skip();
        return {};
      }
      return m.read_array([&](common::JsonCursor& e, std::size_t) -> Status {
        FieldManifest f;
        Status r = e.read_record(field_manifest_shape(),
                                 [&](common::JsonCursor& x, std::size_t k) -> Status {
                                   switch (k) {
                                     case 0:
                                       return x.read_u16(f.field_id);
                                     case 1:
                                       return x.read_u32(f.num_terms);
                                     case 2:
                                       return x.read_u32(f.total_docs);
                                     default:
                                       return x.read_f64(f.avg_doc_length);
                                   }
                                 });
        if (!r) return r;
        // An entry is added only after its whole record was read, and in file order, which is also
        // the order load_inverted_index uses to pick the error it reports.
        fields.push_back(f);
        return {};
      });
    });
  });
  // Gives every failure the kind InvalidData and keeps the reader's message.
  if (!st) return fail(invalid(st.error().message));
  return fields;
}

// Reads the three files of one field and compares each with the manifest entry `m`. Header sizes
// are checked before a table is read, and each term's ranges before its data is touched.
Result<index::FrozenFieldIndex> load_field(const fs::path& dir, const FieldManifest& m) {
  const std::uint64_t t = m.num_terms;
  const std::string bitmaps_path = field_file(dir, m.field_id, "bitmaps");
  auto bitmaps = common::read_file(bitmaps_path);
  if (!bitmaps) return fail(bitmaps.error());
  const auto* bb = reinterpret_cast<const std::uint8_t*>(bitmaps->data());
  const std::uint64_t bsize = bitmaps->size();
  if (bsize < 4) return fail(invalid(fmt::format("field_{}_bitmaps.bin too small", m.field_id)));
  const std::uint32_t count = get_u32(bb);
  if (count != t) {
    return fail(invalid(fmt::format("bitmap file term count mismatch: {} vs {}", count, t)));
  }
  // `t` is 64 bits wide but came from a u32, so 12 * t cannot overflow. Once this holds, load_term
  // can read both tables for any term below `t`.
  if (bsize < 4 + 12 * t) {
    return fail(
        invalid(fmt::format("field_{}_bitmaps.bin: tables past the end of the file", m.field_id)));
  }

  auto mapped = common::MappedFile::open(field_file(dir, m.field_id, "freqs"));
  if (!mapped) return fail(mapped.error());
  // The mapping moves into a shared object before its data pointer is taken, because the frequency
  // views outlive this function.
  auto owner = std::make_shared<common::MappedFile>(std::move(*mapped));
  const std::uint64_t fsize = owner->size();
  if (fsize < 8 * (t + 1)) return fail(invalid("freqs file too small"));
  const std::uint8_t* fdata = owner->data();
  std::vector<std::uint64_t> freq_offsets(t + 1);
  for (std::uint64_t i = 0; i <= t; ++i) freq_offsets[i] = get_u64(fdata + 8 * i);

  auto keys_payload = read_archive_file(field_file(dir, m.field_id, "keys"));
  if (!keys_payload) return fail(keys_payload.error());
  auto keys =
      verify_archive<fb::InvertedKeys>(*keys_payload, fmt::format("field_{}_keys.bin", m.field_id));
  if (!keys) return fail(keys.error());
  index::FrozenFieldIndex f;
  auto terms = copy_strings((*keys)->terms(), fmt::format("field_{}_keys.bin terms", m.field_id));
  if (!terms) return fail(terms.error());
  f.terms = std::move(*terms);
  f.doc_lengths = copy_scalars((*keys)->doc_lengths());
  // Terms, postings and offsets are matched by position alone, so a different number of terms
  // would attach postings to the wrong term or leave some without one.
  if (f.terms.size() != t || f.doc_lengths.size() != m.total_docs) {
    return fail(archive_error(
        fmt::format("field_{}_keys.bin: {} terms and {} document lengths, manifest says {} and {}",
                    m.field_id, f.terms.size(), f.doc_lengths.size(), t, m.total_docs)));
  }
  f.avg_doc_length = m.avg_doc_length;
  f.total_docs = m.total_docs;

  // Drops the mapping's type, as the postings need it only to stay alive. Each view gets a copy of
  // this pointer, so the file stays mapped until the last view is gone.
  std::shared_ptr<const void> keep = owner;
  // Decodes term `i` and stores it in f.postings[i], touching no other element. That lets the
  // chunks below run side by side, provided the vector has its full size before they start.
  auto load_term = [&](std::uint64_t i) -> Status {
    const std::uint64_t off = get_u64(bb + 4 + 8 * i);
    const std::uint64_t len = get_u32(bb + 4 + 8 * t + 4 * i);
    // Testing off > bsize first keeps bsize - off from wrapping, and comparing `len` with the rest
    // avoids an overflowing off + len. In a file of 100 bytes, offset 90 with length 20 fails
    // because only 10 bytes remain. The lower bound rejects offsets that point into the tables.
    if (off < 4 + 12 * t || off > bsize || len > bsize - off) {
      return fail(
          invalid(fmt::format("field_{}_bitmaps.bin term {}: bitmap range outside the "
                              "file",
                              m.field_id, i)));
    }
    auto docs = common::read_roaring_portable({bb + off, static_cast<std::size_t>(len)});
    if (!docs) {
      return fail(invalid(fmt::format(
          "Incompatible bitmap format in field_{}_bitmaps.bin term {} (collections persisted by "
          "halvex 0.5.0 or earlier used CRoaring Frozen, which this build cannot read; "
          "re-import the collection — see CHANGELOG): {}",
          m.field_id, i, docs.error().message)));
    }
    const std::uint64_t start = freq_offsets[i];
    const std::uint64_t end = freq_offsets[i + 1];
    // Proves end >= start before the subtraction is made. With two terms the table ends at 24, so
    // a list from 24 to 30 is accepted and holds three frequencies, while 24 to 29 is refused as
    // an odd size.
    if (start < 8 * (t + 1) || end < start || end > fsize || (end - start) % 2 != 0) {
      return fail(
          invalid(fmt::format("field_{}_freqs.bin term {}: frequency range outside the "
                              "file",
                              m.field_id, i)));
    }
    const std::uint64_t n = (end - start) / 2;
    if (docs->cardinality() != n) {
      return fail(invalid(fmt::format("field_{} term {}: {} documents but {} frequencies",
                                      m.field_id, i, docs->cardinality(), n)));
    }
    // An empty bitmap has no real maximum, hence the test of `n`, which equals the cardinality by
    // now. Document numbers start at 0, so with total_docs 10 the highest one allowed is 9.
    if (n > 0 && docs->maximum() >= m.total_docs) {
      return fail(invalid(fmt::format("field_{} term {}: document {} past total_docs {}",
                                      m.field_id, i, docs->maximum(), m.total_docs)));
    }
    index::TermPostings& p = f.postings[i];
    // The bitmap is moved only after the checks above, which still read it. The view's length is a
    // number of u16 values, not of bytes.
    p.docs = std::move(*docs);
    p.freqs.v = index::TermFreqs::Mapped{keep, fdata + start, static_cast<std::size_t>(n)};
    return {};
  };
  // Terms are checked and decoded in parallel chunks; the first failing term decides.
  f.postings.resize(t);
  // Rounds up to whole chunks: 600 terms give (600 + 255) / 256 = 3, covering 0 to 255, 256 to 511
  // and 512 to 599. The size of this vector also sets the number of tasks.
  std::vector<std::optional<Error>> errors(t == 0 ? 0 : (t + kTermChunk - 1) / kTermChunk);
  tbb::parallel_for(std::size_t{0}, errors.size(), [&](std::size_t chunk) {
    const std::uint64_t end = std::min<std::uint64_t>(t, (chunk + 1) * kTermChunk);
    for (std::uint64_t i = chunk * kTermChunk; i < end; ++i) {
      auto st = load_term(i);
      if (!st) {
        // Ends this chunk only, while the others carry on. Each chunk keeps its lowest failing
        // term, so the first error found in chunk order belongs to the lowest failing term of the
        // field.
        errors[chunk] = std::move(st.error());
        return;
      }
    }
  });
  for (auto& e : errors) {
    if (e) return fail(std::move(*e));
  }
  // Runs after all terms are in place, because load_term stores into the postings by term index.
  f.compact_short_postings();
  return f;
}

}  // namespace

Status write_inverted_index(const std::string& seg_dir, const index::InvertedMap& inverted) {
  const fs::path dir = fs::path(seg_dir) / "inverted";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + dir.string() + ": "));
  std::vector<FieldManifest> manifest;
  std::vector<const index::FrozenFieldIndex*> fields;
  for (const auto& [id, f] : inverted) {
    // The manifest entry and the field pointer are added in the same step, so one index serves
    // both vectors in the parallel loop.
    manifest.push_back(FieldManifest{id, static_cast<std::uint32_t>(f.terms.size()), f.total_docs,
                                     f.avg_doc_length});
    fields.push_back(&f);
  }
  // Three files per field, all independent: written in parallel; the first failure in map
  // order is the result.
  std::vector<Status> results(3 * fields.size());
  // The index encodes field and file: k = 7 is field 7 / 3 = 2 and file 7 % 3 = 1, its
  // frequencies. Each task stores only results[k].
  tbb::parallel_for(std::size_t{0}, results.size(), [&](std::size_t k) {
    const std::uint16_t id = manifest[k / 3].field_id;
    const index::FrozenFieldIndex& f = *fields[k / 3];
    switch (k % 3) {
      case 0:
        results[k] = write_bitmaps(field_file(dir, id, "bitmaps"), f);
        break;
      case 1:
        results[k] = write_freqs(field_file(dir, id, "freqs"), f);
        break;
      default:
        results[k] = write_keys(field_file(dir, id, "keys"), f);
        break;
    }
  });
  // Returning here leaves the manifest unwritten, so a failed save does not announce files that
  // are incomplete.
  for (Status& st : results) {
    if (!st) return st;
  }
  return common::write_container_file((dir / "manifest.bin").string(), manifest_json(manifest));
}

Result<index::InvertedMap> load_inverted_index(const std::string& seg_dir) {
  const fs::path dir = fs::path(seg_dir) / "inverted";
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) return index::InvertedMap{};
  auto payload = common::read_container_file((dir / "manifest.bin").string());
  if (!payload) return fail(payload.error());
  auto manifest = parse_manifest(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!manifest) return fail(manifest.error());
  // Fields are independent files: loaded side by side; the first failure in manifest order
  // is the result.
  std::vector<std::optional<Result<index::FrozenFieldIndex>>> fields(manifest->size());
  // The optional gives every task an empty slot to fill. All slots are set once the loop has
  // returned, which is why they are opened below without a test.
  tbb::parallel_for(std::size_t{0}, fields.size(),
                    [&](std::size_t k) { fields[k] = load_field(dir, (*manifest)[k]); });
  index::InvertedMap out;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (!*fields[k]) return fail(std::move(fields[k]->error()));
    // If the manifest lists a field id twice, the later entry replaces the earlier one.
    out.insert_or_assign((*manifest)[k].field_id, std::move(**fields[k]));
  }
  return out;
}

}  // namespace halvex::persistence
