// Writes the binary seed inputs of the fuzz harnesses from real data: the component files of
// the fuzz segment, FSTs, containers and binary document records.
// Usage: fuzz_make_seeds <tests/fuzz/corpus>   (built by the fuzz preset only)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/container_file.hpp"
#include "common/fst.hpp"
#include "fuzz_segment.hpp"
#include "fuzz_support.hpp"
#include "persistence/binary_document.hpp"
#include "persistence/bitmap_files.hpp"
#include "persistence/docstore_files.hpp"
#include "persistence/filter_files.hpp"
#include "persistence/geo_files.hpp"
#include "persistence/inverted_files.hpp"
#include "persistence/sort_files.hpp"
#include "persistence/typo_prefix_files.hpp"
#include "persistence/vector_files.hpp"

namespace {

using namespace halvex;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Saves the fuzz segment through the regular persistence writers into a scratch directory, then
// repackages those files as inputs in the layouts the harnesses expect. payload_of strips the
// container from a file, with_selector and frame add the leading bytes, and put stores the result
// under the corpus. The component files must all be written before the repackaging starts. Scratch
// files vanish at exit; the corpus stays. A file that cannot be opened reads as empty.
Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Stops the run if the file does not decode as a container, so a damaged component never becomes a
// seed.
Bytes payload_of(const fs::path& p) {
  auto decoded = common::decode_container(read_all(p));
  FUZZ_CHECK(decoded.has_value());
  return *decoded;
}

void put(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  fs::create_directories(dir);
  fuzz::write_bytes(dir / name, bytes);
}

// Puts one control byte before the payload. For the FST seeds the value 1 is odd, which makes that
// harness recompute the trailing checksum.
Bytes with_selector(std::uint8_t selector, const Bytes& payload) {
  Bytes out{selector};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// [index][u16 length][bytes] for each file.
void frame(Bytes& out, std::uint8_t index, const Bytes& bytes) {
  // The length field has 16 bits; a longer file would have its size cut and the following frames
  // misread.
  FUZZ_CHECK(bytes.size() <= 0xffff);
  out.push_back(index);
  // Low byte first: 300 bytes are written as 44, then 1, since 1 * 256 + 44 = 300.
  out.push_back(static_cast<std::uint8_t>(bytes.size() & 0xff));
  out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <corpus dir>\n");
    return 2;
  }
  const fs::path corpus(argv[1]);
  const index::IndexSegment& seg = fuzz::fuzz_segment();
  const fs::path dir = fuzz::scratch_dir() / "seed";
  fs::create_directories(dir);
  const std::string d = dir.string();
  FUZZ_CHECK(persistence::write_all_docs_file(seg.all_docs, d));
  FUZZ_CHECK(persistence::write_bitmaps_file(seg, d));
  FUZZ_CHECK(persistence::write_string_filters_file(seg, d));
  FUZZ_CHECK(persistence::write_numeric_filters_file(seg, d));
  FUZZ_CHECK(persistence::write_bool_filters_file(seg, d));
  FUZZ_CHECK(persistence::write_geo_file(seg, d));
  FUZZ_CHECK(persistence::write_sort_indexes_file(seg, d));
  FUZZ_CHECK(persistence::write_symspell_file(seg, d));
  FUZZ_CHECK(persistence::write_prefix_map_file(seg, d));
  FUZZ_CHECK(persistence::write_prefix_transducer_file(seg.prefix_fst.bytes(), d));
  FUZZ_CHECK(persistence::write_vectors_file(seg, d));
  FUZZ_CHECK(persistence::save_docstore(seg.docs, d, "seed", d));
  FUZZ_CHECK(persistence::write_inverted_index(d, seg.inverted));

  // Single-file loaders: selector byte, then the payload (the harness adds the container).
  const fs::path sc = corpus / "segment_components";
  // The position is the selector byte, from 0 for all_docs.bin to 9 for vectors.bin; 10, 11 and 12
  // are used further down. Reordering the list changes what the seeds select.
  const char* singles[] = {"all_docs.bin",        "bitmaps.bin",      "string_filters.bin",
                           "numeric_filters.bin", "bool_filters.bin", "geo.bin",
                           "sort_indexes.bin",    "symspell.bin",     "prefix_map.bin",
                           "vectors.bin"};
  for (std::uint8_t i = 0; i < std::size(singles); ++i) {
    // A component without a file is skipped, and the others keep their selectors because i still
    // advances.
    if (!fs::exists(dir / singles[i])) continue;
    put(sc, std::string("seed_") + singles[i], with_selector(i, payload_of(dir / singles[i])));
  }
  put(sc, "seed_prefix_fst.bin", with_selector(12, payload_of(dir / "prefix_fst.bin")));

  // The document store: meta, ids and every column.
  {
    // Braces make this a single byte of value 10; parentheses would make ten zero bytes.
    Bytes in{10};
    frame(in, 0, payload_of(dir / "columnstore/meta.bin"));
    frame(in, 1, payload_of(dir / "columnstore/ids.bin"));
    // One step per field of the fuzz schema, so this bound has to follow the schema's field count.
    for (std::uint8_t c = 0; c < 16; ++c) {
      const fs::path col = dir / "columnstore" / ("col_" + std::to_string(c) + ".bin");
      // Columns follow meta (0) and ids (1), so column 15 gets index 17. A missing column leaves a
      // gap and does not shift the rest.
      if (fs::exists(col)) frame(in, 2 + c, payload_of(col));
    }
    put(sc, "seed_docstore", in);
  }
  // The inverted index, with the manifest cut down to fields 0 and 1.
  {
    Bytes in{11};
    const std::string manifest = R"({"version":1,"fields":[)";
    std::string fields;
    for (const auto& [id, f] : seg.inverted) {
      // The manifest must name no field whose files are not framed below, and that loop stops
      // after field 1.
      if (id > 1) continue;
      if (!fields.empty()) fields += ",";
      fields += "{\"field_id\":" + std::to_string(id) +
                ",\"num_terms\":" + std::to_string(f.terms.size()) +
                ",\"total_docs\":" + std::to_string(f.total_docs) +
                ",\"avg_doc_length\":" + std::to_string(f.avg_doc_length) + "}";
    }
    const std::string text = manifest + fields + "]}";
    frame(in, 0, Bytes(text.begin(), text.end()));
    for (std::uint8_t id = 0; id < 2; ++id) {
      const fs::path base = dir / "inverted" / ("field_" + std::to_string(id));
      // The keys file stands for the whole field: without it, none of the field's three frames are
      // written.
      if (!fs::exists(base.string() + "_keys.bin")) continue;
      // Three indexes per field after the manifest at 0: field 0 takes 1 to 3, field 1 takes 4 to
      // 6. Bitmaps and freqs go in as stored, while keys lose their container.
      frame(in, 1 + 3 * id, read_all(base.string() + "_bitmaps.bin"));
      frame(in, 2 + 3 * id, read_all(base.string() + "_freqs.bin"));
      frame(in, 3 + 3 * id, payload_of(base.string() + "_keys.bin"));
    }
    put(sc, "seed_inverted", in);
  }

  // FSTs: the segment's prefix transducer and a small map.
  put(corpus / "fst", "seed_prefix",
      with_selector(1, Bytes(seg.prefix_fst.bytes().begin(), seg.prefix_fst.bytes().end())));
  {
    common::FstBuilder b;
    // Keys are in ascending byte order, the order in which the FST harness expects them to stream
    // back. Some are prefixes of others, such as a, ab and abc.
    const char* keys[] = {"a", "ab", "abc", "b", "bcd", "caf\xC3\xA9", "zz"};
    std::uint64_t v = 1;
    // The values are powers of three: a gets 3, ab gets 9, and zz, the seventh key, gets 2187.
    for (const char* k : keys) FUZZ_CHECK(b.insert(k, v *= 3));
    const common::Fst f = b.finish();
    put(corpus / "fst", "seed_small", with_selector(1, Bytes(f.bytes().begin(), f.bytes().end())));
  }

  // Containers: the segment's all_docs.bin and a text payload.
  put(corpus / "container_file", "seed_all_docs", read_all(dir / "all_docs.bin"));
  {
    const std::string text = "{\"total\":8,\"num_columns\":16}";
    auto c = common::encode_container(Bytes(text.begin(), text.end()));
    FUZZ_CHECK(c.has_value());
    put(corpus / "container_file", "seed_text", *c);
  }

  // Binary documents: all fields, three records; and two fields, one record.
  const auto& fields = fuzz::fuzz_schema().fields;
  for (std::size_t field_count : {fields.size(), std::size_t{2}}) {
    // The header the harness reads: the field count, then the record count with its low byte
    // first, so 3, 0 means three records. Both seeds carry three.
    Bytes in{static_cast<std::uint8_t>(field_count), 3, 0};
    for (std::uint32_t i = 0; i < 3; ++i) {
      auto doc = seg.docs.get_document(i);
      FUZZ_CHECK(doc.has_value());
      // Keep only the values of the fields used.
      schema::TypedDocument cut;
      cut.id = doc->id;
      for (std::size_t k = 0; k < doc->field_ids.size(); ++k) {
        // Field ids are schema positions, so this test keeps exactly the prefix the harness will
        // decode with. Ids and values are pushed together to stay paired.
        if (doc->field_ids[k] < field_count) {
          cut.field_ids.push_back(doc->field_ids[k]);
          cut.values.push_back(doc->values[k]);
        }
      }
      auto rec =
          persistence::encode_document(cut, persistence::FieldList(fields.data(), field_count));
      FUZZ_CHECK(rec.has_value());
      // Records follow each other without separators, so the decoder finds where one ends by
      // decoding it with the same field list.
      in.insert(in.end(), rec->begin(), rec->end());
    }
    put(corpus / "binary_document", "seed_fields_" + std::to_string(field_count), in);
  }
  std::printf("seeds written to %s\n", corpus.c_str());
  return 0;
}
