// UpdateStatus: the result of the last successful update check, and the addresses of the
// maker's service.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace halvex::server {

// The platform value sent to the maker's service.
inline constexpr std::string_view kUpdatePlatform = "linux";

struct UpdateInfo {
  std::optional<std::string> latest_version;
  std::optional<std::string> release_notes;
  bool update_available = false;
  bool download_available = false;
};

// One per process: written only by the update check, read by the health and download
// routes. The lock is held only to copy or store the four fields together.
class UpdateStatus {
 public:
  UpdateInfo read() const {
    std::shared_lock lock(mutex_);
    return info_;
  }
  void store(UpdateInfo info) {
    std::unique_lock lock(mutex_);
    info_ = std::move(info);
  }

 private:
  mutable std::shared_mutex mutex_;
  UpdateInfo info_;
};

// `api_base` without every trailing "/", then `path` (which starts with "/") unchanged.
std::string maker_service_url(std::string_view api_base, std::string_view path);

}  // namespace halvex::server
