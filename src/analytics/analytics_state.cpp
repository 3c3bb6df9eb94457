// AnalyticsState: rules, capture snapshot, sharded query counts, document deltas, event log.
#include "analytics/analytics_state.hpp"

#include <absl/hash/hash.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include "collection/collection.hpp"
#include "common/log.hpp"
#include "text/case_mapping.hpp"

namespace halvex::analytics {
namespace {

// Gathers analytics counts in memory between flushes. Rule changes are persisted first and then
// published, to the rule map and to a snapshot that search capture reads without the rules lock.
// Query texts are counted in shards chosen by hash and document weights in one map, both keyed by
// an owner carrying the lives of rule and collection, and both drawing on one budget of keys and
// bytes. A flush takes counts out and then finishes or restores them. Locks nest in one order:
// rule writers, rules, query shards by index, documents, event log.
constexpr const char* kTarget = "halvex::server::routes";
// The "pending counts full" warning is written at most once per this many seconds.
constexpr std::int64_t kFullWarningEverySecs = 60;

// Stops at the largest value instead of wrapping: the maximum plus 1 stays the maximum.
std::uint64_t add_u64_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// A signed sum overflows only when both operands have the same sign, so the sign of `b` tells
// which end was passed: the minimum plus -1 stays the minimum.
std::int64_t add_i64_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// Debian's Abseil looks strings up by absl::string_view.
absl::string_view key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

std::int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// log_text_bytes_ rises by this sum when an entry is stored and falls by it when the entry goes,
// so a stored entry must not be edited in place.
std::size_t AnalyticsLogEntry::text_bytes() const {
  std::size_t n = name.size() + event_type.size() + collection.size();
  if (query) n += query->size();
  if (doc_id) n += doc_id->size();
  if (doc_ids) {
    for (const std::string& id : *doc_ids) n += id.size();
  }
  if (user_id) n += user_id->size();
  return n;
}

// Stores an empty snapshot so that capture_search can follow the pointer before any rule is
// loaded.
AnalyticsState::AnalyticsState(AnalyticsLimits limits) : limits_(limits) {
  capture_rules_.store(std::make_shared<const CaptureRules>());
}

// ---- Rules ----

std::optional<AnalyticsRule> AnalyticsState::get_rule(std::string_view name) const {
  std::shared_lock lock(rules_mutex_);
  auto it = rules_.find(name);
  if (it == rules_.end()) return std::nullopt;
  return it->second;
}

std::vector<AnalyticsRule> AnalyticsState::list_rules_sorted() const {
  std::vector<AnalyticsRule> out;
  {
    std::shared_lock lock(rules_mutex_);
    out.reserve(rules_.size());
    for (const auto& [name, rule] : rules_) out.push_back(rule);
  }
  // The map is ordered by name bytes already.
  return out;
}

// The caller holds rules_mutex_ exclusively. A new snapshot is built instead of changing the
// published one, since a search may still be walking that through its own shared pointer.
void AnalyticsState::publish_rules_locked() {
  auto capture = std::make_shared<CaptureRules>();
  for (const auto& [name, rule] : rules_) {
    if (!rule.captures_searches()) continue;
    (*capture)[rule.collection].push_back({name, rule.life, rule.type == "nohits_queries"});
  }
  const bool enabled = !capture->empty();
  capture_rules_.store(std::move(capture), std::memory_order_release);
  // Stored after the snapshot, so a reader that sees the flag set through an acquire load finds
  // this snapshot or a later one.
  capture_enabled_.store(enabled, std::memory_order_release);
}

// The new rule set is built aside and persisted before it replaces rules_, so a failed write
// leaves memory as it was. rules_write_mutex_ keeps the copied map current while persist runs;
// readers wait only for the final swap.
Status AnalyticsState::upsert_rules(std::vector<AnalyticsRule> rules, Persist persist) {
  std::lock_guard write(rules_write_mutex_);
  std::map<std::string, AnalyticsRule, std::less<>> next;
  {
    std::shared_lock lock(rules_mutex_);
    next = rules_;
  }
  for (AnalyticsRule& r : rules) {
    // A change keeps the life of the name; a new name starts one (not 0: a life from the OS
    // random source, like a collection's).
    auto it = next.find(r.name);
    // A name given twice in one call finds its first entry in `next`: both share one life and the
    // later rule wins.
    r.life = it != next.end() ? it->second.life : collection::new_collection_life();
    std::string name = r.name;
    next.insert_or_assign(std::move(name), std::move(r));
  }
  std::vector<AnalyticsRule> sorted;
  sorted.reserve(next.size());
  for (const auto& [name, rule] : next) sorted.push_back(rule);
  if (auto st = persist(sorted); !st) return st;
  std::unique_lock lock(rules_mutex_);
  rules_ = std::move(next);
  publish_rules_locked();
  return {};
}

Result<bool> AnalyticsState::remove_rule(std::string_view name, Persist persist) {
  std::uint64_t life = 0;
  {
    std::lock_guard write(rules_write_mutex_);
    std::vector<AnalyticsRule> sorted;
    {
      std::shared_lock lock(rules_mutex_);
      if (rules_.find(name) == rules_.end()) return false;
      sorted.reserve(rules_.size());
      for (const auto& [n, rule] : rules_) {
        if (n != name) sorted.push_back(rule);
      }
    }
    if (auto st = persist(sorted); !st) return fail(st.error());
    std::unique_lock lock(rules_mutex_);
    // The name is still there: rules_write_mutex_ has been held since the check above, and rules_
    // changes only under it.
    auto it = rules_.find(name);
    life = it->second.life;
    rules_.erase(it);
    publish_rules_locked();
  }
  // The counts gathered for the rule go with it (those of a rule of the name created since
  // stay: they are of another life).
  erase_pending([&](const PendingOwner& o) { return o.rule == name && o.rule_life == life; });
  return true;
}

// Returns the keys and bytes of what it drops to the budget. A search still using an older
// snapshot can add to a shard already passed; take_pending drops such counts once their rule is
// gone.
void AnalyticsState::erase_pending(common::FunctionRef<bool(const PendingOwner&)> gone) {
  // One mutex at a time.
  for (QueryShard& shard : query_shards_) {
    std::lock_guard lock(shard.mutex);
    for (auto it = shard.counts.begin(); it != shard.counts.end();) {
      if (!gone(it->first)) {
        ++it;
        continue;
      }
      std::size_t bytes = 0;
      for (const auto& [text, n] : it->second) bytes += text.size();
      release_keys(it->second.size(), bytes);
      shard.counts.erase(it++);
    }
  }
  std::lock_guard lock(doc_mutex_);
  for (auto it = doc_deltas_.begin(); it != doc_deltas_.end();) {
    if (!gone(it->first)) {
      ++it;
      continue;
    }
    std::size_t bytes = 0;
    for (const auto& [id, d] : it->second) bytes += id.size();
    release_keys(it->second.size(), bytes);
    doc_deltas_.erase(it++);
  }
}

// Name and life must both match, so a collection created again under the same name keeps its
// counts and events.
void AnalyticsState::forget_collection(std::string_view collection, std::uint64_t life) {
  erase_pending(
      [&](const PendingOwner& o) { return o.collection == collection && o.life == life; });
  {
    // A running flush's batches of that life no longer count against new events. (What a
    // failed flush puts back, or an event that resolved the collection before the drop adds,
    // names a life no collection has any more: the next flush drops it.)
    std::lock_guard lock(doc_mutex_);
    absl::erase_if(flushing_deltas_, [&](const auto& entry) {
      return entry.first.collection == collection && entry.first.life == life;
    });
  }
  std::lock_guard lock(log_mutex_);
  std::erase_if(event_log_, [&](const AnalyticsLogEntry& e) {
    if (e.collection != collection || e.life != life) return false;
    // The predicate keeps the byte total in step while it selects; std::erase_if asks it once per
    // entry, so nothing is subtracted twice.
    log_text_bytes_ -= e.text_bytes();
    return true;
  });
}

// Unlike upsert_rules this keeps the lives the rules came with and persists nothing. Rules already
// in the map stay unless their name is loaded.
void AnalyticsState::load(std::vector<AnalyticsRule> rules) {
  std::lock_guard write(rules_write_mutex_);
  std::unique_lock lock(rules_mutex_);
  for (AnalyticsRule& r : rules) {
    std::string name = r.name;
    rules_.insert_or_assign(std::move(name), std::move(r));
  }
  publish_rules_locked();
}

// ---- Counting ----

std::optional<PendingOwner> AnalyticsState::owner_locked(std::string_view rule,
                                                         CollectionLife source) const {
  // The caller holds rules_mutex_. Taking the rule's present life ties the count to this rule and
  // not to a later one of the same name.
  auto it = rules_.find(rule);
  if (it == rules_.end()) return std::nullopt;
  return PendingOwner{it->second.name, std::string(source.collection), source.life,
                      it->second.life};
}

// The pointer leads into rules_ and is good only while the caller holds rules_mutex_. If a rule
// was deleted and created again, its life going from 5 to 9, an owner carrying 5 gets null.
const AnalyticsRule* AnalyticsState::rule_of_locked(const PendingOwner& owner) const {
  auto it = rules_.find(owner.rule);
  if (it == rules_.end() || it->second.life != owner.rule_life) return nullptr;
  return &it->second;
}

// Expects the text already lowered, as it is stored: the same text must reach the same shard, or
// its count would be split.
AnalyticsState::QueryShard& AnalyticsState::shard_for(std::string_view lowered) {
  return query_shards_[absl::Hash<absl::string_view>{}(key(lowered)) % kQueryShards];
}

// Reserves first and checks afterwards, because callers hold different mutexes. With a limit of
// 100 keys and 99 pending, two callers at once read 99 and 100: the first is admitted, the second
// gives its share back. Bytes may reach their limit but not pass it.
bool AnalyticsState::admit_key(std::size_t bytes) {
  const bool over_keys =
      pending_keys_.fetch_add(1, std::memory_order_relaxed) >= limits_.pending_keys;
  const bool over_bytes = pending_key_bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes >
                          limits_.pending_key_bytes;
  if (!over_keys && !over_bytes) return true;
  release_keys(1, bytes);
  const std::int64_t now = steady_seconds();
  std::int64_t last = last_full_warning_.load(std::memory_order_relaxed);
  // INT64_MIN stands for no warning yet and is tested first, since subtracting it would overflow.
  // Of several threads that get here together, the exchange lets one write the warning.
  if ((last == INT64_MIN || now - last >= kFullWarningEverySecs) &&
      last_full_warning_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    log::warn(kTarget, "Analytics pending counts full; new keys dropped until the next flush",
              {{"pending_keys", std::uint64_t{pending_keys()}},
               {"pending_key_bytes", std::uint64_t{pending_key_bytes()}}});
  }
  return false;
}

void AnalyticsState::release_keys(std::size_t keys, std::size_t bytes) {
  pending_keys_.fetch_sub(keys, std::memory_order_relaxed);
  pending_key_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
}

// The caller holds the shard's mutex. A text already pending goes on counting when the budget is
// full; only a new one needs admission.
void AnalyticsState::add_count_locked(QueryShard& shard, const PendingOwner& owner,
                                      const std::string& lowered) {
  auto outer = shard.counts.find(owner);
  if (outer != shard.counts.end()) {
    if (auto it = outer->second.find(lowered); it != outer->second.end()) {
      it->second = add_u64_saturating(it->second, 1);
      return;
    }
  }
  // Asked before the owner's entry is made, so a refused text leaves no empty entry behind.
  if (!admit_key(lowered.size())) return;
  if (outer == shard.counts.end()) outer = shard.counts.try_emplace(owner).first;
  outer->second.emplace(lowered, 1);
}

// False means only that the text is too long, measured after lowering because that can change the
// number of bytes. An undefined rule or a full budget drops the count and still gives true.
bool AnalyticsState::count_query(std::string_view rule, std::string_view q, CollectionLife source) {
  const std::string lowered = text::to_lowercase(q);
  if (lowered.size() > kMaxQueryTextBytes) return false;
  // Held until the count is in, so remove_rule cannot take the rule out between the lookup and the
  // add; its later sweep then finds the count.
  std::shared_lock rules_lock(rules_mutex_);
  const std::optional<PendingOwner> owner = owner_locked(rule, source);
  if (!owner) return true;
  QueryShard& shard = shard_for(lowered);
  std::lock_guard lock(shard.mutex);
  add_count_locked(shard, *owner, lowered);
  return true;
}

void AnalyticsState::capture_search(std::string_view collection, std::string_view q,
                                    std::uint64_t found, std::uint64_t life) {
  if (q.empty() || q == "*") return;
  const std::shared_ptr<const CaptureRules> capture =
      capture_rules_.load(std::memory_order_acquire);
  auto it = capture->find(key(collection));
  if (it == capture->end()) return;
  const std::string lowered = text::to_lowercase(q);
  if (lowered.size() > kMaxQueryTextBytes) return;
  QueryShard& shard = shard_for(lowered);
  PendingOwner owner{{}, std::string(collection), life};
  std::lock_guard lock(shard.mutex);
  // One shard lock covers all the rules, as the shard depends on the text alone. With a
  // popular_queries and a nohits_queries rule here, `found` 0 counts for both and `found` 3 for
  // the first alone.
  for (const CaptureRule& r : it->second) {
    if (r.nohits_only && found != 0) continue;
    owner.rule = r.name;
    owner.rule_life = r.life;
    add_count_locked(shard, owner, lowered);
  }
}

void AnalyticsState::add_doc_weight(std::string_view rule, const std::optional<std::string>& doc_id,
                                    const std::optional<std::vector<std::string>>& doc_ids,
                                    std::int64_t weight, CollectionLife source) {
  std::shared_lock rules_lock(rules_mutex_);
  const std::optional<PendingOwner> owner = owner_locked(rule, source);
  if (!owner) return;
  std::lock_guard lock(doc_mutex_);
  add_doc_weight_locked(*owner, doc_id, doc_ids, weight);
}

// All or nothing: each distinct id is put to `admit` before a delta changes, with doc_mutex_ held
// until the add so no other event slips in. With weight 2, `doc_id` a, `doc_ids` a and b, 5
// pending for a and 3 in a running flush, `admit` sees 4 + 5 + 3 = 12 for a. It runs under
// rules_mutex_ and doc_mutex_ and must not take them again.
bool AnalyticsState::add_doc_weight_if(
    std::string_view rule, std::span<const std::string> sharing,
    const std::optional<std::string>& doc_id,
    const std::optional<std::vector<std::string>>& doc_ids, std::int64_t weight,
    common::FunctionRef<bool(std::string_view id, std::int64_t delta)> admit,
    CollectionLife source) {
  std::shared_lock rules_lock(rules_mutex_);
  const std::optional<PendingOwner> counted = owner_locked(rule, source);
  // A rule deleted meanwhile counts nothing and so refuses nothing.
  if (!counted) return true;
  // The owners whose deltas land on the same field: the rules as defined now.
  std::vector<PendingOwner> owners{*counted};
  // The set removes repeated names and the rule itself is skipped, so no owner's deltas are summed
  // twice.
  for (std::string_view r : std::set<std::string_view>(sharing.begin(), sharing.end())) {
    if (r == rule) continue;
    if (auto o = owner_locked(r, source)) owners.push_back(std::move(*o));
  }
  std::lock_guard lock(doc_mutex_);
  // Each distinct target with what this event adds to it.
  std::map<std::string_view, std::int64_t> added;
  auto note = [&](const std::string& id) {
    std::int64_t& a = added[id];
    a = add_i64_saturating(a, weight);
  };
  if (doc_id) note(*doc_id);
  if (doc_ids) {
    for (const std::string& id : *doc_ids) note(id);
  }
  for (const auto& [id, add] : added) {
    std::int64_t delta = add;
    for (const PendingOwner& owner : owners) {
      // Deltas a flush has taken but not yet reported done still count, as they may not be in the
      // documents.
      for (const auto* deltas : {&doc_deltas_, &flushing_deltas_}) {
        auto outer = deltas->find(owner);
        if (outer == deltas->end()) continue;
        if (auto it = outer->second.find(key(id)); it != outer->second.end()) {
          delta = add_i64_saturating(delta, it->second);
        }
      }
    }
    if (!admit(id, delta)) return false;
  }
  add_doc_weight_locked(*counted, doc_id, doc_ids, weight);
  return true;
}

void AnalyticsState::add_doc_weight_locked(const PendingOwner& owner,
                                           const std::optional<std::string>& doc_id,
                                           const std::optional<std::vector<std::string>>& doc_ids,
                                           std::int64_t weight) {
  auto outer = doc_deltas_.find(owner);
  if (outer == doc_deltas_.end()) outer = doc_deltas_.try_emplace(owner).first;
  auto add = [&](const std::string& id) {
    if (auto it = outer->second.find(id); it != outer->second.end()) {
      it->second = add_i64_saturating(it->second, weight);
      return;
    }
    // With the budget full, new ids are dropped while ids already pending still take the weight.
    if (!admit_key(id.size())) return;
    outer->second.emplace(id, weight);
  };
  if (doc_id) add(*doc_id);
  if (doc_ids) {
    for (const std::string& id : *doc_ids) add(id);
  }
}

void AnalyticsState::log_event(AnalyticsLogEntry entry) {
  const std::size_t bytes = entry.text_bytes();
  std::lock_guard lock(log_mutex_);
  // The oldest entries go until both bounds leave room: with a bound of 3 entries and 3 held, one
  // goes. The loop ends at an empty log, so an entry over the text bound by itself is kept, alone.
  while (!event_log_.empty() && (event_log_.size() >= limits_.log_entries ||
                                 log_text_bytes_ + bytes > limits_.log_text_bytes)) {
    log_text_bytes_ -= event_log_.front().text_bytes();
    event_log_.pop_front();
  }
  log_text_bytes_ += bytes;
  event_log_.push_back(std::move(entry));
}

// ---- Reading ----

std::vector<AnalyticsLogEntry> AnalyticsState::recent_events(
    std::string_view user_id, std::string_view name, std::uint64_t limit,
    common::FunctionRef<bool(std::string_view collection, std::uint64_t life)> allowed,
    const EntryFilter* visible) const {
  limit = std::min(limit, kMaxEventsReturned);
  std::vector<AnalyticsLogEntry> out;
  if (limit == 0) return out;
  auto matches = [&](const AnalyticsLogEntry& e) {
    return e.name == name && e.user_id && *e.user_id == user_id;
  };
  // First the collections (and lives) the matching entries name, then the decision on each
  // without the lock, then the copies of the allowed ones.
  using Made = std::pair<std::string, std::uint64_t>;
  std::set<Made> named;
  {
    std::lock_guard lock(log_mutex_);
    for (const AnalyticsLogEntry& e : event_log_) {
      if (matches(e)) named.emplace(e.collection, e.life);
    }
  }
  std::set<Made> admitted;
  for (const Made& m : named) {
    if (allowed(m.first, m.second)) admitted.insert(m);
  }
  // With `visible`, every candidate is copied (the log's bounds bound them) and asked after.
  const std::uint64_t copies = visible ? std::numeric_limits<std::uint64_t>::max() : limit;
  {
    std::lock_guard lock(log_mutex_);
    // Walks from the back, so the newest entries come first and are the ones the limit keeps.
    for (auto it = event_log_.rbegin(); it != event_log_.rend() && out.size() < copies; ++it) {
      // A collection first seen after the check is asked about by the next request.
      if (!matches(*it) || !admitted.contains(Made(it->collection, it->life))) continue;
      out.push_back(*it);
    }
  }
  if (!visible) return out;
  std::vector<AnalyticsLogEntry> kept;
  for (AnalyticsLogEntry& e : out) {
    // The limit applies here and not while copying, because entries that `visible` turns down must
    // not use it up.
    if (kept.size() == limit) break;
    if ((*visible)(e)) kept.push_back(std::move(e));
  }
  return kept;
}

std::vector<AnalyticsLogEntry> AnalyticsState::log_entries() const {
  std::lock_guard lock(log_mutex_);
  return {event_log_.begin(), event_log_.end()};
}

// Holds all the locks at once so that the figures belong to one moment. Other methods hold at most
// one shard and nest their locks in the same order, so this cannot deadlock with them.
AnalyticsStatus AnalyticsState::status() const {
  AnalyticsStatus s;
  std::shared_lock rules_lock(rules_mutex_);
  std::array<std::unique_lock<std::mutex>, kQueryShards> shard_locks;
  for (std::size_t i = 0; i < kQueryShards; ++i) {
    shard_locks[i] = std::unique_lock<std::mutex>(query_shards_[i].mutex);
  }
  std::lock_guard doc_lock(doc_mutex_);
  std::lock_guard log_lock(log_mutex_);
  for (const QueryShard& shard : query_shards_) {
    for (const auto& [owner, counts] : shard.counts) {
      const AnalyticsRule* r = rule_of_locked(owner);
      if (r == nullptr) continue;
      // Counts distinct texts per owner and not searches: a text searched 40 times adds 1.
      if (r->type == "popular_queries") s.popular_prefix_queries += counts.size();
      if (r->type == "nohits_queries") s.nohits_prefix_queries += counts.size();
    }
  }
  for (const auto& [owner, deltas] : doc_deltas_) {
    if (rule_of_locked(owner) != nullptr) s.doc_counter_events += deltas.size();
  }
  for (const AnalyticsLogEntry& e : event_log_) {
    if (e.query) ++s.query_log_events;
    if (e.doc_id || e.doc_ids) ++s.doc_log_events;
  }
  return s;
}

// ---- Flush hand-over ----

PendingCounts AnalyticsState::take_pending(common::FunctionRef<bool(const AnalyticsRule&)> take) {
  // An owner whose rule is gone or has another life loses its counts; if `take` declines the rule
  // they stay; otherwise they move to the result. The budget is freed in the first and last case.
  // `take` runs with rules_mutex_ held and so must not change rules.
  PendingCounts out;
  std::shared_lock rules_lock(rules_mutex_);
  // Decided once per rule name, so every shard treats a rule alike.
  absl::flat_hash_map<std::string, bool> decided;
  auto decide = [&](const AnalyticsRule& rule) -> const AnalyticsRule* {
    auto [it, fresh] = decided.try_emplace(rule.name, false);
    if (fresh) it->second = take(rule);
    return it->second ? &rule : nullptr;
  };
  absl::flat_hash_map<PendingOwner, std::size_t> query_index;
  for (QueryShard& shard : query_shards_) {
    std::lock_guard lock(shard.mutex);
    for (auto it = shard.counts.begin(); it != shard.counts.end();) {
      const AnalyticsRule* defined = rule_of_locked(it->first);
      const AnalyticsRule* rule = defined ? decide(*defined) : nullptr;
      if (defined && rule == nullptr) {
        ++it;
        continue;  // stays pending
      }
      std::size_t bytes = 0;
      for (const auto& [text, n] : it->second) bytes += text.size();
      release_keys(it->second.size(), bytes);
      if (rule != nullptr) {
        // One owner's texts lie in several shards and are joined into one batch, found again by
        // its index because the vector may move its elements as it grows.
        auto [slot, fresh] = query_index.try_emplace(it->first, out.queries.size());
        if (fresh) {
          out.queries.push_back(
              {*rule, std::move(it->second), it->first.collection, it->first.life});
        } else {
          auto& dest = out.queries[slot->second].counts;
          // A text lives in one shard only, so no two shards bring the same key and emplace loses
          // no count.
          for (auto& [text, n] : it->second) dest.emplace(text, n);
        }
      }
      shard.counts.erase(it++);
    }
  }
  std::lock_guard lock(doc_mutex_);
  for (auto it = doc_deltas_.begin(); it != doc_deltas_.end();) {
    const AnalyticsRule* defined = rule_of_locked(it->first);
    const AnalyticsRule* rule = defined ? decide(*defined) : nullptr;
    if (defined && rule == nullptr) {
      ++it;
      continue;
    }
    std::size_t bytes = 0;
    for (const auto& [id, d] : it->second) bytes += id.size();
    release_keys(it->second.size(), bytes);
    if (rule != nullptr) {
      // The copy stays behind for add_doc_weight_if, which must go on seeing these deltas while
      // the flush is under way.
      flushing_deltas_[it->first] = it->second;
      out.deltas.push_back({*rule, std::move(it->second), it->first.collection, it->first.life});
    }
    doc_deltas_.erase(it++);
  }
  return out;
}

// The copying counterpart of take_pending: nothing is removed and the budget is untouched. Deltas
// a flush has already taken are absent, as they have left doc_deltas_.
PendingCounts AnalyticsState::pending_counts() const {
  PendingCounts out;
  std::shared_lock rules_lock(rules_mutex_);
  absl::flat_hash_map<PendingOwner, std::size_t> query_index;
  for (const QueryShard& shard : query_shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [owner, counts] : shard.counts) {
      const AnalyticsRule* rule = rule_of_locked(owner);
      if (rule == nullptr) continue;
      auto [slot, fresh] = query_index.try_emplace(owner, out.queries.size());
      if (fresh) {
        out.queries.push_back({*rule, counts, owner.collection, owner.life});
      } else {
        out.queries[slot->second].counts.insert(counts.begin(), counts.end());
      }
    }
  }
  std::lock_guard lock(doc_mutex_);
  for (const auto& [owner, deltas] : doc_deltas_) {
    const AnalyticsRule* rule = rule_of_locked(owner);
    if (rule == nullptr) continue;
    out.deltas.push_back({*rule, deltas, owner.collection, owner.life});
  }
  return out;
}

// Adds to what arrived meanwhile: 5 taken and 2 counted since make 7. admit_key is not asked, so
// counts once accepted come back even past the limits. If the rule was deleted in between, the
// next take_pending drops them.
void AnalyticsState::restore(const PendingQueryBatch& batch) {
  for (const auto& [text, n] : batch.counts) {
    QueryShard& shard = shard_for(text);
    std::lock_guard lock(shard.mutex);
    auto& counts = shard.counts[batch.owner()];
    auto [it, fresh] = counts.try_emplace(text, 0);
    if (fresh) {
      pending_keys_.fetch_add(1, std::memory_order_relaxed);
      pending_key_bytes_.fetch_add(text.size(), std::memory_order_relaxed);
    }
    it->second = add_u64_saturating(it->second, n);
  }
}

// For a taken batch that is not to be put back; from here on add_doc_weight_if leaves its deltas
// out of the sums.
void AnalyticsState::delta_batch_done(const PendingDeltaBatch& batch) {
  std::lock_guard lock(doc_mutex_);
  flushing_deltas_.erase(batch.owner());
}

// The batch moves from flushing to pending under one lock, so add_doc_weight_if finds it in one
// place and not in both or neither. A delta of 5 with -2 added since becomes 3.
void AnalyticsState::restore(const PendingDeltaBatch& batch) {
  std::lock_guard lock(doc_mutex_);
  const PendingOwner owner = batch.owner();
  flushing_deltas_.erase(owner);
  auto& deltas = doc_deltas_[owner];
  for (const auto& [id, d] : batch.deltas) {
    auto [it, fresh] = deltas.try_emplace(id, 0);
    if (fresh) {
      pending_keys_.fetch_add(1, std::memory_order_relaxed);
      pending_key_bytes_.fetch_add(id.size(), std::memory_order_relaxed);
    }
    it->second = add_i64_saturating(it->second, d);
  }
}

// Gives a reference and not a copy, so it may be used only while `held` is locked.
KeptRecords& AnalyticsState::kept(const std::unique_lock<std::mutex>& held) {
  (void)held;  // the proof that pending_file_mutex_ is held
  return kept_;
}

}  // namespace halvex::analytics
