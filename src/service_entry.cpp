#include "service_entry.hpp"

#include <iostream>
#include <vector>

#include "custom_client.hpp"
#include "service.hpp"
#include "service_components.hpp"
#include "vellum/common/hwcodec.hpp"
#include "vmk_common/context.hpp"
#include "vmk_common/log/log_setup.hpp"

namespace korvane {

ServiceSteps default_service_steps(ServiceComponents& root) {
  ServiceSteps steps;
  steps.write_plists = [&root] { return root.plists.write_plists(); };
  steps.load_custom_client_config = [&root] {
    load_custom_client_config(
        CustomClientTargets{root.context.settings, root.context.names, *root.context.platform.executable});
  };
  // The log file sink writes every record straight through and keeps no background housekeeping, so
  // there is no logger handle to release once logging is up.
  steps.init_log = [&root] {
    auto& context = root.context;
    vmk_common::init_log("service", {context.paths, *context.platform.executable, context.platform.clock});
  };
  steps.start_service = [&root] { start_service(root); };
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
  // Neither is ever destroyed: detached threads may still use them while the process ends.
  auto* const context = new vmk_common::Context(vmk_common::platform::linux_platform());
  auto* const root = new ServiceComponents(*context, device_platform::process_device_platform(),
                                           vmk_common::system_threads());
  return service_main(args, default_service_steps(*root), std::cerr);
}

}  // namespace korvane
