// The service body: the effective user, the update scheduler thread, and the protected "_service"
// IPC channel on a current-thread runtime until its server fails.
#pragma once

#include "service_components.hpp"

namespace korvane {

// Returns only when the IPC server could not start.
void start_service(ServiceComponents& root);

}  // namespace korvane
