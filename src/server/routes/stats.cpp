// GET /metrics.json, GET /admin/stats and GET /stats.json. Both answers are generic maps,
// written with their keys in byte order.
#include "server/routes/stats.hpp"

#include <oneapi/tbb/task_arena.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "common/json_write.hpp"
#include "common/version.hpp"
#include "index/memory_sampler.hpp"
#include "observability/metrics.hpp"
#include "persistence/overlay_store.hpp"
#include "persistence/segment_save.hpp"
#include "server/app_state.hpp"
#include "server/collection_access.hpp"

namespace halvex::server {
namespace fs = std::filesystem;
namespace {

std::string read_small_file(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::uint64_t uptime_seconds(const AppState& app) {
  const auto now = std::chrono::steady_clock::now();
  if (now < app.started_at) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - app.started_at).count());
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The fifteen estimate figures under their JSON names, in byte order.
void write_memory(common::JsonWriter& w, const index::IndexMemoryBreakdown& m) {
  auto fields = m.named_fields();
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  w.begin_object();
  for (const auto& [name, value] : fields) w.member_u64(name, value);
  w.end_object();
}

void write_collection(common::JsonWriter& w, const collection::Collection& c,
                      const std::optional<fs::path>& data_dir) {
  const collection::Collection::Snapshot snap = c.snapshot();
  const schema::Schema& schema = *c.schema();
  const bool realtime = c.is_realtime();
  const std::string& name = c.name();

  w.begin_object();
  w.member_u64("last_rebuilt_at", c.updated_at.load());
  w.key("memory");
  write_memory(w, snap.bundle->memory_breakdown());
  w.member_string("name", name);
  w.member_u64("num_documents", realtime ? c.num_documents() : snap.bundle->doc_count);
  w.member_u64("num_fields", schema.fields.size());
  if (realtime) {
    std::uint64_t disk_bytes = 0;
    if (data_dir) {
      if (auto path = persistence::overlay_store_path(*data_dir, name)) {
        disk_bytes = file_size_or_zero(*path);
      }
    }
    w.key("overlay");
    w.begin_object();
    w.member_u64("disk_bytes", disk_bytes);
    w.member_u64("last_compaction_at", c.last_compaction_at.load());
    w.member_u64("num_documents", snap.overlay->doc_count());
    w.member_u64("num_tombstones", snap.overlay->tombstone_count());
    w.end_object();
  }
  std::uint64_t disk_size = 0;
  bool on_disk = false;
  if (data_dir) {
    disk_size = persistence::index_dir_size(data_dir->string(), name);
    std::error_code ec;
    (void)fs::status(*data_dir / "indexes" / name / "columnstore", ec);
    on_disk = !ec;
  }
  w.key("persistence");
  w.begin_object();
  w.member_u64("disk_size_bytes", disk_size);
  w.member_bool("enabled", schema.persistence_enabled);
  w.member_bool("index_on_disk", on_disk);
  w.member_u64("last_save_at", c.last_save_at.load());
  w.end_object();
  w.end_object();
}

}  // namespace

std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key) {
  while (!meminfo.empty()) {
    const auto eol = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, eol);
    meminfo = eol == std::string_view::npos ? std::string_view() : meminfo.substr(eol + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != key) continue;
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto space = rest.find(' ');
    const auto kib = parse_u64(rest.substr(0, space));
    if (!kib) return std::nullopt;
    if (*kib > UINT64_MAX / 1024) return UINT64_MAX;
    return *kib * 1024;
  }
  return std::nullopt;
}

std::uint64_t usable_processors_from(std::uint64_t affinity, std::string_view cpu_max) {
  std::uint64_t n = affinity;
  // "quota period"; "max" means no quota.
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const auto space = cpu_max.find(' ');
  if (space != std::string_view::npos) {
    const auto quota = parse_u64(cpu_max.substr(0, space));
    const auto period = parse_u64(cpu_max.substr(space + 1));
    if (quota && period && *period > 0 && *quota > 0) {
      const std::uint64_t by_quota = std::max<std::uint64_t>(1, (*quota + *period - 1) / *period);
      n = n == 0 ? by_quota : std::min(n, by_quota);
    }
  }
  return n == 0 ? 1 : n;
}

std::uint64_t usable_processor_count() {
  std::uint64_t affinity = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) affinity = CPU_COUNT(&set);
  std::string cpu_max = read_small_file("/sys/fs/cgroup/cpu.max");
  if (cpu_max.empty()) {  // cgroup v1
    std::string quota = read_small_file("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    std::string period = read_small_file("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    while (!quota.empty() && quota.back() == '\n') quota.pop_back();
    if (!quota.empty() && !period.empty()) cpu_max = quota + " " + period;
  }
  return usable_processors_from(affinity, cpu_max);
}

Response metrics_json_handler(AppState& app) {
  // Two separate readings, one per figure, as the kernel reports them now.
  const std::uint64_t total =
      meminfo_bytes(read_small_file("/proc/meminfo"), "MemTotal").value_or(0);
  const std::uint64_t available =
      meminfo_bytes(read_small_file("/proc/meminfo"), "MemAvailable").value_or(0);
  const std::uint64_t used = total > available ? total - available : 0;
  const std::uint64_t resident = index::resident_memory_bytes().value_or(0);

  common::JsonWriter w;
  w.begin_object();
  w.member_string("system_disk_total_bytes", "0");
  w.member_string("system_disk_used_bytes", "0");
  w.member_string("system_memory_total_bytes", std::to_string(total));
  w.member_string("system_memory_used_bytes", std::to_string(used));
  w.member_string("typesense_memory_resident_bytes", std::to_string(resident));
  w.member_string("uptime_seconds", std::to_string(uptime_seconds(app)));
  w.end_object();
  return Response::json(w.take());
}

Response admin_stats_handler(AppState& app, const CollectionsState& collections,
                             std::uint16_t ingest_port, const Request& request) {
  const std::uint64_t uptime = uptime_seconds(app);
  std::vector<std::shared_ptr<collection::Collection>> list;
  if (collections.registry) list = collections.registry->snapshot();
  std::erase_if(list, [&](const auto& c) { return !key_may_access(request, c->name()); });

  common::JsonWriter w(common::JsonStyle::Compact, 512 + 1024 * list.size());
  w.begin_object();
  w.key("collections");
  w.begin_array();
  for (const auto& c : list) write_collection(w, *c, collections.data_dir);
  w.end_array();

  const observability::Metrics* metrics = collections.metrics.get();
  const observability::LatencyPercentiles p =
      metrics ? metrics->latency_percentiles() : observability::LatencyPercentiles{};
  w.key("queries");
  w.begin_object();
  w.key("latency_ms");
  w.begin_object();
  w.member_f64("max", p.max);
  w.member_f64("p50", p.p50);
  w.member_f64("p95", p.p95);
  w.member_f64("p99", p.p99);
  w.end_object();
  w.member_u64("total", metrics ? metrics->queries.get() : 0);
  w.end_object();

  w.key("system");
  w.begin_object();
  w.key("cpu");
  w.begin_object();
  w.member_u64("cores_available", usable_processor_count());
  w.member_u64("pool_threads",
               static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
  w.end_object();
  w.member_string("halvex_version", common::kHalvexVersion);
  w.key("ingest_server");
  w.begin_object();
  w.member_i64("active_sessions", metrics ? metrics->ingest_active_sessions.get() : 0);
  w.member_u64("port", ingest_port);
  w.end_object();
  w.key("memory");
  w.begin_object();
  w.member_u64("allocated_bytes", 0);
  w.member_u64("resident_bytes", index::resident_memory_bytes().value_or(0));
  w.end_object();
  w.member_u64("uptime_seconds", uptime);
  w.end_object();
  w.end_object();
  return Response::json(w.take());
}

}  // namespace halvex::server
