// AnalyticsState: the process's analytics rules, the shared event log and the counts that
// wait for a flush, all in memory and all bounded.
//
// Locks, always taken in this order: the analytics_pending.json lock, the rules lock, the
// query-count shards (in index order), the document-delta mutex, the event-log mutex (a flush
// takes the file's lock under a collection's write lock). Searches never take the rules lock:
// they read a published snapshot of the capturing rules and lock one query-count shard.
// Rule changes are serialised by a write mutex and published only after `persist` succeeded,
// so a reader never sees a rule the file lacks.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/analytics_rule.hpp"
#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "persistence/binary_document.hpp"

namespace halvex::analytics {

// The event log keeps at most this many entries in total (all "log" rules together) ...
inline constexpr std::size_t kMaxLogEntries = 10'000;
// ... and at most this much text; the oldest entries leave first.
inline constexpr std::size_t kMaxLogTextBytes = std::size_t{32} << 20;
// The texts of one event's `data` together; a larger event is refused.
inline constexpr std::size_t kMaxEventDataBytes = 65'536;
// Pending query texts and document ids over all rules: past either bound new keys are not
// added until the next flush (keys already pending still count).
inline constexpr std::size_t kMaxPendingKeys = 1'000'000;
inline constexpr std::size_t kMaxPendingKeyBytes = std::size_t{64} << 20;
// A lower-cased query text is a destination document's id: no longer than a stored id.
inline constexpr std::size_t kMaxQueryTextBytes = persistence::kMaxRecordIdBytes;
// Query documents one flush writes for a rule without `limit`.
inline constexpr std::uint64_t kDefaultFlushLimit = 1000;
// Entries GET /analytics/events returns at most.
inline constexpr std::uint64_t kMaxEventsReturned = 1000;

struct AnalyticsLimits {
  std::size_t log_entries = kMaxLogEntries;
  std::size_t log_text_bytes = kMaxLogTextBytes;
  std::size_t pending_keys = kMaxPendingKeys;
  std::size_t pending_key_bytes = kMaxPendingKeyBytes;
};

// The collection a request was made in, and the life of its name (collection::Collection::life):
// what the request leaves behind (log entries, pending counts) belongs to it.
struct CollectionLife {
  std::string_view collection;
  std::uint64_t life = 0;
};

struct AnalyticsLogEntry {
  std::string name;
  std::string event_type;
  // The collection the event was logged in (the rule's, its alias resolved then).
  std::string collection;
  std::optional<std::string> query = std::nullopt;
  std::optional<std::string> doc_id = std::nullopt;
  std::optional<std::vector<std::string>> doc_ids = std::nullopt;
  std::optional<std::string> user_id = std::nullopt;
  std::uint64_t timestamp = 0;
  // The life of `collection` the event was logged in; 0 only while an older file's entry is
  // loaded.
  std::uint64_t life = 0;

  // The bytes of its texts, as counted against kMaxLogTextBytes.
  std::size_t text_bytes() const;
};

using QueryCounts = absl::flat_hash_map<std::string, std::uint64_t>;
using DocDeltas = absl::flat_hash_map<std::string, std::int64_t>;

// Whose pending counts these are: one life of a rule's name (AnalyticsRule::life), counted in
// one collection and one life of its name.
struct PendingOwner {
  std::string rule;
  std::string collection;
  std::uint64_t life = 0;
  std::uint64_t rule_life = 0;

  bool operator==(const PendingOwner&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const PendingOwner& o) {
    return H::combine(std::move(h), o.rule, o.collection, o.life, o.rule_life);
  }
};

// A batch of the counts of one owner (the rule as it was taken, its life included, and the
// collection and life they were counted in).
struct PendingQueryBatch {
  AnalyticsRule rule;
  QueryCounts counts;
  std::string collection = {};
  std::uint64_t life = 0;

  PendingOwner owner() const { return {rule.name, collection, life, rule.life}; }
};
struct PendingDeltaBatch {
  AnalyticsRule rule;
  DocDeltas deltas;
  std::string collection = {};
  std::uint64_t life = 0;

  PendingOwner owner() const { return {rule.name, collection, life, rule.life}; }
};
struct PendingCounts {
  std::vector<PendingQueryBatch> queries;
  std::vector<PendingDeltaBatch> deltas;
};

// A flush's write of one owner's counts as analytics_pending.json records it while the write
// runs: the documents of `collection` (in `life`) it writes, with the integer `field` of each
// (keyed by query text or document id) before and after the write. A start that finds it tells
// from the documents which counts the write reached.
struct FlushMark {
  std::string collection;
  std::uint64_t life = 0;
  std::string field;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>, std::less<>> values;

  bool operator==(const FlushMark&) const = default;
};

// One record of analytics_pending.json: an owner's counts (queries or deltas), and the mark of
// the flush writing them.
struct KeptCounts {
  PendingOwner owner;
  QueryCounts queries;
  DocDeltas deltas;
  std::optional<FlushMark> flushing = std::nullopt;
};
using KeptRecords = std::vector<KeptCounts>;

// The seven counters of GET /analytics/status.
struct AnalyticsStatus {
  std::uint64_t doc_counter_events = 0;
  std::uint64_t doc_log_events = 0;
  std::uint64_t log_prefix_queries = 0;
  std::uint64_t nohits_prefix_queries = 0;
  std::uint64_t popular_prefix_queries = 0;
  std::uint64_t query_counter_events = 0;
  std::uint64_t query_log_events = 0;
};

class AnalyticsState {
 public:
  // Gets the sorted rule set as it will be after a change; the change is published only
  // when it returns ok.
  using Persist = common::FunctionRef<Status(const std::vector<AnalyticsRule>& next)>;

  explicit AnalyticsState(AnalyticsLimits limits = {});
  AnalyticsState(const AnalyticsState&) = delete;
  AnalyticsState& operator=(const AnalyticsState&) = delete;

  const AnalyticsLimits& limits() const { return limits_; }

  // Rules. All calls may come from any thread.
  std::optional<AnalyticsRule> get_rule(std::string_view name) const;
  std::vector<AnalyticsRule> list_rules_sorted() const;
  // Stores the rules in order (a later one of a name wins), replacing rules of their names.
  // A rule replacing one of its name keeps that rule's life; a new name takes a new life.
  // The rules must have passed validate_analytics_rule. Fails with persist's error.
  Status upsert_rules(std::vector<AnalyticsRule> rules, Persist persist);
  // Removes the rule and then its pending counts: false when there is none.
  Result<bool> remove_rule(std::string_view name, Persist persist);
  // Start-up: the rules of the file, in file order, with the lives the file gives them.
  void load(std::vector<AnalyticsRule> rules);

  // True while some rule counts searches; read without a lock.
  bool capture_enabled() const { return capture_enabled_.load(std::memory_order_acquire); }

  // Counting. The query text is lower-cased (full Unicode mapping) here. The lower-cased text
  // becomes a destination document's id: false, counting nothing, when it is longer than an
  // id may be (kMaxQueryTextBytes).
  // Counts go to the owner (rule and its life now, source): `source` is the collection the
  // event was made in. A rule no longer defined counts nothing.
  bool count_query(std::string_view rule, std::string_view q, CollectionLife source = {});
  // Counts a search's query for every capturing rule on `collection` ("nohits_queries" only
  // when found is 0), as counted in that collection's `life`. "", "*" and texts count_query
  // refuses are not counted. Takes no rules lock.
  void capture_search(std::string_view collection, std::string_view q, std::uint64_t found,
                      std::uint64_t life = 0);
  // Adds `weight` to the delta of `doc_id` and once per element of `doc_ids` (saturating).
  void add_doc_weight(std::string_view rule, const std::optional<std::string>& doc_id,
                      const std::optional<std::vector<std::string>>& doc_ids, std::int64_t weight,
                      CollectionLife source = {});
  // As add_doc_weight, but only when `admit` accepts every distinct target, asked with the
  // delta it would then have pending: this event's weights for it plus the deltas of `rule`
  // and of `sharing` (rules whose deltas land on the same field) that are pending or taken by
  // a flush and not yet written, summed saturating (all of `source`).
  // All under the document-delta lock, so no other event falls between the check and the
  // count; `admit` must not call back in. False, with nothing counted, when it refused one.
  bool add_doc_weight_if(std::string_view rule, std::span<const std::string> sharing,
                         const std::optional<std::string>& doc_id,
                         const std::optional<std::vector<std::string>>& doc_ids,
                         std::int64_t weight,
                         common::FunctionRef<bool(std::string_view id, std::int64_t delta)> admit,
                         CollectionLife source = {});
  void log_event(AnalyticsLogEntry entry);

  // A drop: the log entries and the pending counts (those a running flush holds included)
  // made in that life of the collection go.
  void forget_collection(std::string_view collection, std::uint64_t life);

  // The newest entries of rule `name` whose user_id equals `user_id`, newest first, at most
  // `limit` (capped at kMaxEventsReturned). `allowed` is asked once per collection and life
  // named by a matching entry, outside the lock; entries of refused ones are skipped. When
  // `visible` is given it is asked about each remaining entry, newest first, outside the lock
  // too, and only the entries it accepts are returned (and count towards `limit`).
  using EntryFilter = common::FunctionRef<bool(const AnalyticsLogEntry& entry)>;
  std::vector<AnalyticsLogEntry> recent_events(
      std::string_view user_id, std::string_view name, std::uint64_t limit,
      common::FunctionRef<bool(std::string_view collection, std::uint64_t life)> allowed,
      const EntryFilter* visible = nullptr) const;

  // A copy of the whole event log, oldest first.
  std::vector<AnalyticsLogEntry> log_entries() const;

  // One consistent snapshot of the seven counters (every lock held at once).
  AnalyticsStatus status() const;

  // Takes the pending counts of every defined rule that `take` accepts (called under the
  // locks: it must not call back in), leaving the others pending; entries of rules no longer
  // defined, or of an earlier life of the rule's name, are dropped.
  PendingCounts take_pending(common::FunctionRef<bool(const AnalyticsRule&)> take);
  // Puts a batch that could not be written back (saturating sums; the key bounds do not
  // apply: these keys were admitted before).
  void restore(const PendingQueryBatch& batch);
  void restore(const PendingDeltaBatch& batch);
  // A delta batch of take_pending is written (or dropped): until then, or until restore,
  // add_doc_weight_if still counts it.
  void delta_batch_done(const PendingDeltaBatch& batch);

  // A copy of the counts pending for defined rules in their present life (not those a running
  // flush has taken), one batch per owner.
  PendingCounts pending_counts() const;

  // analytics_pending.json: its writers (a clean stop's save, a flush writing counts a stop
  // kept) and the snapshot's copy take this lock; `kept` is what the file held when last
  // written or loaded (records of owners whose rule or collection life has gone included).
  std::unique_lock<std::mutex> lock_pending_file() {
    return std::unique_lock<std::mutex>(pending_file_mutex_);
  }
  KeptRecords& kept(const std::unique_lock<std::mutex>& held);

  // Flushes run one at a time under this lock.
  std::unique_lock<std::timed_mutex> lock_flush() {
    return std::unique_lock<std::timed_mutex>(flush_mutex_);
  }
  // The same, waiting at most `wait`; not owned when a flush kept it that long.
  std::unique_lock<std::timed_mutex> try_lock_flush(std::chrono::milliseconds wait) {
    return std::unique_lock<std::timed_mutex>(flush_mutex_, wait);
  }

  // Pending keys (query texts and document ids) and their bytes, over all rules.
  std::size_t pending_keys() const { return pending_keys_.load(std::memory_order_relaxed); }
  std::size_t pending_key_bytes() const {
    return pending_key_bytes_.load(std::memory_order_relaxed);
  }

 private:
  struct CaptureRule {
    std::string name;
    std::uint64_t life = 0;
    bool nohits_only = false;
  };
  // Collection name -> the rules that count its searches.
  using CaptureRules = absl::flat_hash_map<std::string, std::vector<CaptureRule>>;
  static constexpr std::size_t kQueryShards = 16;
  struct QueryShard {
    mutable std::mutex mutex;
    // Owner -> lower-cased text -> count.
    absl::flat_hash_map<PendingOwner, QueryCounts> counts;
  };

  // Call with the rules write lock held.
  void publish_rules_locked();
  // The owner of counts for rule `rule` as it is defined now (under the rules lock); nullopt
  // when there is none: a deleted rule counts nothing.
  std::optional<PendingOwner> owner_locked(std::string_view rule, CollectionLife source) const;
  // Whether `owner` is of the rule of its name as defined now (under the rules lock).
  const AnalyticsRule* rule_of_locked(const PendingOwner& owner) const;
  // Removes the pending counts (query counts, then deltas) of the owners `gone` accepts.
  void erase_pending(common::FunctionRef<bool(const PendingOwner&)> gone);
  QueryShard& shard_for(std::string_view lowered);
  // Admits one new key of `bytes` under the bounds; false (with the rate-limited WARN) when
  // full.
  bool admit_key(std::size_t bytes);
  void release_keys(std::size_t keys, std::size_t bytes);
  // Under the document-delta mutex: add_doc_weight's counting.
  void add_doc_weight_locked(const PendingOwner& owner, const std::optional<std::string>& doc_id,
                             const std::optional<std::vector<std::string>>& doc_ids,
                             std::int64_t weight);
  // Under the shard's mutex: +1 (saturating) for an existing key, else a new key if admitted.
  void add_count_locked(QueryShard& shard, const PendingOwner& owner, const std::string& lowered);

  AnalyticsLimits limits_;

  mutable std::shared_mutex rules_mutex_;
  std::map<std::string, AnalyticsRule, std::less<>> rules_;
  std::mutex rules_write_mutex_;
  std::atomic<std::shared_ptr<const CaptureRules>> capture_rules_;
  std::atomic<bool> capture_enabled_{false};

  std::array<QueryShard, kQueryShards> query_shards_;

  mutable std::mutex doc_mutex_;
  absl::flat_hash_map<PendingOwner, DocDeltas> doc_deltas_;
  // The delta batches of the running flush (flushes run one at a time), by owner.
  absl::flat_hash_map<PendingOwner, DocDeltas> flushing_deltas_;

  mutable std::mutex log_mutex_;
  std::deque<AnalyticsLogEntry> event_log_;
  std::size_t log_text_bytes_ = 0;

  std::atomic<std::size_t> pending_keys_{0};
  std::atomic<std::size_t> pending_key_bytes_{0};
  std::atomic<std::int64_t> last_full_warning_{INT64_MIN};

  std::timed_mutex flush_mutex_;

  std::mutex pending_file_mutex_;
  KeptRecords kept_;
};

// The search endpoint's capture, after the overlay merge: `collection` is the resolved name and
// `life` its life, `found` the answer's found count (found_docs when grouped). One atomic load when
// no rule captures.
inline void capture_search_query(AnalyticsState& state, std::string_view collection,
                                 std::string_view q, std::uint64_t found, std::uint64_t life = 0) {
  if (state.capture_enabled()) state.capture_search(collection, q, found, life);
}

}  // namespace halvex::analytics
