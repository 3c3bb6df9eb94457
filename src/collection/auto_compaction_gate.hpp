// AutoCompactionGate: at most one automatic compaction of a collection waits or runs at a
// time, whichever write path asks for it; a request while one runs leads to one more after it.
#pragma once

#include <mutex>

namespace halvex::collection {

class AutoCompactionGate {
 public:
  // A write left the overlay large. True: nothing waits or runs, the caller queues one job
  // (now pending). False: the pending job covers it, or the running one is followed by one
  // more.
  bool request();
  // The queued job starts: requests from now on ask for one more after it.
  void begin();
  // The job ended. True: a request came while it ran; the caller queues one more job (now
  // pending). False: nothing waits or runs any more.
  bool end();
  // A job is pending or running.
  bool busy() const;

 private:
  enum class Phase { Idle, Pending, Running, RunningAgain };
  mutable std::mutex mutex_;
  Phase phase_ = Phase::Idle;
};

}  // namespace halvex::collection
