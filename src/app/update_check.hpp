// The update check: asks the maker's service for the newest release, once at start and then
// after every period, and keeps the answer in the shared UpdateStatus.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "server/update_status.hpp"

namespace halvex::app {

struct VersionTriple {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// Splits at "."; the first three pieces are major, minor and patch (missing: 0; later pieces
// ignored). A piece is an unsigned 32-bit decimal with one optional leading "+"; anything
// else (empty, a sign, a letter, a suffix, too large) counts 0. Never fails.
VersionTriple parse_version_triple(std::string_view text);

// The record one successful answer gives, or the failure's message ("Version check request
// failed: ...", "Version check returned HTTP N", "Failed to parse version response: ...").
// `status` and `body` are the answer of the GET; `send_error` set means no usable answer.
Result<server::UpdateInfo> read_version_answer(const std::string* send_error, long status,
                                               std::string_view body);

// One check against `api_base`: GET .../api/versions/halvex/latest?platform=linux (HTTPS
// verified, no redirect, 10 s to connect, 30 s in all, at most 10 MiB). A success logs
// "Update available" (INFO) when newer and stores the record; a failure logs "Version check
// failed: {}" (DEBUG) and leaves the record as it was. Blocks on the network.
void check_for_update(server::UpdateStatus& status, std::string_view api_base);

using UpdateCheck = std::function<void(server::UpdateStatus&, std::string_view)>;

// Checks at once, then `period` after the end of each check, until `stop` is requested.
// Blocks the calling thread.
void update_check_loop(std::shared_ptr<server::UpdateStatus> status, std::string api_base,
                       std::chrono::milliseconds period, std::stop_token stop,
                       const UpdateCheck& check = check_for_update);

// Starts update_check_loop on a thread of its own that runs as long as the process; start-up
// never waits for it. Panics with "failed to spawn thread" when no thread can be created.
void start_update_check_loop(std::shared_ptr<server::UpdateStatus> status, std::string api_base);

}  // namespace halvex::app
