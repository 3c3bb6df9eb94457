// The application state that route handlers share, declared in `services`, under the names
// the server's files use.
#pragma once

namespace halvex::services {
struct AdminState;
class BackgroundJobs;
struct CollectionsState;
}  // namespace halvex::services

namespace halvex::server {
using services::AdminState;
using services::BackgroundJobs;
using services::CollectionsState;
}  // namespace halvex::server
