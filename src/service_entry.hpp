// The entry of the "service" executable: "--write-plists" as the first argument writes the launchd
// property lists and exits; "--check-hwcodec-config" (the hardware-codec probe child) exits at once;
// any other start runs the service.
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>

#include "vmk_common/error.hpp"

namespace korvane {

// The steps the entry runs, in the order it runs them. Tests replace them.
struct ServiceSteps {
  std::function<vmk_common::Result<void>()> write_plists;
  std::function<void()> load_custom_client_config;
  std::function<void()> init_log;
  // The service body; returns only when the IPC server could not start.
  std::function<void()> start_service;
};

class ServiceComponents;

// The production steps, on the service's components.
ServiceSteps default_service_steps(ServiceComponents& root);

// `args` holds the program path first, then the arguments. Returns the exit status. In "--write-plists"
// mode a failure is reported on `err` as one line.
int service_main(std::span<const std::string> args, const ServiceSteps& steps, std::ostream& err);

// Builds the service's components (never destroyed) and runs the production steps on them.
int service_main(int argc, char** argv);

}  // namespace korvane
