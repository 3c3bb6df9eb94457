// HNSW construction and search.
#include "vector/hnsw.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <thread>

#include "vector/distance.hpp"

namespace halvex::vector {
namespace {

struct Farther {
  bool operator()(const Neighbour& a, const Neighbour& b) const { return closer(b, a); }
};
struct Closer {
  bool operator()(const Neighbour& a, const Neighbour& b) const { return closer(a, b); }
};

// Per-thread visited marks stamped with a search number, so no clearing per search.
class Visited {
 public:
  explicit Visited(std::size_t n) {
    thread_local std::vector<std::uint32_t> marks;
    thread_local std::uint32_t epoch = 0;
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
  std::uint32_t* marks_;
  std::uint32_t epoch_;
};

// Heap storage reused by every search of a thread.
struct SearchHeaps {
  std::vector<Neighbour> candidates;  // min-heap by closeness (Farther as the comparator)
  std::vector<Neighbour> results;     // max-heap: the farthest kept result on top
};

SearchHeaps& thread_heaps() {
  thread_local SearchHeaps heaps;
  heaps.candidates.clear();
  heaps.results.clear();
  return heaps;
}

// The layer search over any neighbour source: `for_each(c, fn)` calls fn(u) per neighbour.
template <class ForEach>
std::vector<Neighbour> layer_search(std::size_t n, std::uint32_t start, float start_distance,
                                    std::size_t ef, const Roaring* filter, ForEach&& for_each,
                                    auto&& distance_to) {
  Visited visited(n);
  SearchHeaps& heaps = thread_heaps();
  auto& candidates = heaps.candidates;
  auto& results = heaps.results;
  const Farther farther;
  const Closer closer_first;
  const auto push_candidate = [&](const Neighbour& x) {
    candidates.push_back(x);
    std::push_heap(candidates.begin(), candidates.end(), farther);
  };
  const auto push_result = [&](const Neighbour& x) {
    results.push_back(x);
    std::push_heap(results.begin(), results.end(), closer_first);
  };
  const auto pop_result = [&] {
    std::pop_heap(results.begin(), results.end(), closer_first);
    results.pop_back();
  };
  visited.visit(start);
  push_candidate({start, start_distance});
  push_result({start, start_distance});
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), farther);
    const Neighbour c = candidates.back();
    candidates.pop_back();
    if (results.size() >= ef && closer(results.front(), c)) break;
    for_each(c.node, [&](std::uint32_t u) {
      if (u >= n || !visited.visit(u)) return;
      const Neighbour x{u, distance_to(u)};
      // x is not closer than the worst kept result.
      if (results.size() >= ef && !closer(x, results.front())) return;
      push_candidate(x);
      if (filter != nullptr && !filter->contains(u)) return;
      push_result(x);
      if (results.size() > ef) pop_result();
    });
  }
  std::sort(results.begin(), results.end(), closer_first);
  return std::vector<Neighbour>(results.begin(), results.end());
}

// Reader-writer spin lock of one neighbour list.
class ListLock {
 public:
  void lock_shared() {
    for (;;) {
      std::int32_t s = state_.load(std::memory_order_relaxed);
      if (s >= 0 && state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return;
      std::this_thread::yield();
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }
  void lock() {
    for (;;) {
      std::int32_t s = 0;
      if (state_.compare_exchange_weak(s, -1, std::memory_order_acquire)) return;
      std::this_thread::yield();
    }
  }
  void unlock() { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::int32_t> state_{0};
};

struct NodeList {
  ListLock lock;
  std::vector<std::uint32_t> ids;
};

// Layer 0 keeps each list inline next to its lock: one cache line run per expansion.
struct BaseList {
  ListLock lock;
  std::uint32_t count = 0;
  std::array<std::uint32_t, 32> ids;
};

class GraphBuilder {
 public:
  GraphBuilder(const float* vectors, std::uint32_t n, std::uint16_t dim, schema::VecDist metric,
               std::uint32_t max_level)
      : vectors_(vectors), n_(n), dim_(dim), metric_(metric), distance_(graph_distance_fn(metric)) {
    base_ = std::make_unique<BaseList[]>(n);
    layers_.reserve(max_level + 1);
    layers_.emplace_back();  // layer 0 lives in base_
    for (std::uint32_t l = 1; l <= max_level; ++l) {
      layers_.emplace_back(std::make_unique<NodeList[]>(n));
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
      std::vector<std::uint32_t> selected = select_neighbors(found, limit, vectors_, dim_, metric_);
      set_list(l, q, selected);
      for (std::uint32_t v : selected) {
        if (v != q) add_link(l, v, q, limit);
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
      for (std::uint32_t v = 0; v < n_; ++v) {
        const ListCopy ids = copy_list(static_cast<std::uint32_t>(l), v);
        const std::size_t c = std::min<std::size_t>(ids.count, layer.stride);
        std::copy_n(ids.begin(), c, layer.neighbours.begin() + std::size_t{v} * layer.stride);
        layer.counts[v] = static_cast<std::uint16_t>(c);
      }
      g.layers.push_back(std::move(layer));
    }
    return g;
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr std::size_t kM = 16, kM0 = 32, kEf = 200;

  const float* row(std::uint32_t r) const { return vectors_ + std::size_t{r} * dim_; }
  // Replaces `ids` by select_neighbors of them measured from node v.
  void prune(std::vector<std::uint32_t>& ids, std::uint32_t v, std::size_t limit) const {
    std::vector<Neighbour> c;
    c.reserve(ids.size());
    for (std::uint32_t u : ids) c.push_back({u, dist(row(v), u)});
    std::sort(c.begin(), c.end(), closer);
    ids = select_neighbors(c, limit, vectors_, dim_, metric_);
  }
  float dist(const float* q, std::uint32_t u) const { return distance_(q, row(u), dim_); }
  // A list holds at most kM0 ids outside its lock (it is pruned under the lock).
  struct ListCopy {
    std::array<std::uint32_t, kM0> ids;
    std::size_t count = 0;
    const std::uint32_t* begin() const { return ids.data(); }
    const std::uint32_t* end() const { return ids.data() + count; }
  };
  ListCopy copy_list(std::uint32_t l, std::uint32_t v) {
    ListCopy out;
    if (l == 0) {
      BaseList& list = base_[v];
      list.lock.lock_shared();
      out.count = list.count;
      std::copy_n(list.ids.begin(), out.count, out.ids.begin());
      list.lock.unlock_shared();
      return out;
    }
    NodeList& list = layers_[l][v];
    list.lock.lock_shared();
    out.count = std::min(list.ids.size(), out.ids.size());
    std::copy_n(list.ids.begin(), out.count, out.ids.begin());
    list.lock.unlock_shared();
    return out;
  }
  void set_list(std::uint32_t l, std::uint32_t v, const std::vector<std::uint32_t>& ids) {
    if (l == 0) {
      BaseList& list = base_[v];
      std::lock_guard lock(list.lock);
      list.count = static_cast<std::uint32_t>(std::min(ids.size(), list.ids.size()));
      std::copy_n(ids.begin(), list.count, list.ids.begin());
      return;
    }
    NodeList& list = layers_[l][v];
    std::lock_guard lock(list.lock);
    list.ids = ids;
  }
  // Adds q to v's list, pruning it back to `limit` when it overflows.
  void add_link(std::uint32_t l, std::uint32_t v, std::uint32_t q, std::size_t limit) {
    if (l == 0) {
      BaseList& list = base_[v];
      std::lock_guard lock(list.lock);
      if (list.count < limit) {
        list.ids[list.count++] = q;
        return;
      }
      std::vector<std::uint32_t> ids(list.ids.begin(), list.ids.begin() + list.count);
      ids.push_back(q);
      prune(ids, v, limit);
      list.count = static_cast<std::uint32_t>(std::min(ids.size(), list.ids.size()));
      std::copy_n(ids.begin(), list.count, list.ids.begin());
      return;
    }
    NodeList& list = layers_[l][v];
    std::lock_guard lock(list.lock);
    list.ids.push_back(q);
    if (list.ids.size() > limit) prune(list.ids, v, limit);
  }
  Neighbour greedy(std::uint32_t l, std::uint32_t c, float cd, const float* q) {
    for (;;) {
      std::uint32_t best = c;
      float bd = cd;
      for (std::uint32_t u : copy_list(l, c)) {
        const float d = dist(q, u);
        if (d < bd) {
          bd = d;
          best = u;
        }
      }
      if (best == c) return {c, cd};
      c = best;
      cd = bd;
    }
  }
  std::vector<Neighbour> search(std::uint32_t e, float ed, const float* q, std::uint32_t l) {
    return layer_search(
        n_, e, ed, kEf, nullptr,
        [&](std::uint32_t c, auto&& fn) {
          const ListCopy ids = copy_list(l, c);
          for (std::uint32_t u : ids) __builtin_prefetch(row(u));
          for (std::uint32_t u : ids) fn(u);
        },
        [&](std::uint32_t u) { return dist(q, u); });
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

  const float* vectors_;
  std::uint32_t n_;
  std::uint16_t dim_;
  schema::VecDist metric_;
  GraphDistanceFn distance_;
  std::unique_ptr<BaseList[]> base_;
  std::vector<std::unique_ptr<NodeList[]>> layers_;  // [0] unused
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
  std::vector<std::uint32_t> kept;
  if (m >= candidates.size()) {
    for (const Neighbour& c : candidates) kept.push_back(c.node);
    return kept;
  }
  std::vector<bool> taken(candidates.size(), false);
  const GraphDistanceFn distance = graph_distance_fn(metric);
  for (std::size_t i = 0; i < candidates.size() && kept.size() < m; ++i) {
    const Neighbour& c = candidates[i];
    const float* cv = vectors + std::size_t{c.node} * dim;
    bool keep = true;
    for (std::uint32_t k : kept) {
      // Graph distances: smaller is closer for every metric.
      if (!(c.distance <= distance(cv, vectors + std::size_t{k} * dim, dim))) {
        keep = false;
        break;
      }
    }
    if (keep) {
      kept.push_back(c.node);
      taken[i] = true;
    }
  }
  for (std::size_t i = 0; i < candidates.size() && kept.size() < m; ++i) {
    if (!taken[i]) kept.push_back(candidates[i].node);
  }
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

Neighbour greedy_closest(const GraphView& g, std::size_t layer, std::uint32_t start,
                         const float* query) {
  const index::HnswLayer& l = g.graph->layers[layer];
  const GraphDistanceFn distance = graph_distance_fn(g.metric);
  const auto dist = [&](std::uint32_t u) {
    return distance(query, g.vectors + std::size_t{u} * g.dim, g.dim);
  };
  std::uint32_t c = start;
  float cd = dist(c);
  for (;;) {
    std::uint32_t best = c;
    float bd = cd;
    const std::uint32_t* list = l.neighbours.data() + std::size_t{c} * l.stride;
    for (std::uint16_t i = 0; i < l.counts[c]; ++i) {
      const float d = dist(list[i]);
      if (d < bd) {
        bd = d;
        best = list[i];
      }
    }
    if (best == c) return {c, cd};
    c = best;
    cd = bd;
  }
}

std::vector<Neighbour> search_layer(const GraphView& g, std::uint32_t start, const float* query,
                                    std::size_t ef, std::size_t layer, const Roaring* filter) {
  const index::HnswLayer& l = g.graph->layers[layer];
  const GraphDistanceFn distance = graph_distance_fn(g.metric);
  const auto dist = [&](std::uint32_t u) {
    return distance(query, g.vectors + std::size_t{u} * g.dim, g.dim);
  };
  return layer_search(
      l.counts.size(), start, dist(start), std::max<std::size_t>(ef, 1), filter,
      [&](std::uint32_t c, auto&& fn) {
        const std::uint32_t* list = l.neighbours.data() + std::size_t{c} * l.stride;
        const std::uint16_t count = l.counts[c];
        for (std::uint16_t i = 0; i < count; ++i) {
          __builtin_prefetch(g.vectors + std::size_t{list[i]} * g.dim);
        }
        for (std::uint16_t i = 0; i < count; ++i) fn(list[i]);
      },
      dist);
}

std::vector<Neighbour> knn_search(const GraphView& g, const float* query, std::size_t k,
                                  std::size_t ef, const Roaring* filter) {
  if (!g.graph->entry_point || g.graph->layers.empty()) return {};
  std::uint32_t c = *g.graph->entry_point;
  for (std::size_t l = g.graph->layers.size() - 1; l >= 1; --l) {
    c = greedy_closest(g, l, c, query).node;
  }
  return search_layer(g, c, query, std::max(ef, k), 0, filter);
}

}  // namespace halvex::vector
