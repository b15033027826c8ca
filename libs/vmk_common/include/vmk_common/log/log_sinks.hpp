// Installing log outputs, and the capturing output that tests read back.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vmk_common/log/log.hpp"

namespace vmk_common::log {

// Replaces the process-wide outputs and filter; from then on records pass to `sinks`.
// Each sink receives spdlog messages whose logger name is the record's target.
void install(std::vector<spdlog::sink_ptr> sinks, Filter filter);

// Stops logging: later records are dropped until the next install.
void uninstall();

Level from_spdlog(spdlog::level::level_enum level);

struct CapturedRecord {
  Level level;
  std::string target;
  std::string file;
  int line;
  std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedRecord> records();
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<CapturedRecord> records_;
};

// Captures every record (trace and up) for the lifetime of the object; logging stops afterwards.
class LogCapture {
 public:
  LogCapture();
  explicit LogCapture(Filter filter);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const { return sink_->records(); }
  std::vector<std::string> messages() const;
  // Number of records whose message contains `needle`.
  std::size_t count(std::string_view needle) const;
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  // Number of records of `level` whose message equals `message` exactly.
  std::size_t count_exact(Level level, std::string_view message) const;
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace vmk_common::log
