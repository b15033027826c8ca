// Logging facade. Every record has a level and a target (the module path of its source, such as
// "vmk_common::config"). Records logged before logging is started are dropped.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vmk_common::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

struct Directive {
  std::string target;  // empty: the overall level
  Level level = Level::Off;
};

// Which records pass: the level of the longest matching target prefix, and an optional message pattern.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives, std::optional<std::string> pattern = std::nullopt);

  Level level_for(std::string_view target) const;
  Level max_level() const { return max_level_; }
  bool message_passes(std::string_view message) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  // The compiled pattern lives in log.cpp: <regex> is too heavy for a header every module includes.
  struct Pattern;
  std::vector<Directive> directives_;
  std::shared_ptr<const Pattern> pattern_;
  Level max_level_ = Level::Off;
};

// True when logging has started and a record of this level and target would pass the filter.
bool enabled(Level level, std::string_view target);

// The filter's highest level; Off before logging has started.
Level max_level();

// Sends one record to every sink. `file` may be null (shown as "<unnamed>"), `line` 0 when unknown.
void emit(Level level, std::string_view target, const char* file, int line, std::string_view message);

// Flushes every output.
void flush();

}  // namespace vmk_common::log

#define VMK_LOG(level, target, ...)                                                               \
  do {                                                                                            \
    if (::vmk_common::log::enabled((level), (target)))                                            \
      ::vmk_common::log::emit((level), (target), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (false)

#define VMK_ERROR(target, ...) VMK_LOG(::vmk_common::log::Level::Error, target, __VA_ARGS__)
#define VMK_WARN(target, ...) VMK_LOG(::vmk_common::log::Level::Warn, target, __VA_ARGS__)
#define VMK_INFO(target, ...) VMK_LOG(::vmk_common::log::Level::Info, target, __VA_ARGS__)
#define VMK_DEBUG(target, ...) VMK_LOG(::vmk_common::log::Level::Debug, target, __VA_ARGS__)
#define VMK_TRACE(target, ...) VMK_LOG(::vmk_common::log::Level::Trace, target, __VA_ARGS__)
