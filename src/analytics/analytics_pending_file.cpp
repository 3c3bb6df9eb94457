// analytics_pending.json.
#include "analytics/analytics_pending_file.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/record_reader.hpp"

namespace halvex::analytics {
namespace {

// Keeps analytics counts that have not yet reached their documents across a restart. Each record
// belongs to one owner: a rule and a collection, each with its life. Saving holds the state's
// pending-file lock while it takes the counts, writes them and updates the state's kept records,
// which mirror the file. Loading stages the records, drops those whose rule or collection has
// changed life, settles any flush that was under way, and then restores the rest to the state and
// to the kept records.
constexpr const char* kTarget = "halvex::server::routes";

const common::RecordShape& owner_shape() {
  // The position is the index read_counts switches on, not the order in the file: write_record
  // puts rule_life second, though it is index 5 here. Queries and deltas are not required because
  // an empty one is usually left out.
  static const common::RecordShape shape("AnalyticsPendingCounts", {{"rule", true, false},
                                                                    {"collection", true, false},
                                                                    {"life", true, false},
                                                                    {"queries", false, false},
                                                                    {"deltas", false, false},
                                                                    {"rule_life", false, false},
                                                                    {"flushing", false, false}});
  return shape;
}

const common::RecordShape& mark_shape() {
  static const common::RecordShape shape("AnalyticsFlushMark", {{"collection", true, false},
                                                                {"life", true, false},
                                                                {"field", true, false},
                                                                {"values", true, false}});
  return shape;
}

// [before, after].
const common::RecordShape& value_shape() {
  static const common::RecordShape shape("AnalyticsFlushedValue",
                                         {{"before", true, true}, {"after", true, true}});
  return shape;
}

Status read_mark(common::JsonCursor& c, FlushMark& out) {
  return c.read_record(mark_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return m.read_string(out.collection);
      case 1:
        return m.read_u64(out.life);
      case 2:
        return m.read_string(out.field);
      default:
        return m.read_map([&](common::JsonCursor& v, std::string_view key) -> Status {
          std::pair<std::int64_t, std::int64_t> pair;
          if (auto st = v.read_record(value_shape(),
                                      [&](common::JsonCursor& n, std::size_t j) -> Status {
                                        // The pair is written as a two-element array, so index 0
                                        // is the value before the flush and index 1 the value
                                        // after it.
                                        return n.read_i64(j == 0 ? pair.first : pair.second);
                                      });
              !st) {
            return st;
          }
          // A repeated key keeps its last pair, unlike the counts in read_counts, which are added
          // up.
          out.values.insert_or_assign(std::string(key), pair);
          return {};
        });
    }
  });
}

Status read_counts(common::JsonCursor& c, KeptCounts& out) {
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
          // A key repeated within the map is summed. On overflow the builtin has already stored
          // the wrapped sum in count, so it must be replaced by the maximum.
          if (__builtin_add_overflow(count, n, &count)) {
            count = std::numeric_limits<std::uint64_t>::max();
          }
          return {};
        });
      case 4:
        return m.read_map([&](common::JsonCursor& v, std::string_view id) -> Status {
          std::int64_t d = 0;
          if (auto st = v.read_i64(d); !st) return st;
          std::int64_t& delta = out.deltas[std::string(id)];
          if (__builtin_add_overflow(delta, d, &delta)) {
            // A signed sum overflows only when both sides have the same sign, so the sign of d
            // picks the limit. delta cannot tell, as it already holds the wrapped value: the
            // maximum plus 5 reads as negative.
            delta = d > 0 ? std::numeric_limits<std::int64_t>::max()
                          : std::numeric_limits<std::int64_t>::min();
          }
          return {};
        });
      case 5:
        // Absent in a file written before rules had lives: 0, the life of such a rule.
        return m.read_u64(out.owner.rule_life);
      default:
        // The mark exists only when the file has this member; its absence later means that no
        // flush was under way for the record.
        out.flushing.emplace();
        return read_mark(m, *out.flushing);
    }
  });
}

void write_record(common::JsonWriter& w, const KeptCounts& r) {
  w.begin_object();
  w.member_string("rule", r.owner.rule);
  w.member_u64("rule_life", r.owner.rule_life);
  w.member_string("collection", r.owner.collection);
  w.member_u64("life", r.owner.life);
  // A record with only deltas omits queries. One with neither still gets an empty queries object,
  // so at least one of the two members is always written.
  if (!r.queries.empty() || r.deltas.empty()) {
    w.key("queries");
    w.begin_object();
    for (const auto& [text, n] : r.queries) {
      w.key(text);
      w.u64(n);
    }
    w.end_object();
  }
  if (!r.deltas.empty()) {
    w.key("deltas");
    w.begin_object();
    for (const auto& [id, d] : r.deltas) {
      w.key(id);
      w.i64(d);
    }
    w.end_object();
  }
  if (r.flushing) {
    const FlushMark& m = *r.flushing;
    w.key("flushing");
    w.begin_object();
    w.member_string("collection", m.collection);
    w.member_u64("life", m.life);
    w.member_string("field", m.field);
    w.key("values");
    w.begin_object();
    for (const auto& [key, pair] : m.values) {
      w.key(key);
      w.begin_array();
      w.i64(pair.first);
      w.i64(pair.second);
      w.end_array();
    }
    w.end_object();
    w.end_object();
  }
  w.end_object();
}

// Which of a marked record's counts the flush's write reached, from what its documents hold
// now; those it reached (and those that match neither value) leave the record.
std::uint64_t settle_marked(KeptCounts& r, FlushedValue value_of) {
  const FlushMark& mark = *r.flushing;
  std::uint64_t unmatched = 0;
  for (const auto& [key, pair] : mark.values) {
    const auto [before, after] = pair;
    const std::int64_t now = value_of(mark, key);
    // For a pair of 10 and 13, a document at 10 was not written and its count stays; at 13 it was
    // written and the count goes; at 20 it matches neither, so the count goes and is reported. If
    // both values are equal, the key is taken as written.
    if (now == before && before != after) continue;  // not written: pending again
    if (now != after) ++unmatched;
    // A key may be in either map, and erasing an absent one does nothing. Keys the mark does not
    // name are left pending.
    r.queries.erase(key);
    r.deltas.erase(key);
  }
  // mark refers into this optional, so it is cleared only after the loop.
  r.flushing.reset();
  return unmatched;
}

}  // namespace

KeptRecords kept_records(const PendingCounts& pending) {
  KeptRecords out;
  out.reserve(pending.queries.size() + pending.deltas.size());
  // Records made from pending counts carry no flush mark.
  for (const PendingQueryBatch& b : pending.queries) out.push_back({b.owner(), b.counts, {}});
  for (const PendingDeltaBatch& b : pending.deltas) out.push_back({b.owner(), {}, b.deltas});
  return out;
}

std::string analytics_pending_file_text(const KeptRecords& records) {
  std::size_t keys = 0;
  for (const KeptCounts& r : records) {
    keys += r.queries.size() + r.deltas.size();
    if (r.flushing) keys += r.flushing->values.size();
  }
  common::JsonWriter w(common::JsonStyle::Pretty, 64 * (keys + records.size() + 1));
  w.begin_array();
  for (const KeptCounts& r : records) write_record(w, r);
  w.end_array();
  return w.take();
}

Status write_kept_counts(const std::filesystem::path& data_dir, AnalyticsState& state,
                         const std::unique_lock<std::mutex>& held, KeptRecords records) {
  // The caller must already hold the pending-file lock and passes it as held. The text is made
  // from records here, before they are moved below.
  if (auto st = persistence::save_registry_file(data_dir, kAnalyticsPendingFile,
                                                analytics_pending_file_text(records));
      !st) {
    return st;
  }
  // The kept records change only after the file was written. If the write fails, they still
  // describe the last successful one.
  state.kept(held) = std::move(records);
  return {};
}

Status save_analytics_pending(const std::filesystem::path& data_dir, AnalyticsState& state) {
  // The lock is taken before the counts are read, so another holder cannot write the file between
  // this snapshot and its own write.
  auto held = state.lock_pending_file();
  KeptRecords records = kept_records(state.pending_counts());
  std::error_code ec;
  // With no file and no counts there is nothing to write, but the kept records are still cleared
  // to match. An existing file is rewritten as an empty array, since its old counts would
  // otherwise be restored again.
  if (records.empty() && !std::filesystem::exists(data_dir / kAnalyticsPendingFile.file_name, ec) &&
      !ec) {
    state.kept(held).clear();
    return {};
  }
  return write_kept_counts(data_dir, state, held, std::move(records));
}

Result<persistence::RegistryLoad> load_analytics_pending(const std::filesystem::path& data_dir,
                                                         AnalyticsState& state, LifeOf life_of,
                                                         FlushedValue value_of) {
  std::vector<KeptCounts> staged;
  return persistence::load_registry_file(
      data_dir, kAnalyticsPendingFile,
      [&](common::JsonCursor& c) -> Status {
        KeptCounts counts;
        if (auto st = read_counts(c, counts); !st) return st;
        staged.push_back(std::move(counts));
        return {};
      },
      [&] {
        KeptRecords kept;
        for (KeptCounts& s : staged) {
          const PendingOwner& o = s.owner;
          // Taken before settling removes any keys, so the two warnings below report the whole
          // record.
          const std::uint64_t keys = s.queries.size() + s.deltas.size();
          // Counts of a life the name no longer has are over for good (a build that kept no
          // lives in collections.json leaves other lives there); the flush drops those of a
          // name with no collection.
          if (const auto now = life_of(o.collection); now && now->life != o.life) {
            log::warn(kTarget, "Analytics counts of an earlier life of their collection dropped",
                      {{"rule", o.rule}, {"collection", o.collection}, {"keys", keys}});
            continue;
          }
          // Those of a rule deleted since are over too, also once a rule of the name exists.
          const std::optional<AnalyticsRule> rule = state.get_rule(o.rule);
          if (!rule) continue;
          // A record without a rule life carries 0, so it passes only if the present rule's life
          // is 0 too.
          if (rule->life != o.rule_life) {
            log::warn(kTarget, "Analytics counts of an earlier rule of the name dropped",
                      {{"rule", o.rule}, {"collection", o.collection}, {"keys", keys}});
            continue;
          }
          if (s.flushing) {
            // Settling has to come before the restore: a count that already reached its document
            // would otherwise be added to it a second time by the next flush.
            if (const std::uint64_t unmatched = settle_marked(s, value_of); unmatched > 0) {
              log::warn(kTarget,
                        "Analytics counts a flush was writing match neither value of their "
                        "documents; dropped",
                        {{"rule", o.rule}, {"collection", o.collection}, {"keys", unmatched}});
            }
          }
          AnalyticsRule owner_rule = *rule;
          if (!s.queries.empty()) {
            // The maps are passed without a move because s is still needed for the kept records.
            state.restore(PendingQueryBatch{owner_rule, s.queries, o.collection, o.life});
          }
          if (!s.deltas.empty()) {
            state.restore(PendingDeltaBatch{owner_rule, s.deltas, o.collection, o.life});
          }
          // Settling may have emptied the record, and then nothing is kept for its owner.
          if (s.queries.empty() && s.deltas.empty()) continue;
          // One record per owner, as the file is written.
          auto same = std::find_if(kept.begin(), kept.end(),
                                   [&](const KeptCounts& k) { return k.owner == o; });
          if (same == kept.end()) {
            // o refers into s, so it must not be used after this move; the search for an equal
            // owner is already done.
            kept.push_back(std::move(s));
            continue;
          }
          for (const auto& [text, n] : s.queries) {
            std::uint64_t& count = same->queries[text];
            // Records of the same owner are added together, stopping at the limits as in
            // read_counts: counts of 3 and 4 for one text become 7.
            if (__builtin_add_overflow(count, n, &count)) {
              count = std::numeric_limits<std::uint64_t>::max();
            }
          }
          for (const auto& [id, d] : s.deltas) {
            std::int64_t& delta = same->deltas[id];
            if (__builtin_add_overflow(delta, d, &delta)) {
              delta = d > 0 ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
            }
          }
        }
        // The lock is needed only for this replacement. The list is assigned even when every
        // record was dropped, so no earlier kept records remain.
        auto held = state.lock_pending_file();
        state.kept(held) = std::move(kept);
      });
}

}  // namespace halvex::analytics
