// HNSW construction and search.
#include "vector/hnsw.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <span>
#include <thread>

#include "vector/distance.hpp"

namespace halvex::vector {
namespace {

// (distance, node) as one integer in the order of closer(): NaN last, -0 equal to +0, ties by
// node number. Heaps compare these keys instead of calling closer().
inline std::uint64_t order_key(float d, std::uint32_t node) {
  std::uint32_t b = std::bit_cast<std::uint32_t>(d);
  if (d != d) {
    b = 0xFFFFFFFFu;
  } else {
    if (b == 0x80000000u) b = 0;
    b = (b & 0x80000000u) != 0 ? ~b : (b | 0x80000000u);
  }
  return (std::uint64_t{b} << 32) | node;
}
inline std::uint32_t key_node(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

// Per-thread visited marks stamped with a search number, so no clearing per search.
class Visited {
 public:
  explicit Visited(std::size_t n) {
    thread_local std::vector<std::uint16_t> marks;
    thread_local std::uint16_t epoch = 0;
    if (marks.size() < n) marks.resize(n, 0);
    if (++epoch == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      epoch = 1;
    }
    marks_ = marks.data();
    epoch_ = epoch;
  }
  // True when `v` was not yet visited (and marks it).
  bool visit(std::uint32_t v) {
    if (marks_[v] == epoch_) return false;
    marks_[v] = epoch_;
    return true;
  }

 private:
  std::uint16_t* marks_;
  std::uint16_t epoch_;
};

struct Kept {
  std::uint64_t key;
  float distance;
};

// Heap storage reused by every search of a thread.
struct SearchHeaps {
  std::vector<std::uint64_t> candidates;  // min-heap of keys
  std::vector<Kept> results;              // max-heap: the farthest kept result on top
};

SearchHeaps& thread_heaps() {
  thread_local SearchHeaps heaps;
  heaps.candidates.clear();
  heaps.results.clear();
  return heaps;
}

// Loads a row into the cache ahead of its distance.
inline void prefetch_row(const float* row, std::size_t bytes) {
  // Every line the row touches: rows need not start on a line.
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(row) & ~std::uintptr_t{63};
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(row) + bytes - 1;
  for (std::uintptr_t a = first; a <= last; a += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(a));
  }
}

// Neighbours handled per batch: their visited marks first, then their rows in flight together.
inline constexpr std::size_t kBatch = 32;

// Graph distances to rows of the matrix, four at a time where there are four.
struct RowDistances {
  const float* vectors;
  std::uint16_t dim;
  GraphDistanceFn one;
  GraphDistance4Fn four;

  RowDistances(const float* v, std::uint16_t d, schema::VecDist metric)
      : vectors(v), dim(d), one(graph_distance_fn(metric)), four(graph_distance4_fn(metric)) {}
  const float* row(std::uint32_t u) const { return vectors + std::size_t{u} * dim; }
  float to(const float* a, std::uint32_t u) const { return one(a, row(u), dim); }
  // out[i] = to(a, ids[i]) for i < count.
  void many(const float* a, const std::uint32_t* ids, std::size_t count, float* out) const {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      const float* b[4] = {row(ids[i]), row(ids[i + 1]), row(ids[i + 2]), row(ids[i + 3])};
      four(a, b, dim, out + i);
    }
    for (; i < count; ++i) out[i] = to(a, ids[i]);
  }
};

// The layer search over any neighbour source. `list_of(c, buf)` gives c's neighbours (a span,
// possibly into `buf`); `prefetch_list(c)` hints the list of the next candidate.
template <class ListOf, class PrefetchList>
std::vector<Neighbour> layer_search(std::size_t n, std::uint32_t start, float start_distance,
                                    std::size_t ef, const Roaring* filter,
                                    const RowDistances& distances, const float* query,
                                    ListOf&& list_of, PrefetchList&& prefetch_list) {
  Visited visited(n);
  SearchHeaps& heaps = thread_heaps();
  auto& candidates = heaps.candidates;
  auto& results = heaps.results;
  const auto farther_key = [](std::uint64_t a, std::uint64_t b) { return a > b; };
  const auto nearer_kept = [](const Kept& a, const Kept& b) { return a.key < b.key; };
  const std::size_t row_bytes = std::size_t{distances.dim} * sizeof(float);
  visited.visit(start);
  const std::uint64_t start_key = order_key(start_distance, start);
  candidates.push_back(start_key);
  results.push_back({start_key, start_distance});
  std::array<std::uint32_t, kBatch> buf;
  std::array<std::uint32_t, kBatch> todo;
  std::array<float, kBatch> todo_distance;
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), farther_key);
    const std::uint64_t c = candidates.back();
    candidates.pop_back();
    if (results.size() >= ef && results.front().key < c) break;
    if (!candidates.empty()) prefetch_list(key_node(candidates.front()));
    const std::span<const std::uint32_t> list = list_of(key_node(c), buf);
    for (std::size_t base = 0; base < list.size(); base += kBatch) {
      const std::size_t end = std::min(list.size(), base + kBatch);
      std::size_t t = 0;
      for (std::size_t i = base; i < end; ++i) {
        const std::uint32_t u = list[i];
        if (u < n && visited.visit(u)) todo[t++] = u;
      }
      for (std::size_t j = 0; j < t; ++j) prefetch_row(distances.row(todo[j]), row_bytes);
      distances.many(query, todo.data(), t, todo_distance.data());
      for (std::size_t j = 0; j < t; ++j) {
        const std::uint32_t u = todo[j];
        const float d = todo_distance[j];
        const std::uint64_t key = order_key(d, u);
        // Not closer than the worst kept result.
        if (results.size() >= ef && key > results.front().key) continue;
        candidates.push_back(key);
        std::push_heap(candidates.begin(), candidates.end(), farther_key);
        if (filter != nullptr && !filter->contains(u)) continue;
        results.push_back({key, d});
        std::push_heap(results.begin(), results.end(), nearer_kept);
        if (results.size() > ef) {
          std::pop_heap(results.begin(), results.end(), nearer_kept);
          results.pop_back();
        }
      }
    }
  }
  std::sort(results.begin(), results.end(), nearer_kept);
  std::vector<Neighbour> out(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    out[i] = {key_node(results[i].key), results[i].distance};
  }
  return out;
}

// The greedy rule over any neighbour source: move to a strictly closer neighbour until none is.
template <class ListOf>
Neighbour greedy_walk(std::uint32_t c, float cd, const RowDistances& distances, const float* query,
                      ListOf&& list_of) {
  std::array<std::uint32_t, kBatch> buf;
  std::array<float, kBatch> d;
  for (;;) {
    std::uint32_t best = c;
    float bd = cd;
    const std::span<const std::uint32_t> list = list_of(c, buf);
    for (std::uint32_t u : list) __builtin_prefetch(distances.row(u));
    for (std::size_t base = 0; base < list.size(); base += kBatch) {
      const std::size_t count = std::min(kBatch, list.size() - base);
      distances.many(query, list.data() + base, count, d.data());
      for (std::size_t i = 0; i < count; ++i) {
        if (d[i] < bd) {
          bd = d[i];
          best = list[base + i];
        }
      }
    }
    if (best == c) return {c, cd};
    c = best;
    cd = bd;
  }
}

// Spin lock of one neighbour list with a version: a writer holds it alone (the version is odd
// meanwhile); a reader copies the list without writing to the lock and copies again when a
// writer was inside, so readers never wait for each other nor bounce its cache line.
class ListLock {
 public:
  void lock() {
    for (unsigned spins = 0;; ++spins) {
      std::uint32_t v = version_.load(std::memory_order_relaxed);
      if ((v & 1) == 0 && version_.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) {
        std::atomic_thread_fence(std::memory_order_release);
        return;
      }
      backoff(spins);
    }
  }
  void unlock() { version_.fetch_add(1, std::memory_order_release); }
  // unlock(), returning the version it leaves.
  std::uint32_t unlock_at() { return version_.fetch_add(1, std::memory_order_release) + 1; }
  // Locks only when no writer came in since `version` (from unlock_at).
  bool try_lock_at(std::uint32_t version) {
    if (!version_.compare_exchange_strong(version, version + 1, std::memory_order_acquire)) {
      return false;
    }
    std::atomic_thread_fence(std::memory_order_release);
    return true;
  }
  // Runs `copy` until one run saw no writer.
  template <class Copy>
  void read(Copy&& copy) const {
    for (unsigned spins = 0;; ++spins) {
      const std::uint32_t v = version_.load(std::memory_order_acquire);
      if ((v & 1) == 0) {
        copy();
        std::atomic_thread_fence(std::memory_order_acquire);
        if (version_.load(std::memory_order_relaxed) == v) return;
      }
      backoff(spins);
    }
  }

 private:
  static void backoff(unsigned spins) {
    if (spins < 64) {
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
  std::atomic<std::uint32_t> version_{0};
};

// List words are read while a writer may change them (the copy is then retried).
inline std::uint32_t load_word(const std::uint32_t& w) {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(w))
      .load(std::memory_order_relaxed);
}
inline void store_word(std::uint32_t& w, std::uint32_t v) {
  std::atomic_ref<std::uint32_t>(w).store(v, std::memory_order_relaxed);
}

// One neighbour list of at most Cap ids beside its lock; layer-0 lists start a cache line.
template <std::size_t Cap>
struct alignas(64) FixedList {
  ListLock lock;
  std::uint32_t count = 0;
  std::array<std::uint32_t, Cap> ids{};

  // Copies the list into `out` (Cap long); returns its length.
  std::size_t read(std::uint32_t* out) const {
    std::size_t c = 0;
    lock.read([&] {
      c = std::min<std::size_t>(load_word(count), Cap);
      for (std::size_t i = 0; i < c; ++i) out[i] = load_word(ids[i]);
    });
    return c;
  }
  // Under the lock.
  void assign(const std::uint32_t* in, std::size_t c) {
    c = std::min(c, Cap);
    for (std::size_t i = 0; i < c; ++i) store_word(ids[i], in[i]);
    store_word(count, static_cast<std::uint32_t>(c));
  }
};

inline constexpr std::size_t kM = 16, kM0 = 32;
static_assert(kBatch == kM0, "search buffers hold one layer-0 list");
using BaseList = FixedList<kM0>;
using UpperList = FixedList<kM>;

// select_neighbors into `out` (min(m, candidates) long); `kept_at` holds as many indices.
std::size_t select_into(std::span<const Neighbour> candidates, std::size_t m,
                        const RowDistances& distances, std::uint32_t* out, std::size_t* kept_at) {
  if (m >= candidates.size()) {
    for (std::size_t i = 0; i < candidates.size(); ++i) out[i] = candidates[i].node;
    return candidates.size();
  }
  std::size_t kept = 0;
  std::array<float, 4> d;
  for (std::size_t i = 0; i < candidates.size() && kept < m; ++i) {
    const Neighbour& c = candidates[i];
    const float* cv = distances.row(c.node);
    if (i + 1 < candidates.size()) __builtin_prefetch(distances.row(candidates[i + 1].node));
    // c stays when no kept node is closer to it than the base is (graph distances: smaller is
    // closer for every metric). The first kept node alone, then four at a time.
    bool keep = true;
    for (std::size_t j = 0; j < kept && keep;) {
      const std::size_t group = j == 0 || kept - j < 4 ? 1 : 4;
      distances.many(cv, out + j, group, d.data());
      for (std::size_t x = 0; x < group; ++x) {
        if (!(c.distance <= d[x])) {
          keep = false;
          break;
        }
      }
      j += group;
    }
    if (keep) {
      kept_at[kept] = i;
      out[kept++] = c.node;
    }
  }
  // Fill up with the closest candidates not kept (kept_at is ascending).
  const std::size_t first_pass = kept;
  std::size_t next_kept = 0;
  for (std::size_t i = 0; i < candidates.size() && kept < m; ++i) {
    if (next_kept < first_pass && kept_at[next_kept] == i) {
      ++next_kept;
      continue;
    }
    out[kept++] = candidates[i].node;
  }
  return kept;
}

class GraphBuilder {
 public:
  GraphBuilder(const float* vectors, std::uint32_t n, std::uint16_t dim, schema::VecDist metric,
               std::uint32_t max_level)
      : distances_(vectors, dim, metric), n_(n) {
    base_ = std::make_unique<BaseList[]>(n);
    upper_.reserve(max_level);
    for (std::uint32_t l = 1; l <= max_level; ++l) {
      upper_.push_back(std::make_unique<std::atomic<UpperList*>[]>(n));
    }
  }
  GraphBuilder(const GraphBuilder&) = delete;
  GraphBuilder& operator=(const GraphBuilder&) = delete;
  ~GraphBuilder() {
    for (auto& layer : upper_) {
      for (std::uint32_t v = 0; v < n_; ++v) delete layer[v].load(std::memory_order_relaxed);
    }
  }

  void insert(std::uint32_t q) {
    const std::uint32_t level = node_level(q);
    const float* qv = row(q);
    for (;;) {
      std::uint32_t none = kNone;
      if (entry_.load() == kNone) {
        if (entry_.compare_exchange_strong(none, q)) {
          raise_top(level, q, /*store_entry=*/false);
          return;
        }
      }
      break;
    }
    const std::uint32_t top = top_level_.load();
    std::uint32_t e = entry_.load();
    float ed = dist(qv, e);
    for (std::uint32_t l = top; l > level; --l) {
      const Neighbour g = greedy(l, e, ed, qv);
      e = g.node;
      ed = g.distance;
    }
    for (std::uint32_t l = std::min(top, level) + 1; l-- > 0;) {
      const std::size_t limit = l == 0 ? kM0 : kM;
      const std::vector<Neighbour> found = search(e, ed, qv, l);
      std::array<std::uint32_t, kM0> selected;
      std::array<std::size_t, kM0> kept_at;
      const std::size_t count =
          select_into(found, limit, distances_, selected.data(), kept_at.data());
      set_list(l, q, selected.data(), count);
      for (std::size_t i = 0; i < count; ++i) {
        if (selected[i] != q) add_link(l, selected[i], q, limit);
      }
      if (!found.empty()) {
        e = found.front().node;
        ed = found.front().distance;
      }
    }
    if (level > top) raise_top(level, q, /*store_entry=*/true);
  }

  HnswGraph finish() {
    HnswGraph g;
    if (entry_.load() == kNone) return g;
    g.entry_point = entry_.load();
    g.max_level = top_level_.load();
    for (std::size_t l = 0; l <= g.max_level; ++l) {
      index::HnswLayer layer;
      layer.stride = l == 0 ? kM0 : kM;
      layer.neighbours.assign(std::size_t{n_} * layer.stride, 0);
      layer.counts.assign(n_, 0);
      std::array<std::uint32_t, kM0> ids;
      for (std::uint32_t v = 0; v < n_; ++v) {
        const std::size_t c =
            std::min<std::size_t>(read_list(static_cast<std::uint32_t>(l), v, ids), layer.stride);
        std::copy_n(ids.begin(), c, layer.neighbours.begin() + std::size_t{v} * layer.stride);
        layer.counts[v] = static_cast<std::uint16_t>(c);
      }
      g.layers.push_back(std::move(layer));
    }
    return g;
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr std::size_t kEf = 200;

  const float* row(std::uint32_t r) const { return distances_.row(r); }
  float dist(const float* q, std::uint32_t u) const { return distances_.to(q, u); }

  // Upper-layer lists are made on first write; a missing one reads as empty.
  UpperList* upper(std::uint32_t l, std::uint32_t v) const {
    return upper_[l - 1][v].load(std::memory_order_acquire);
  }
  UpperList& upper_for_write(std::uint32_t l, std::uint32_t v) {
    std::atomic<UpperList*>& slot = upper_[l - 1][v];
    UpperList* list = slot.load(std::memory_order_acquire);
    if (list != nullptr) return *list;
    auto fresh = std::make_unique<UpperList>();
    if (slot.compare_exchange_strong(list, fresh.get(), std::memory_order_acq_rel)) {
      return *fresh.release();
    }
    return *list;
  }

  // Copies v's list on layer l into `out` (kM0 long); returns its length.
  std::size_t read_list(std::uint32_t l, std::uint32_t v, std::array<std::uint32_t, kM0>& out) {
    if (l == 0) return base_[v].read(out.data());
    const UpperList* list = upper(l, v);
    return list == nullptr ? 0 : list->read(out.data());
  }
  std::span<const std::uint32_t> list_copy(std::uint32_t l, std::uint32_t v,
                                           std::array<std::uint32_t, kM0>& buf) {
    return {buf.data(), read_list(l, v, buf)};
  }

  void set_list(std::uint32_t l, std::uint32_t v, const std::uint32_t* ids, std::size_t count) {
    if (l == 0) {
      BaseList& list = base_[v];
      std::lock_guard lock(list.lock);
      list.assign(ids, count);
      return;
    }
    UpperList& list = upper_for_write(l, v);
    std::lock_guard lock(list.lock);
    list.assign(ids, count);
  }

  // Adds q to v's list, pruning it back to `limit` when it overflows. The pruning is worked
  // out without the lock from a copy and written only if no writer came in meanwhile (else
  // it starts over), so the list is locked for a few stores, never for the distances.
  template <std::size_t Cap>
  void append(FixedList<Cap>& list, std::uint32_t v, std::uint32_t q, std::size_t limit) {
    for (;;) {
      list.lock.lock();
      const std::size_t count = std::min<std::size_t>(load_word(list.count), Cap);
      if (count < limit) {
        store_word(list.ids[count], q);
        store_word(list.count, static_cast<std::uint32_t>(count + 1));
        list.lock.unlock();
        return;
      }
      std::array<std::uint32_t, Cap + 1> ids;
      for (std::size_t i = 0; i < count; ++i) ids[i] = load_word(list.ids[i]);
      const std::uint32_t version = list.lock.unlock_at();
      ids[count] = q;
      std::array<std::uint32_t, Cap + 1> kept;
      const std::size_t n = prune(v, ids.data(), count + 1, limit, kept.data());
      if (list.lock.try_lock_at(version)) {
        list.assign(kept.data(), n);
        list.lock.unlock();
        return;
      }
    }
  }
  // select_neighbors of `ids` measured from v, into `out`.
  std::size_t prune(std::uint32_t v, const std::uint32_t* ids, std::size_t count, std::size_t limit,
                    std::uint32_t* out) const {
    const std::size_t bytes = std::size_t{distances_.dim} * sizeof(float);
    for (std::size_t i = 0; i < count; ++i) prefetch_row(row(ids[i]), bytes);
    std::array<float, kM0 + 1> d;
    distances_.many(row(v), ids, count, d.data());
    std::array<Neighbour, kM0 + 1> c;
    for (std::size_t i = 0; i < count; ++i) c[i] = {ids[i], d[i]};
    std::sort(c.begin(), c.begin() + count,
              [](const Neighbour& a, const Neighbour& b) { return closer(a, b); });
    std::array<std::size_t, kM0 + 1> kept_at;
    return select_into({c.data(), count}, limit, distances_, out, kept_at.data());
  }
  void add_link(std::uint32_t l, std::uint32_t v, std::uint32_t q, std::size_t limit) {
    if (l == 0) {
      append(base_[v], v, q, limit);
    } else {
      append(upper_for_write(l, v), v, q, limit);
    }
  }

  Neighbour greedy(std::uint32_t l, std::uint32_t c, float cd, const float* q) {
    return greedy_walk(c, cd, distances_, q,
                       [&](std::uint32_t v, auto& buf) { return list_copy(l, v, buf); });
  }
  std::vector<Neighbour> search(std::uint32_t e, float ed, const float* q, std::uint32_t l) {
    return layer_search(
        n_, e, ed, kEf, nullptr, distances_, q,
        [&](std::uint32_t v, auto& buf) { return list_copy(l, v, buf); },
        [&](std::uint32_t v) {
          if (l == 0) {
            const char* p = reinterpret_cast<const char*>(&base_[v]);
            __builtin_prefetch(p);
            __builtin_prefetch(p + 64);
          }
        });
  }
  void raise_top(std::uint32_t level, std::uint32_t q, bool store_entry) {
    std::uint32_t cur = top_level_.load();
    while (cur < level) {
      if (top_level_.compare_exchange_weak(cur, level)) {
        if (store_entry) entry_.store(q);
        return;
      }
    }
  }

  RowDistances distances_;
  std::uint32_t n_;
  std::unique_ptr<BaseList[]> base_;
  std::vector<std::unique_ptr<std::atomic<UpperList*>[]>> upper_;  // layers 1..max_level
  std::atomic<std::uint32_t> top_level_{0};
  std::atomic<std::uint32_t> entry_{kNone};
};

}  // namespace

std::uint32_t node_level(std::uint32_t i) {
  const double u =
      static_cast<double>((std::uint64_t{i} * 2654435761ULL) & 0xFFFFFFFFULL) / 4294967295.0;
  const double l = std::floor(-std::log(std::max(u, 1e-10)) * 0.36067376022224085);
  return static_cast<std::uint32_t>(std::min(16.0, l));
}

std::vector<std::uint32_t> select_neighbors(std::span<const Neighbour> candidates, std::size_t m,
                                            const float* vectors, std::uint16_t dim,
                                            schema::VecDist metric) {
  const std::size_t most = std::min(m, candidates.size());
  std::vector<std::uint32_t> kept(most);
  std::vector<std::size_t> kept_at(most);
  kept.resize(
      select_into(candidates, m, RowDistances(vectors, dim, metric), kept.data(), kept_at.data()));
  return kept;
}

HnswGraph build_hnsw_graph(std::span<const float> vectors, std::uint32_t n, std::uint16_t dim,
                           schema::VecDist metric, const Roaring* nodes) {
  std::vector<std::uint32_t> order;
  if (nodes != nullptr) {
    order.resize(nodes->cardinality());
    nodes->toUint32Array(order.data());
    while (!order.empty() && order.back() >= n) order.pop_back();
  } else {
    order.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  }
  if (order.empty() || dim == 0 || vectors.size() < std::size_t{n} * dim) return HnswGraph{};
  std::uint32_t max_level = 0;
  for (std::uint32_t v : order) max_level = std::max(max_level, node_level(v));
  GraphBuilder builder(vectors.data(), n, dim, metric, max_level);
  const std::size_t sequential =
      order.size() < kParallelBuildNodes ? order.size() : std::size_t{1000};
  for (std::size_t i = 0; i < sequential; ++i) builder.insert(order[i]);
  if (sequential < order.size()) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(sequential, order.size(), 64),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i < r.end(); ++i) builder.insert(order[i]);
                      });
  }
  return builder.finish();
}

namespace {

// A built layer's list of v, read in place.
std::span<const std::uint32_t> layer_list(const index::HnswLayer& l, std::uint32_t v) {
  return {l.neighbours.data() + std::size_t{v} * l.stride, l.counts[v]};
}

Neighbour greedy_from(const GraphView& g, std::size_t layer, std::uint32_t start, float distance,
                      const RowDistances& distances, const float* query) {
  const index::HnswLayer& l = g.graph->layers[layer];
  return greedy_walk(start, distance, distances, query,
                     [&](std::uint32_t v, auto&) { return layer_list(l, v); });
}

std::vector<Neighbour> search_from(const GraphView& g, std::uint32_t start, float distance,
                                   const RowDistances& distances, const float* query,
                                   std::size_t ef, std::size_t layer, const Roaring* filter) {
  const index::HnswLayer& l = g.graph->layers[layer];
  return layer_search(
      l.counts.size(), start, distance, std::max<std::size_t>(ef, 1), filter, distances, query,
      [&](std::uint32_t v, auto&) { return layer_list(l, v); },
      [&](std::uint32_t v) {
        __builtin_prefetch(l.counts.data() + v);
        __builtin_prefetch(l.neighbours.data() + std::size_t{v} * l.stride);
      });
}

}  // namespace

Neighbour greedy_closest(const GraphView& g, std::size_t layer, std::uint32_t start,
                         const float* query) {
  const RowDistances distances(g.vectors, g.dim, g.metric);
  return greedy_from(g, layer, start, distances.to(query, start), distances, query);
}

std::vector<Neighbour> search_layer(const GraphView& g, std::uint32_t start, const float* query,
                                    std::size_t ef, std::size_t layer, const Roaring* filter) {
  const RowDistances distances(g.vectors, g.dim, g.metric);
  return search_from(g, start, distances.to(query, start), distances, query, ef, layer, filter);
}

std::vector<Neighbour> knn_search(const GraphView& g, const float* query, std::size_t k,
                                  std::size_t ef, const Roaring* filter) {
  if (!g.graph->entry_point || g.graph->layers.empty()) return {};
  const RowDistances distances(g.vectors, g.dim, g.metric);
  Neighbour c{*g.graph->entry_point, 0};
  c.distance = distances.to(query, c.node);
  for (std::size_t l = g.graph->layers.size() - 1; l >= 1; --l) {
    c = greedy_from(g, l, c.node, c.distance, distances, query);
  }
  return search_from(g, c.node, c.distance, distances, query, std::max(ef, k), 0, filter);
}

}  // namespace halvex::vector
