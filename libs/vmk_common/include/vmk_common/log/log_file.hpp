// The log file output: one current file per process, rotated by local date and by size, with a fixed
// line format. Every record is written straight to the file in the calling thread.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vmk_common/error.hpp"
#include "vmk_common/log/log.hpp"
#include "vmk_common/platform/platform.hpp"
#include "vmk_common/unique_fd.hpp"

namespace vmk_common::log {

// Offset of local time from UTC at a given instant. Tests inject a fixed one; the default asks the
// system's time zone.
using UtcOffset = std::function<std::chrono::seconds(std::chrono::system_clock::time_point)>;
std::chrono::seconds system_utc_offset(std::chrono::system_clock::time_point t);

inline constexpr std::uint64_t default_max_log_file_size = 16 * 1024 * 1024;
inline constexpr std::size_t default_kept_log_files = 90;

// "[2026-12-21 09:05:03.000250 +01:00] WARN [src/x.cpp:12] message\n". A null or empty file shows
// as "<unnamed>"; an unknown line is 0.
std::string format_record_line(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset,
                               Level level, const char* file, int line, std::string_view message);

// "2026-12-21_09-05-03", the time stamp of a rotated file name.
std::string rotation_stamp(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset);

struct LogFileOptions {
  std::filesystem::path directory;
  std::string base_name;
  std::string extension = "log";
  std::uint64_t max_size = default_max_log_file_size;  // rotate once the file has grown beyond this
  std::size_t keep = default_kept_log_files;           // rotated files kept; older ones are deleted
  std::shared_ptr<platform::Clock> clock;              // null: the system clock
  UtcOffset utc_offset;                                // empty: the system time zone
};

// Writes base + "_rCURRENT." + extension. Before each record it rotates the file when the local date
// differs from the one the file was started on, or when the file has grown beyond `max_size`: the file is
// renamed to base + "_r" + the local time of the rotation + "." + extension (with ".restart-NNNN" before
// the extension when that name is taken) and the oldest rotated files beyond `keep` are deleted.
// A current file left by an earlier run is rotated when the sink opens, so each run starts a new file.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static Result<std::shared_ptr<LogFileSink>> open(LogFileOptions options);
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

  std::filesystem::path current_path() const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  struct RotatedKey {
    std::string stamp;
    long long restart;  // -1 for the name without ".restart-"
    auto operator<=>(const RotatedKey&) const = default;
  };

  explicit LogFileSink(LogFileOptions options);
  std::optional<RotatedKey> rotated_key(std::string_view file_name) const;
  Result<void> open_current();
  void rotate(std::chrono::system_clock::time_point now, std::chrono::seconds offset);
  void prune() const;
  std::chrono::seconds offset_at(std::chrono::system_clock::time_point t) const;

  LogFileOptions options_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::chrono::sys_days started_on_{};  // local date the current file was started on
};

}  // namespace vmk_common::log
