#include "service_entry.hpp"

#include <iostream>
#include <vector>

#include "custom_client.hpp"
#include "platform/launchd_plists.hpp"
#include "service.hpp"
#include "vellum/common/hwcodec.hpp"
#include "vmk_common/context.hpp"
#include "vmk_common/log/log_setup.hpp"

namespace korvane {

ServiceSteps default_service_steps() {
  ServiceSteps steps;
  steps.write_plists = [] { return platform::macos::write_plists(); };
  steps.load_custom_client_config = [] { load_custom_client_config(); };
  // The log file sink writes every record straight through and keeps no background housekeeping, so
  // there is no logger handle to release once logging is up.
  steps.init_log = [] {
    auto& context = vmk_common::Context::global();
    vmk_common::init_log("service", {context.paths, *context.platform.executable, context.platform.clock});
  };
  steps.start_service = [] { start_service(); };
  return steps;
}

int service_main(std::span<const std::string> args, const ServiceSteps& steps, std::ostream& err) {
  if (args.size() >= 2 && args[1] == "--write-plists") {
    // Neither the custom-client file nor logging is touched here: the files carry the built-in name.
    const auto written = steps.write_plists();
    if (written) return 0;
    err << "Failed to write plists: " << written.error().message() << '\n' << std::flush;
    return 1;
  }
  if (args.size() >= 2 && args[1] == vellum::kCheckHwcodecArg) {
    // The hardware-codec probe child. No codec can be tried here, so it ends at once; running the
    // service instead would start a second root service that fights for the protected socket.
    return 0;
  }
  steps.load_custom_client_config();
  steps.init_log();
  if (steps.start_service) steps.start_service();
  return 0;
}

int service_main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return service_main(args, default_service_steps(), std::cerr);
}

}  // namespace korvane
