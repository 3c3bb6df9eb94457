// GET /api/update/download: relays the newest release's file from the maker's service.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "server/http_types.hpp"

namespace halvex::server {

struct AppState;

// Limits of the calls to the maker's service.
inline constexpr std::size_t kMakerServiceMaxBody = 10 * 1024 * 1024;
inline constexpr std::chrono::seconds kMakerServiceConnectTimeout{10};
inline constexpr std::chrono::seconds kUpdateCheckTimeout{30};
inline constexpr std::chrono::seconds kUpdateDownloadTimeout{120};
// The most downloads that wait on the maker's service at once; the route needs no key, so
// more are answered 503 at once. Eight relays of at most 10 MiB each.
inline constexpr std::size_t kUpdateDownloadWaits = 8;

// Serves only while the last update check found a newer version with a download, relayed
// from a provider-pool thread: the answer comes later. Errors are {"error": ...} bodies,
// never an ApiError.
Response update_download_handler(AppState& app, const Request& request, std::string_view api_base);

// The Content-Disposition to send: the upstream value when it holds only visible ASCII and
// tabs, else `attachment; filename="halvex-update"`.
std::string download_disposition(const std::string* upstream);

}  // namespace halvex::server
