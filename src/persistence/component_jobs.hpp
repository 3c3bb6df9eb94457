// The components of one segment are written or read side by side: one thread per component,
// from a pool of kept threads.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halvex::persistence {

struct ComponentJob {
  std::string_view name;
  std::function<Status()> run;
};

// Runs every job on a thread of its own (an idle kept thread or a new one), logging `event`
// (DEBUG) with the component and its microseconds. An exception of a job becomes
// ErrorKind::Other with `exception_message(name, what)`. A thread that cannot start stops the
// spawning; the started jobs are waited for and its Io error is the result. Otherwise the
// first failure in job order, or success.
Status run_component_jobs(std::span<const ComponentJob> jobs, std::string_view event,
                          std::string (*exception_message)(std::string_view name,
                                                           const char* what));

// Runs common::nudge_thread_arena on every idle component thread; for the quiet trim's work.
void release_component_thread_memory();

}  // namespace halvex::persistence
