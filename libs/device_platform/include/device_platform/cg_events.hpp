// CoreGraphics event services as device control uses them: event sources with a state, keyboard,
// mouse and scroll-wheel events with flags and integer fields, and posting at a tap location.
// Sources are shared by reference count; an event belongs to whoever holds it, and posting consumes it.
#pragma once

#include <cstdint>
#include <memory>

#include "device_platform/constants.hpp"

namespace device_platform {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual SourceState state() const = 0;
};

class Event {
 public:
  virtual ~Event() = default;
  virtual EventType type() const = 0;
  virtual EventFlags flags() const = 0;
  virtual void set_flags(EventFlags flags) = 0;
  virtual std::int64_t integer_field(EventField field) const = 0;
  virtual void set_integer_field(EventField field, std::int64_t value) = 0;
  virtual Point location() const = 0;
};

// Every creating call gives nothing when the system refuses; a null source means "no source".
class CgEvents {
 public:
  virtual ~CgEvents() = default;
  virtual std::shared_ptr<EventSource> create_source(SourceState state) = 0;
  // An event of no particular kind; its location is the pointer's current position.
  virtual std::unique_ptr<Event> create_event(const EventSource* source) = 0;
  virtual std::unique_ptr<Event> create_keyboard_event(const EventSource* source, std::uint16_t keycode,
                                                       bool key_down) = 0;
  virtual std::unique_ptr<Event> create_mouse_event(const EventSource* source, EventType type, Point location,
                                                    std::uint32_t button) = 0;
  virtual std::unique_ptr<Event> create_scroll_wheel_event(const EventSource* source, ScrollUnit unit,
                                                           std::uint32_t wheel_count, std::int32_t wheel1,
                                                           std::int32_t wheel2, std::int32_t wheel3) = 0;
  virtual void post(TapLocation location, std::unique_ptr<Event> event) = 0;
};

}  // namespace device_platform
