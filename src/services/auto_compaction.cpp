// queue_auto_compaction: one automatic compaction per collection pending or running.
#include "services/auto_compaction.hpp"

#include <utility>

#include "collection/collection.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::services {
namespace {

void start_job(const std::shared_ptr<CollectionsState>& state,
               std::shared_ptr<collection::Collection> collection, AutoCompactionBody body,
               bool follow_up) {
  state->run_blocking(
      [state, collection = std::move(collection), body = std::move(body), follow_up] {
        collection->auto_compaction.begin();
        // Ends the gate however the body ends; a request that came meanwhile queues one more.
        struct End {
          const std::shared_ptr<CollectionsState>& state;
          const std::shared_ptr<collection::Collection>& collection;
          const AutoCompactionBody& body;
          ~End() {
            if (!collection->auto_compaction.end()) return;
            try {
              start_job(state, collection, body, true);
            } catch (...) {
              collection->auto_compaction.end();  // none queued: the next large write asks again
            }
          }
        } end{state, collection, body};
        // A follow-up asked for while the last one ran may find what it asked for folded already.
        if (follow_up && collection->current_overlay()->doc_count() <= kAutoCompactAbove) return;
        body(*state, collection);
      });
}

}  // namespace

void queue_auto_compaction(const std::shared_ptr<CollectionsState>& state,
                           std::shared_ptr<collection::Collection> collection,
                           AutoCompactionBody body) {
  if (!collection->auto_compaction.request()) return;
  start_job(state, std::move(collection), std::move(body), false);
}

}  // namespace halvex::services
