// Logger start-up: the filter text and its environment variable, the log directory, and starting the
// process-wide log file. Log target of this module: "vmk_common".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "vmk_common/error.hpp"
#include "vmk_common/log/log.hpp"

namespace vmk_common::config {
class Paths;
}
namespace vmk_common::platform {
class Clock;
class ExecutablePath;
}  // namespace vmk_common::platform

namespace vmk_common {

namespace log {
struct LogFileOptions;
}

// The environment variable that overrides the default log filter.
inline constexpr const char* log_filter_env_var = "KORVANE_LOG";

// Targets under which our adapters pass on the messages of third-party libraries.
namespace log_targets {
inline constexpr std::string_view http_client = "vmk_common::ext::http_client";
inline constexpr std::string_view http_connection = "vmk_common::ext::http_client::connection";
inline constexpr std::string_view tls = "vmk_common::ext::tls";
inline constexpr std::string_view webrtc = "vmk_common::ext::webrtc";
inline constexpr std::string_view webrtc_peer_connection = "vmk_common::ext::webrtc::peer_connection";
inline constexpr std::string_view sctp = "vmk_common::ext::sctp";
inline constexpr std::string_view ice_agent = "vmk_common::ext::ice::agent";
}  // namespace log_targets

// Debug for everything; the noisy third-party stacks only from warn (ICE agent and peer connection
// from error).
inline constexpr std::string_view default_log_filter_text =
    "debug,"
    "vmk_common::ext::http_client=warn,"
    "vmk_common::ext::http_client::connection=warn,"
    "vmk_common::ext::tls=warn,"
    "vmk_common::ext::webrtc=warn,"
    "vmk_common::ext::sctp=warn,"
    "vmk_common::ext::ice::agent=error,"
    "vmk_common::ext::webrtc::peer_connection=error";

// Comma-separated directives, each a bare level (the overall level) or target prefix "=" level, then
// optionally "/" and a message pattern. Any invalid part makes the whole text invalid.
std::optional<log::Filter> parse_log_filter(std::string_view text);
log::Filter default_log_filter();
// The filter for a value of the environment variable: the parsed value when it is set, not blank and
// valid; else the default filter.
log::Filter log_filter_from_env(const char* value);

// The directory `name` inside `log_dir`: a name beginning with "/" replaces the whole path.
std::filesystem::path log_directory(const std::filesystem::path& log_dir, std::string_view name);

// Opens the log file and makes it the process-wide log output with `filter`.
Result<void> start_log(log::LogFileOptions options, log::Filter filter);

// What starting the logger reads: the log directory, the running executable (whose name the files
// take) and the clock of the log records.
struct LogEnvironment {
  const config::Paths& paths;
  platform::ExecutablePath& executable;
  std::shared_ptr<platform::Clock> clock;
};

// Starts the process-wide logger in the folder `name` of the log directory, once per process; later
// calls do nothing. If it cannot start, the process runs without logging.
void init_log(std::string_view name, const LogEnvironment& env);

}  // namespace vmk_common
