// AutoCompactionGate: one automatic compaction per collection pending or running.
#include "collection/auto_compaction_gate.hpp"

namespace halvex::collection {

// A small state machine under one mutex, in which a true result obliges the caller to queue one
// job. Each job then calls begin and end in that order; when end returns true the gate is already
// Pending, so request is not called again.
bool AutoCompactionGate::request() {
  std::lock_guard lock(mutex_);
  switch (phase_) {
    case Phase::Idle:
      phase_ = Phase::Pending;
      return true;
    case Phase::Running:
      phase_ = Phase::RunningAgain;
      return false;
    case Phase::Pending:
    case Phase::RunningAgain:
      return false;
  }
  return false;
}

void AutoCompactionGate::begin() {
  std::lock_guard lock(mutex_);
  phase_ = Phase::Running;
}

bool AutoCompactionGate::end() {
  std::lock_guard lock(mutex_);
  const bool again = phase_ == Phase::RunningAgain;
  phase_ = again ? Phase::Pending : Phase::Idle;
  return again;
}

bool AutoCompactionGate::busy() const {
  std::lock_guard lock(mutex_);
  return phase_ != Phase::Idle;
}

}  // namespace halvex::collection
