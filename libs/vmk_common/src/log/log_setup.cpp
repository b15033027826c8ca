/*
 * Turns a textual filter and a log folder into a running file log. The filter text is a
 * comma-separated list of levels and target=level pairs, optionally followed by a slash and a
 * message pattern. init_log runs once per process, works out folder and file name, and passes them
 * with the filter from the environment to start_log, which opens the file and installs it.
 * Failures there are swallowed, since the process must run without a log too.
 */
#include "vmk_common/log/log_setup.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <vector>

#include "vmk_common/config/paths.hpp"
#include "vmk_common/log/log_file.hpp"
#include "vmk_common/log/log_sinks.hpp"
#include "vmk_common/platform/platform.hpp"

namespace vmk_common {
namespace {

constexpr std::string_view blanks = " \t\r\n\f\v";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<log::Level> parse_level(std::string_view text) {
  struct Name {
    std::string_view name;
    log::Level level;
  };
  static constexpr Name names[] = {{"off", log::Level::Off},     {"error", log::Level::Error},
                                   {"warn", log::Level::Warn},   {"info", log::Level::Info},
                                   {"debug", log::Level::Debug}, {"trace", log::Level::Trace}};
  for (const auto& n : names) {
    // The sizes must match first, because std::equal reads as many characters from the name as
    // text has. Only ASCII capitals of the input are folded, so the table must stay lower case.
    if (text.size() == n.name.size() &&
        std::equal(text.begin(), text.end(), n.name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        }))
      return n.level;
  }
  return std::nullopt;
}

}  // namespace

// "info,net=debug/timeout" means Info in general, Debug for targets starting with "net", and only
// messages that contain "timeout". One malformed part rejects the whole text.
std::optional<log::Filter> parse_log_filter(std::string_view text) {
  const auto slash = text.find('/');
  const std::string_view directive_text = text.substr(0, slash);
  std::optional<std::string> pattern;
  if (slash != std::string_view::npos) {
    const std::string_view rest = text.substr(slash + 1);
    // A second slash is an error, so a pattern can't contain one.
    if (rest.find('/') != std::string_view::npos) return std::nullopt;
    pattern.emplace(rest);
  }

  std::vector<log::Directive> directives;
  std::size_t start = 0;
  while (start <= directive_text.size()) {
    const auto comma = directive_text.find(',', start);
    const std::string_view part = trim(directive_text.substr(start, comma - start));
    // The position size() + 1 marks the end. For "info," the comma at 4 moves start to 5, which
    // still passes the loop test and yields an empty part, then start becomes 6 and the loop ends.
    start = comma == std::string_view::npos ? directive_text.size() + 1 : comma + 1;
    if (part.empty()) continue;

    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A word without '=' must be a level; a bare target name such as "net" makes the parse fail.
      const auto level = parse_level(part);
      if (!level) return std::nullopt;
      directives.push_back(log::Directive{"", *level});
      continue;
    }
    if (part.find('=', eq + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view target = trim(part.substr(0, eq));
    const auto level = parse_level(trim(part.substr(eq + 1)));
    if (target.empty() || target.find_first_of(blanks) != std::string_view::npos || !level)
      return std::nullopt;
    directives.push_back(log::Directive{std::string(target), *level});
  }

  try {
    return log::Filter(std::move(directives), std::move(pattern));
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
}

log::Filter default_log_filter() {
  // Dereferenced unchecked, so the built-in default text must always parse. It is parsed on first
  // use, and callers get copies.
  static const log::Filter filter = *parse_log_filter(default_log_filter_text);
  return filter;
}

log::Filter log_filter_from_env(const char* value) {
  if (value == nullptr || trim(value).empty()) return default_log_filter();
  auto parsed = parse_log_filter(value);
  return parsed ? std::move(*parsed) : default_log_filter();
}

// An absolute name replaces log_dir, and an empty one selects log_dir itself. Otherwise the two
// are joined: "/var/log" and "app" give "/var/log/app".
std::filesystem::path log_directory(const std::filesystem::path& log_dir, std::string_view name) {
  if (name.empty()) return log_dir;
  if (name.starts_with('/')) return std::filesystem::path(name);
  std::string out = log_dir.native();
  if (!out.empty() && !out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

Result<void> start_log(log::LogFileOptions options, log::Filter filter) {
  auto sink = log::LogFileSink::open(std::move(options));
  // Nothing is installed unless the file could be opened, so a failure leaves earlier outputs in
  // place.
  if (!sink) return std::unexpected(sink.error());
  log::install({std::move(*sink)}, std::move(filter));
  return {};
}

void init_log(std::string_view name, const LogEnvironment& env) {
  static std::once_flag once;
  // A failed attempt counts as the one run too. Exceptions are caught inside the lambda, because
  // one escaping from call_once would let a later call run it again.
  std::call_once(once, [name, &env] {
    try {
      const auto exe = env.executable.current_exe();
      if (!exe) return;
      log::LogFileOptions options;
      options.directory = log_directory(env.paths.get_log_dir(), name);
      // Without a home directory the log directory is empty; a relative folder would land wherever the
      // process happens to run, so logging stays off instead.
      if (!options.directory.is_absolute()) return;
      options.base_name = exe->stem().native();
      options.clock = env.clock;
      // Logging is optional: without its file the process goes on unlogged.
      (void)start_log(std::move(options), log_filter_from_env(std::getenv(log_filter_env_var)));
    } catch (...) {
      // Logging is optional: whatever went wrong, the process goes on without it.
    }
  });
}

}  // namespace vmk_common
