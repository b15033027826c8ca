// CoreGraphics events without a window server: events are plain records, and posting appends them to
// a bounded history. It is the Linux backend and the test double; tests can make any creating call fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "device_platform/cg_events.hpp"

namespace device_platform {

enum class CgCall {
  CreateSource,
  CreateEvent,
  CreateKeyboardEvent,
  CreateMouseEvent,
  CreateScrollWheelEvent,
};

struct SimEventData {
  EventType type = EventType::Null;
  EventFlags flags = 0;
  std::map<EventField, std::int64_t> fields;
  Point location;
  std::optional<SourceState> source_state;
  std::uint32_t button = 0;
  ScrollUnit unit = ScrollUnit::Pixel;
  std::uint32_t wheel_count = 0;
  std::array<std::int32_t, 3> wheels{};

  std::int64_t field(EventField f) const;
  std::uint16_t keycode() const {
    return static_cast<std::uint16_t>(field(EventField::KeyboardEventKeycode));
  }
};

struct PostedEvent {
  TapLocation tap = TapLocation::Hid;
  SimEventData event;
};

class SimCgEvents final : public CgEvents {
 public:
  // Keeps the latest `history` posts; older ones are dropped, the count goes on.
  explicit SimCgEvents(std::size_t history = SIZE_MAX) : history_(history) {}

  std::shared_ptr<EventSource> create_source(SourceState state) override;
  std::unique_ptr<Event> create_event(const EventSource* source) override;
  std::unique_ptr<Event> create_keyboard_event(const EventSource* source, std::uint16_t keycode,
                                               bool key_down) override;
  std::unique_ptr<Event> create_mouse_event(const EventSource* source, EventType type, Point location,
                                            std::uint32_t button) override;
  std::unique_ptr<Event> create_scroll_wheel_event(const EventSource* source, ScrollUnit unit,
                                                   std::uint32_t wheel_count, std::int32_t wheel1,
                                                   std::int32_t wheel2, std::int32_t wheel3) override;
  void post(TapLocation location, std::unique_ptr<Event> event) override;

  void set_failing(CgCall call, bool failing = true);
  // The pointer position new events report.
  void set_pointer(Point p);
  // The flags a new keyboard event starts with (the modifier state the system would attach).
  void set_initial_key_flags(EventFlags flags);

  std::vector<PostedEvent> posted() const;
  std::size_t post_count() const;
  std::size_t calls(CgCall call) const;

 private:
  bool refuse(CgCall call);
  std::unique_ptr<Event> make(const EventSource* source, SimEventData data, std::optional<Point> at = {});

  mutable std::mutex mutex_;
  std::size_t history_;
  std::deque<PostedEvent> posted_;
  std::size_t post_count_ = 0;
  std::set<CgCall> failing_;
  std::map<CgCall, std::size_t> calls_;
  Point pointer_;
  EventFlags initial_key_flags_ = 0;
};

}  // namespace device_platform
