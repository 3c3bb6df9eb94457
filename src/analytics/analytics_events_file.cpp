// analytics_events.json.
#include "analytics/analytics_events_file.hpp"

#include <vector>

#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/record_reader.hpp"

namespace halvex::analytics {
namespace {

// Turns the analytics event log into JSON text and back. Saving takes the entries from the state,
// renders them and hands the text to the registry file kit. Loading goes in two stages: entries
// are first parsed into a local list, and then each is matched against the present life of its
// collection before it enters the state's log. Entries without a recorded life are assigned one by
// comparing their timestamp with the collection's creation time.
constexpr const char* kTarget = "halvex::server::routes";

const common::RecordShape& entry_shape() {
  // A member's position here is the index that read_entry switches on, so a member inserted in the
  // middle shifts the cases after it. The life is not required because older files lack it.
  static const common::RecordShape shape("AnalyticsLogEntry", {{"name", true, true},
                                                               {"event_type", true, true},
                                                               {"collection", true, true},
                                                               {"query", false, true},
                                                               {"doc_id", false, true},
                                                               {"doc_ids", false, true},
                                                               {"user_id", false, true},
                                                               {"timestamp", true, true},
                                                               {"life", false, false}});
  return shape;
}

Status read_entry(common::JsonCursor& c, AnalyticsLogEntry& out) {
  return c.read_record(entry_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return m.read_string(out.name);
      case 1:
        return m.read_string(out.event_type);
      case 2:
        return m.read_string(out.collection);
      case 3:
        return m.read_opt_string(out.query);
      case 4:
        return m.read_opt_string(out.doc_id);
      case 5:
        return m.read_opt_string_list(out.doc_ids);
      case 6:
        return m.read_opt_string(out.user_id);
      case 7:
        return m.read_u64(out.timestamp);
      default:
        return m.read_u64(out.life);
    }
  });
}

}  // namespace

std::string analytics_events_file_text(std::span<const AnalyticsLogEntry> entries) {
  common::JsonWriter w(common::JsonStyle::Pretty, 160 * (entries.size() + 1));
  w.begin_array();
  for (const AnalyticsLogEntry& e : entries) {
    w.begin_object();
    w.member_string("name", e.name);
    w.member_string("event_type", e.event_type);
    w.member_string("collection", e.collection);
    if (e.query) w.member_string("query", *e.query);
    if (e.doc_id) w.member_string("doc_id", *e.doc_id);
    // Absent optional members are left out rather than written as null. A list that is present but
    // empty is still written as [], which keeps it distinct from no list.
    if (e.doc_ids) {
      w.key("doc_ids");
      w.begin_array();
      for (const std::string& id : *e.doc_ids) w.string(id);
      w.end_array();
    }
    if (e.user_id) w.member_string("user_id", *e.user_id);
    w.member_u64("timestamp", e.timestamp);
    w.member_u64("life", e.life);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Status save_analytics_events(const std::filesystem::path& data_dir, const AnalyticsState& state) {
  const std::vector<AnalyticsLogEntry> entries = state.log_entries();
  // A server that never logged an event leaves no file.
  std::error_code ec;
  // With an empty log and an existing file the text [] is written, so events saved earlier do not
  // come back at the next start. If the existence check itself fails, ec is set and the write goes
  // ahead, which lets its own error reach the caller.
  if (entries.empty() && !std::filesystem::exists(data_dir / kAnalyticsEventsFile.file_name, ec) &&
      !ec) {
    return {};
  }
  return persistence::save_registry_file(data_dir, kAnalyticsEventsFile,
                                         analytics_events_file_text(entries));
}

Result<persistence::RegistryLoad> load_analytics_events(const std::filesystem::path& data_dir,
                                                        AnalyticsState& state, LifeOf life_of) {
  // Entries wait here until the second callback, so a parse error halfway through the file leaves
  // the state's log untouched. The two counters are filled there as well.
  std::vector<AnalyticsLogEntry> staged;
  std::uint64_t unowned = 0;
  std::uint64_t earlier = 0;
  return persistence::load_registry_file(
      data_dir, kAnalyticsEventsFile,
      [&](common::JsonCursor& c) -> Status {
        AnalyticsLogEntry entry;
        if (auto st = read_entry(c, entry); !st) return st;
        staged.push_back(std::move(entry));
        return {};
      },
      [&] {
        for (AnalyticsLogEntry& e : staged) {
          const std::optional<NameLife> now = life_of(e.collection);
          // An entry of an older file (no life) belongs to the name it was written under, as
          // it is now, if it was logged once that collection existed: with no collection of
          // that name it belongs to none, and one logged before its creation to an earlier one.
          if (e.life == 0) {
            if (!now) {
              ++unowned;
              continue;
            }
            // Both times are in seconds, and equality counts as belonging: for a collection
            // created at 500, an entry of 499 is left out and one of 500 takes the present life.
            if (e.timestamp < now->created_at) {
              ++earlier;
              continue;
            }
            e.life = now->life;
          }
          // A life the name no longer has is over for good. (A name with no collection at all
          // keeps its entries: a list put back may hold that life again.)
          if (now && now->life != e.life) continue;
          // Going through the staged list from front to back keeps the log oldest first.
          state.log_event(std::move(e));
        }
        // The entries left out are totalled and reported once, so a large old file does not
        // produce a warning for each event.
        if (unowned > 0) {
          log::warn(kTarget, "Analytics events of collections that do not exist were not loaded",
                    {{"events", unowned}});
        }
        if (earlier > 0) {
          log::warn(kTarget,
                    "Analytics events logged before their collection was created were not loaded",
                    {{"events", earlier}});
        }
      });
}

}  // namespace halvex::analytics
