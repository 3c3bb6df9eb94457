#include "persistence/component_jobs.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "persistence/archive.hpp"

namespace halvex::persistence {

Status run_component_jobs(std::span<const ComponentJob> jobs, std::string_view event,
                          std::string (*exception_message)(std::string_view name,
                                                           const char* what)) {
  std::vector<Status> results(jobs.size());
  std::vector<std::thread> threads(jobs.size());
  std::optional<Error> spawn_error;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto run = [&, i] {
      try {
        const auto t0 = std::chrono::steady_clock::now();
        results[i] = jobs[i].run();
        if (log::enabled(log::Level::Debug, kIndexTarget)) {
          const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - t0)
                              .count();
          log::debug(kIndexTarget, event,
                     {{"component", jobs[i].name}, {"us", static_cast<std::int64_t>(us)}});
        }
      } catch (const std::exception& e) {
        results[i] = fail(ErrorKind::Other, exception_message(jobs[i].name, e.what()));
      }
    };
    try {
      threads[i] = std::thread(run);
    } catch (const std::system_error& e) {
      spawn_error = Error{ErrorKind::Io, fmt::format("failed to spawn thread: {}", e.what()),
                          e.code().value()};
      break;
    }
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  if (spawn_error) return fail(*spawn_error);
  for (Status& r : results) {
    if (!r) return fail(std::move(r.error()));
  }
  return {};
}

}  // namespace halvex::persistence
