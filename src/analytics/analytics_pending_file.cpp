// analytics_pending.json.
#include "analytics/analytics_pending_file.hpp"

#include <limits>
#include <vector>

#include "common/json_write.hpp"
#include "common/record_reader.hpp"

namespace halvex::analytics {
namespace {

const common::RecordShape& owner_shape() {
  static const common::RecordShape shape("AnalyticsPendingCounts", {{"rule", true, false},
                                                                    {"collection", true, false},
                                                                    {"life", true, false},
                                                                    {"queries", false, false},
                                                                    {"deltas", false, false}});
  return shape;
}

// One owner's counts as the file holds them.
struct StagedCounts {
  PendingOwner owner;
  QueryCounts queries;
  DocDeltas deltas;
};

Status read_counts(common::JsonCursor& c, StagedCounts& out) {
  return c.read_record(owner_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return m.read_string(out.owner.rule);
      case 1:
        return m.read_string(out.owner.collection);
      case 2:
        return m.read_u64(out.owner.life);
      case 3:
        return m.read_map([&](common::JsonCursor& v, std::string_view text) -> Status {
          std::uint64_t n = 0;
          if (auto st = v.read_u64(n); !st) return st;
          std::uint64_t& count = out.queries[std::string(text)];
          if (__builtin_add_overflow(count, n, &count)) {
            count = std::numeric_limits<std::uint64_t>::max();
          }
          return {};
        });
      default:
        return m.read_map([&](common::JsonCursor& v, std::string_view id) -> Status {
          std::int64_t d = 0;
          if (auto st = v.read_i64(d); !st) return st;
          std::int64_t& delta = out.deltas[std::string(id)];
          if (__builtin_add_overflow(delta, d, &delta)) {
            delta = d > 0 ? std::numeric_limits<std::int64_t>::max()
                          : std::numeric_limits<std::int64_t>::min();
          }
          return {};
        });
    }
  });
}

void write_owner(common::JsonWriter& w, const std::string& rule, const std::string& collection,
                 std::uint64_t life) {
  w.member_string("rule", rule);
  w.member_string("collection", collection);
  w.member_u64("life", life);
}

}  // namespace

std::string analytics_pending_file_text(const PendingCounts& pending) {
  std::size_t keys = 0;
  for (const auto& b : pending.queries) keys += b.counts.size();
  for (const auto& b : pending.deltas) keys += b.deltas.size();
  common::JsonWriter w(common::JsonStyle::Pretty, 64 * (keys + pending.queries.size() + 1));
  w.begin_array();
  for (const PendingQueryBatch& b : pending.queries) {
    w.begin_object();
    write_owner(w, b.rule.name, b.collection, b.life);
    w.key("queries");
    w.begin_object();
    for (const auto& [text, n] : b.counts) {
      w.key(text);
      w.u64(n);
    }
    w.end_object();
    w.end_object();
  }
  for (const PendingDeltaBatch& b : pending.deltas) {
    w.begin_object();
    write_owner(w, b.rule.name, b.collection, b.life);
    w.key("deltas");
    w.begin_object();
    for (const auto& [id, d] : b.deltas) {
      w.key(id);
      w.i64(d);
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Status save_analytics_pending(const std::filesystem::path& data_dir, const AnalyticsState& state) {
  const PendingCounts pending = state.pending_counts();
  std::error_code ec;
  if (pending.queries.empty() && pending.deltas.empty() &&
      !std::filesystem::exists(data_dir / kAnalyticsPendingFile.file_name, ec) && !ec) {
    return {};
  }
  return persistence::save_registry_file(data_dir, kAnalyticsPendingFile,
                                         analytics_pending_file_text(pending));
}

Result<persistence::RegistryLoad> load_analytics_pending(const std::filesystem::path& data_dir,
                                                         AnalyticsState& state, LifeOf life_of) {
  std::vector<StagedCounts> staged;
  return persistence::load_registry_file(
      data_dir, kAnalyticsPendingFile,
      [&](common::JsonCursor& c) -> Status {
        StagedCounts counts;
        if (auto st = read_counts(c, counts); !st) return st;
        staged.push_back(std::move(counts));
        return {};
      },
      [&] {
        for (StagedCounts& s : staged) {
          // Counts of a life the name no longer has are over for good; the flush drops those
          // of a name with no collection.
          if (const auto now = life_of(s.owner.collection); now && *now != s.owner.life) continue;
          AnalyticsRule rule;
          rule.name = s.owner.rule;
          if (!s.queries.empty()) {
            state.restore(
                PendingQueryBatch{rule, std::move(s.queries), s.owner.collection, s.owner.life});
          }
          if (!s.deltas.empty()) {
            state.restore(
                PendingDeltaBatch{rule, std::move(s.deltas), s.owner.collection, s.owner.life});
          }
        }
      });
}

}  // namespace halvex::analytics
