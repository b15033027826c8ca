// The hardware-codec record: which hardware encoders and decoders work on this machine. Another process
// probes the codecs and sends the record as JSON; the service keeps it for the rest of its run, writes
// it to the "_hwcodec" file, and answers it. The probe itself runs in a child process of our own
// executable that is given a bounded time.
// Log target: "vellum::common::hwcodec".
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_platform/process_launcher.hpp"
#include "vmk_common/config/paths.hpp"
#include "vmk_common/error.hpp"
#include "vmk_common/json_writer.hpp"

namespace vellum {

inline constexpr std::string_view kHwcodecTarget = "vellum::common::hwcodec";
inline constexpr std::string_view kHwcodecSuffix = "_hwcodec";
inline constexpr std::string_view kCheckHwcodecArg = "--check-hwcodec-config";

enum class DataFormat : std::uint8_t { H264, H265, VP8, VP9, AV1 };
inline constexpr std::array<std::string_view, 5> data_format_names = {"H264", "H265", "VP8", "VP9", "AV1"};

// FFmpeg's hardware device types, by FFmpeg's numbering.
enum class AVHWDeviceType : std::uint8_t {
  AV_HWDEVICE_TYPE_NONE,
  AV_HWDEVICE_TYPE_VDPAU,
  AV_HWDEVICE_TYPE_CUDA,
  AV_HWDEVICE_TYPE_VAAPI,
  AV_HWDEVICE_TYPE_DXVA2,
  AV_HWDEVICE_TYPE_QSV,
  AV_HWDEVICE_TYPE_VIDEOTOOLBOX,
  AV_HWDEVICE_TYPE_D3D11VA,
  AV_HWDEVICE_TYPE_DRM,
  AV_HWDEVICE_TYPE_OPENCL,
  AV_HWDEVICE_TYPE_MEDIACODEC,
  AV_HWDEVICE_TYPE_VULKAN,
};
inline constexpr std::array<std::string_view, 12> hwdevice_type_names = {
    "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",      "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",      "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA",    "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN",
};

struct CodecInfo {
  std::string name;
  std::optional<std::string> mc_name;  // never part of the JSON form
  DataFormat format = DataFormat::H264;
  std::int32_t priority = 0;
  AVHWDeviceType hwdevice = AVHWDeviceType::AV_HWDEVICE_TYPE_NONE;

  bool operator==(const CodecInfo&) const = default;
};

struct HwCodecConfig {
  std::uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;

  bool operator==(const HwCodecConfig&) const = default;
};

// Strict: a key given twice, a missing key of an entry, an enum name that is not exactly one of the
// names, or an integer out of range is an error. Unknown keys are skipped.
vmk_common::Result<HwCodecConfig> hwcodec_config_from_json(std::string_view text);

// Compact: no whitespace at all. File form: one member or element per line, two spaces per level.
struct JsonLayout {
  bool indented = false;
  int level = 0;  // nesting level of the member being written
};

// Writes `"key":` and the list; in the indented layout the elements go one level deeper than `level`.
void write_codec_info_list(vmk_common::json::Writer& w, std::string_view key,
                           const std::vector<CodecInfo>& list, JsonLayout layout);
std::string hwcodec_config_to_json_text(const HwCodecConfig& config, bool indented);

// Every field, mc_name included, the enums by name.
std::string debug_form(const HwCodecConfig& config);

// The record kept in memory. Its two locks are never held together.
class HwCodecRecord {
 public:
  // `paths` must outlive the record.
  explicit HwCodecRecord(const vmk_common::config::Paths& paths) : paths_(paths) {}

  // Text that is not a valid record installs the default record. The file is written before either
  // lock is taken; a failed write is logged and does not stop the rest.
  void set_hwcodec_config(std::string text);
  // Absent until a record was set in this process; the file is never read.
  std::optional<HwCodecConfig> get_hwcodec_config() const;
  bool hwcodec_config_set_by_ipc() const;

 private:
  const vmk_common::config::Paths& paths_;
  mutable std::mutex config_mutex_;  // HWCODEC_CONFIG
  std::optional<HwCodecConfig> config_;
  mutable std::mutex set_mutex_;  // HWCODEC_SET_BY_IPC
  bool set_by_ipc_ = false;
};

struct HwCodecProbeTiming {
  std::chrono::milliseconds poll_interval{1000};
  int polls = 30;
  std::chrono::milliseconds grace{30};  // between the kill and the last poll
};

// Starts the probe child at most once per instance and watches it on a thread of its own.
class HwCodecProbe {
 public:
  struct Deps {
    std::function<std::string(std::string_view)> get_option;
    std::function<bool()> set_by_ipc;
    std::function<vmk_common::Result<std::filesystem::path>()> current_exe;
    std::shared_ptr<device_platform::ProcessLauncher> launcher;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Runs the probe body on a new thread; by default a detached one from the system's thread starter.
    std::function<void(std::function<void()>)> start_thread;
    HwCodecProbeTiming timing;
  };

  explicit HwCodecProbe(Deps deps);

  // Returns at once. Nothing with option "enable-hwcodec" exactly "N" or a record already set;
  // otherwise the first call starts the probe thread and every later call does nothing.
  void start_check_hwcodec();
  // The probe thread's body.
  void check_hwcodec_process();

 private:
  Deps deps_;
  std::once_flag once_;  // HWCODEC_CHECK_ONCE
};

}  // namespace vellum
