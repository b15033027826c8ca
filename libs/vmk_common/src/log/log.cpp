/*
 * Routes log records to a process-wide set of spdlog sinks chosen by a filter. Sinks and filter
 * sit together in one immutable snapshot behind an atomic pointer, so logging threads read them
 * without a lock while install or uninstall swaps the whole set. Callers ask enabled for level and
 * target first, and emit then applies the message pattern and hands the record on. LogCapture
 * installs a sink that keeps records in memory so that they can be counted and compared.
 */
#include "vmk_common/log/log.hpp"

#include <atomic>
#include <memory>
#include <regex>

#include "vmk_common/log/log_sinks.hpp"

namespace vmk_common::log {
namespace {

// Never changed once published: a new configuration means a new object, so a reader can't see new
// sinks with an old filter.
struct Outputs {
  std::vector<spdlog::sink_ptr> sinks;
  Filter filter;
};

std::atomic<std::shared_ptr<const Outputs>>& outputs() {
  // Never destroyed: records may be logged from threads that outlive static destruction.
  static auto* current = new std::atomic<std::shared_ptr<const Outputs>>();
  return *current;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Off:
      break;
  }
  return spdlog::level::off;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

// Narrows spdlog's levels to ours: critical folds into Error, and values without a counterpart
// become Off.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical:
      return Level::Error;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::trace:
      return Level::Trace;
    default:
      return Level::Off;
  }
}

struct Filter::Pattern {
  std::regex regex;
};

Filter::Filter(std::vector<Directive> directives, std::optional<std::string> pattern)
    : directives_(std::move(directives)) {
  // std::regex throws std::regex_error on a malformed pattern, so constructing a filter can fail;
  // parse_log_filter catches this.
  if (pattern) pattern_ = std::make_shared<const Pattern>(Pattern{std::regex(*pattern)});
  for (const auto& d : directives_)
    max_level_ = std::max(max_level_, d.level);
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The longest matching prefix wins, and >= lets the later of two equally long ones win. With
    // "" at Info and "net" at Debug, "net::tcp" gets Debug and "ui" gets Info.
    if (target.starts_with(d.target) && (best == nullptr || d.target.size() >= best->target.size()))
      best = &d;
  }
  return best ? best->level : Level::Off;
}

bool Filter::message_passes(std::string_view message) const {
  // A search, not a full match: the pattern may occur anywhere in the message.
  return !pattern_ || std::regex_search(message.begin(), message.end(), pattern_->regex);
}

bool enabled(Level level, std::string_view target) {
  const auto out = outputs().load(std::memory_order_acquire);
  // Off is ruled out explicitly, because for a target without a directive Off <= Off would hold.
  return out && level != Level::Off && level <= out->filter.level_for(target);
}

Level max_level() {
  const auto out = outputs().load(std::memory_order_acquire);
  return out ? out->filter.max_level() : Level::Off;
}

// Level and target are not checked here, so a caller that skips enabled gets its record written
// whatever the directives say. The target travels as spdlog's logger name, which CaptureSink reads
// back.
void emit(Level level, std::string_view target, const char* file, int line, std::string_view message) {
  // The local shared_ptr keeps the sinks alive until this record is done, even if another thread
  // uninstalls them meanwhile.
  const auto out = outputs().load(std::memory_order_acquire);
  if (!out || !out->filter.message_passes(message)) return;
  const spdlog::source_loc where{file, line, nullptr};
  const spdlog::details::log_msg msg(where, spdlog::string_view_t(target.data(), target.size()),
                                     to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
  for (const auto& sink : out->sinks) {
    try {
      sink->log(msg);
    } catch (...) {
      // A failing output must never take the caller down with it.
    }
  }
}

void flush() {
  const auto out = outputs().load(std::memory_order_acquire);
  if (!out) return;
  for (const auto& sink : out->sinks) {
    try {
      sink->flush();
    } catch (...) {
    }
  }
}

void install(std::vector<spdlog::sink_ptr> sinks, Filter filter) {
  outputs().store(std::make_shared<const Outputs>(Outputs{std::move(sinks), std::move(filter)}),
                  std::memory_order_release);
}

void uninstall() {
  outputs().store(nullptr, std::memory_order_release);
}

std::vector<CapturedRecord> CaptureSink::records() {
  std::lock_guard lock(mutex_);
  return records_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// spdlog's base_sink calls this with its mutex already held, so it takes no lock itself. The views
// in msg are copied into strings because they may not outlive the call.
void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  records_.push_back(CapturedRecord{from_spdlog(msg.level),
                                    std::string(msg.logger_name.data(), msg.logger_name.size()),
                                    msg.source.filename ? msg.source.filename : "", msg.source.line,
                                    std::string(msg.payload.data(), msg.payload.size())});
}

LogCapture::LogCapture() : LogCapture(Filter({Directive{"", Level::Trace}})) {}

LogCapture::LogCapture(Filter filter) : sink_(std::make_shared<CaptureSink>()) {
  // Replaces whatever outputs were installed before; the destructor leaves none installed rather
  // than bringing those back.
  install({sink_}, std::move(filter));
}

LogCapture::~LogCapture() {
  uninstall();
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  // records() returns a copy, so moving the messages out leaves the sink's own records intact.
  for (auto& r : sink_->records())
    out.push_back(std::move(r.message));
  return out;
}

std::size_t LogCapture::count(std::string_view needle) const {
  std::size_t n = 0;
  for (const auto& r : sink_->records())
    n += r.message.find(needle) != std::string::npos;
  return n;
}

std::size_t LogCapture::count_exact(Level level, std::string_view message) const {
  std::size_t n = 0;
  for (const auto& r : sink_->records())
    n += r.level == level && r.message == message;
  return n;
}

}  // namespace vmk_common::log
