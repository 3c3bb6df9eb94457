// Vector phase of segment finishing: matrix, normalisation, graph and quantiser per field.
#include "vector/build_vector_index.hpp"

#include <atomic>
#include <cmath>
#include <new>

#include "common/log.hpp"
#include "vector/hnsw.hpp"
#include "vector/quantizer.hpp"

namespace halvex::vector {
namespace {

// The cast to 64 bits comes before the shift, since 16 << 30 = 17,179,869,184 does not fit in a
// 32-bit int.
constexpr std::uint64_t kDefaultLimit = std::uint64_t{16} << 30;
constexpr std::string_view kTarget = "halvex::ingest::builder";
std::atomic<std::uint64_t> g_limit{kDefaultLimit};

}  // namespace

bool is_vector_field(const schema::FieldDef& field) {
  return field.type.code == schema::FieldType::FloatArray && field.num_dim.value_or(0) > 0;
}

void set_max_vector_memory_bytes(std::uint64_t bytes) {
  g_limit.store(bytes == 0 ? kDefaultLimit : bytes);
}
std::uint64_t max_vector_memory_bytes() { return g_limit.load(); }

Roaring vector_presence(const index::DocStore& store, std::uint16_t field_id, std::uint16_t dim) {
  Roaring out;
  const index::DocColumn* column = store.column(field_id);
  const auto* fa = column != nullptr ? column->as<index::DocColumn::FloatArray>() : nullptr;
  // A missing column, a column of another type and a zero dimension all give an empty set, not an
  // error.
  if (fa == nullptr || dim == 0) return out;
  for (std::uint32_t r : fa->presence) {
    // Row r needs both offsets[r] and offsets[r + 1]. The set iterates in ascending order, so once
    // one row lacks its end offset the later ones do too.
    if (std::size_t{r} + 1 >= fa->offsets.size()) break;
    const std::uint32_t begin = fa->offsets[r], end = fa->offsets[r + 1];
    // The order check comes before the subtraction because the offsets are unsigned and a reversed
    // pair would wrap to a huge length.
    if (end >= begin && end - begin == dim && end <= fa->elements.size()) out.add(r);
  }
  return out;
}

std::shared_ptr<const index::VectorIndex> build_vector_index(const schema::FieldDef& field,
                                                             std::uint16_t field_id,
                                                             const index::DocStore& store,
                                                             std::uint32_t doc_count) {
  const std::uint16_t dim = field.num_dim.value_or(0);
  const std::uint64_t n = doc_count;
  // Counts the float matrix only, not the graph or the codes: 1,000,000 documents of 768
  // dimensions take 3,072,000,000 bytes, which the shift by 30 logs as 2.
  const std::uint64_t bytes = n * dim * 4;
  const std::uint64_t limit = max_vector_memory_bytes();
  const auto skip = [&] {
    log::error(kTarget, "Vector storage exceeds memory limit, skipping field",
               {{"field", field.name},
                {"docs", n},
                {"dim", std::uint64_t{dim}},
                {"vector_gb", bytes >> 30},
                {"limit_gb", limit >> 30}});
    return nullptr;
  };
  if (bytes > limit) return skip();
  if (bytes > limit / 2) {
    log::warn(kTarget, "Vector storage exceeds 50% of memory limit",
              {{"field", field.name}, {"vector_gb", bytes >> 30}});
  }
  try {
    auto vi = std::make_shared<index::VectorIndex>();
    vi->dim = dim;
    vi->vec_dist = field.vec_dist.value_or(schema::VecDist::Cosine);
    vi->metric = vi->vec_dist;
    // Each document gets a row, with or without a vector, so row r starts at r * dim and row
    // numbers equal document numbers. Rows without a vector stay zero.
    vi->vectors.assign(n * dim, 0.0f);
    vi->present = vector_presence(store, field_id, dim);
    if (!vi->present.isEmpty()) {
      const auto& fa = *store.column(field_id)->as<index::DocColumn::FloatArray>();
      for (std::uint32_t r : vi->present) {
        if (r >= n) break;
        std::copy_n(fa.elements.begin() + fa.offsets[r], dim, vi->vectors.begin() + r * dim);
      }
    }
    // With unit-length rows the inner product equals the cosine, so the graph can use the cheaper
    // metric while `vec_dist` keeps the field's own setting. A row (3, 4) has s = 25 and f = 0.2
    // and becomes (0.6, 0.8); an all-zero row is left as it is.
    if (vi->vec_dist == schema::VecDist::Cosine && n > 0) {
      for (std::uint64_t r = 0; r < n; ++r) {
        float* row = vi->vectors.data() + r * dim;
        float s = 0;
        for (std::uint16_t k = 0; k < dim; ++k) s += row[k] * row[k];
        if (s > 0) {
          const float f = 1.0f / std::sqrt(s);
          for (std::uint16_t k = 0; k < dim; ++k) row[k] *= f;
        }
      }
      vi->metric = schema::VecDist::Ip;
    }
    // Must follow the normalisation, as both the row values and `metric` may have changed there.
    vi->graph =
        build_hnsw_graph(vi->vectors, static_cast<std::uint32_t>(n), dim, vi->metric, &vi->present);
    if (dim >= kQuantizerMinDim && n > 0) {
      vi->quantizer = make_binary_quantizer(dim);
      QuantizedRows q =
          quantize_vectors(*vi->quantizer, vi->vectors, static_cast<std::uint32_t>(n));
      vi->codes = std::move(q.codes);
      vi->norms = std::move(q.norms);
    }
    return vi;
  } catch (const std::bad_alloc&) {
    // Unwinding has already released the partly built index, so the caller gets null just as when
    // the limit is exceeded.
    return skip();
  }
}

}  // namespace halvex::vector
