// Keys this program pressed on the local machine and has not released yet, so that none stays down
// when the program stops or forgets it: all are released at exit, otherwise those held six minutes or
// more. Each release becomes one key-up work item on the main queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "device_platform/device_platform.hpp"
#include "kestrin/input_key.hpp"
#include "kestrin/macos/macos_impl.hpp"
#include "tessel/macos/simulate.hpp"
#include "vmk_common/platform/platform.hpp"

namespace korvane::server {

struct HeldKey {
  // Codes 1 to 9998 are keys of the key-code map; above that, the character of code point code − 9999.
  struct Code {
    std::uint64_t code = 0;
    bool operator==(const Code&) const = default;
  };
  std::variant<tessel::TesselRawKey, Code> value;

  static HeldKey raw(tessel::TesselRawKey key) { return HeldKey{key}; }
  static HeldKey code(std::uint64_t code) { return HeldKey{Code{code}}; }
  bool operator==(const HeldKey&) const = default;
};

struct HeldKeyHash {
  std::size_t operator()(const HeldKey& key) const;
};

inline constexpr std::uint64_t kLastKeyCode = 9998;
inline constexpr std::uint64_t kCharCodeBase = 9999;
inline constexpr std::chrono::milliseconds kHeldKeyTimeout{360000};

// KEY_CODE_MAP: the key of a code, nothing for codes without one.
std::optional<kestrin::InputKey> key_code_map_lookup(std::int32_t code);

class InputService {
 public:
  struct Collaborators {
    std::shared_ptr<device_platform::MainQueue> main_queue;
    std::shared_ptr<vmk_common::platform::Clock> clock;
    kestrin::KestrinPlatform kestrin;
    std::shared_ptr<tessel::TesselSimulator> tessel;
  };

  explicit InputService(Collaborators c);

  void record_held_key(HeldKey key, bool down);
  // Queues one key-up per released entry and returns before any is posted.
  void release_held_keys(bool at_exit);
  // Once per process: releases every entry and logs; later calls do nothing.
  void fix_key_down_timeout_at_exit();
  std::size_t held_count();

 private:
  // What queued key-ups use; they hold it by reference count, so they never outlive it.
  struct Shared {
    kestrin::KestrinPlatform kestrin_platform;
    std::shared_ptr<tessel::TesselSimulator> tessel;
    std::mutex kestrin_mutex;                        // SHARED_KESTRIN's lock
    std::optional<kestrin::KestrinBackend> kestrin;  // created on the first key-up that needs it
  };
  static void release_held_key_on_main(const std::shared_ptr<Shared>& shared, const HeldKey& key);

  std::shared_ptr<device_platform::MainQueue> main_queue_;
  std::shared_ptr<vmk_common::platform::Clock> clock_;
  std::shared_ptr<Shared> shared_;
  // HELD_KEYS. Never held while another lock is taken or anything is queued or posted.
  std::mutex held_mutex_;
  std::unordered_map<HeldKey, std::chrono::steady_clock::time_point, HeldKeyHash> held_keys_;
  std::atomic<bool> at_exit_done_{false};
};

}  // namespace korvane::server
