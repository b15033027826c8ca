/*
 * Builds events as in-memory records and keeps copies of the posted ones. Each creating call takes
 * the lock, asks refuse whether it must fail, fills a SimEventData and lets make add the source
 * state and location. The caller owns the resulting event and may change its flags and fields
 * until post takes it back and copies its record into the history. One mutex guards the history,
 * counters, failure switches and the defaults for new events; the events themselves have no lock.
 */
#include "device_platform/sim_cg_events.hpp"

namespace device_platform {
namespace {

class SimSource final : public EventSource {
 public:
  explicit SimSource(SourceState state) : state_(state) {}
  SourceState state() const override { return state_; }

 private:
  SourceState state_;
};

// The type and location are fixed at creation; only flags and integer fields can be changed
// afterwards.
class SimEvent final : public Event {
 public:
  explicit SimEvent(SimEventData data) : data_(std::move(data)) {}
  EventType type() const override { return data_.type; }
  EventFlags flags() const override { return data_.flags; }
  void set_flags(EventFlags flags) override { data_.flags = flags; }
  std::int64_t integer_field(EventField field) const override { return data_.field(field); }
  void set_integer_field(EventField field, std::int64_t value) override { data_.fields[field] = value; }
  Point location() const override { return data_.location; }
  const SimEventData& data() const { return data_; }

 private:
  SimEventData data_;
};

}  // namespace

// A field that was never set reads as 0, so a stored 0 and a missing field look the same.
std::int64_t SimEventData::field(EventField f) const {
  const auto it = fields.find(f);
  return it == fields.end() ? 0 : it->second;
}

// Counts the call before deciding, so calls() includes the refused ones. The caller holds the
// lock.
bool SimCgEvents::refuse(CgCall call) {
  ++calls_[call];
  return failing_.contains(call);
}

// The caller holds the lock, as this reads pointer_. The source's state is copied, so the event
// does not depend on the source afterwards; without a source, source_state stays empty and the
// field reads 0.
std::unique_ptr<Event> SimCgEvents::make(const EventSource* source, SimEventData data,
                                         std::optional<Point> at) {
  if (source != nullptr) {
    data.source_state = source->state();
    data.fields[EventField::SourceStateId] = static_cast<std::int64_t>(source->state());
  }
  // Like the system, every event knows where the pointer is unless told otherwise.
  data.location = at.value_or(pointer_);
  return std::make_unique<SimEvent>(std::move(data));
}

std::shared_ptr<EventSource> SimCgEvents::create_source(SourceState state) {
  std::lock_guard lock(mutex_);
  if (refuse(CgCall::CreateSource)) return nullptr;
  return std::make_shared<SimSource>(state);
}

std::unique_ptr<Event> SimCgEvents::create_event(const EventSource* source) {
  std::lock_guard lock(mutex_);
  if (refuse(CgCall::CreateEvent)) return nullptr;
  return make(source, SimEventData{});
}

std::unique_ptr<Event> SimCgEvents::create_keyboard_event(const EventSource* source, std::uint16_t keycode,
                                                          bool key_down) {
  std::lock_guard lock(mutex_);
  if (refuse(CgCall::CreateKeyboardEvent)) return nullptr;
  SimEventData data;
  data.type = key_down ? EventType::KeyDown : EventType::KeyUp;
  // Copied at creation: a later set_initial_key_flags does not touch events that already exist.
  data.flags = initial_key_flags_;
  data.fields[EventField::KeyboardEventKeycode] = keycode;
  return make(source, std::move(data));
}

std::unique_ptr<Event> SimCgEvents::create_mouse_event(const EventSource* source, EventType type,
                                                       Point location, std::uint32_t button) {
  std::lock_guard lock(mutex_);
  if (refuse(CgCall::CreateMouseEvent)) return nullptr;
  SimEventData data;
  data.type = type;
  data.button = button;
  // The given location wins over the stored pointer position, and creating or posting the event
  // does not move that pointer.
  return make(source, std::move(data), location);
}

std::unique_ptr<Event> SimCgEvents::create_scroll_wheel_event(const EventSource* source, ScrollUnit unit,
                                                              std::uint32_t wheel_count, std::int32_t wheel1,
                                                              std::int32_t wheel2, std::int32_t wheel3) {
  std::lock_guard lock(mutex_);
  if (refuse(CgCall::CreateScrollWheelEvent)) return nullptr;
  SimEventData data;
  data.type = EventType::ScrollWheel;
  data.unit = unit;
  data.wheel_count = wheel_count;
  // All three values are kept whatever wheel_count says, so a reader must use the count to know
  // which ones apply.
  data.wheels = {wheel1, wheel2, wheel3};
  return make(source, std::move(data));
}

void SimCgEvents::post(TapLocation location, std::unique_ptr<Event> event) {
  // A null event, or one made by another backend, has no record to copy; it is dropped without
  // being counted.
  const auto* sim = dynamic_cast<const SimEvent*>(event.get());
  if (sim == nullptr) return;
  std::lock_guard lock(mutex_);
  ++post_count_;
  // Without this return, an empty history would equal its limit of 0 and pop_front would run on an
  // empty deque.
  if (history_ == 0) return;
  // With a limit of 256, the 257th post drops the first record: 256 remain while post_count_ is
  // 257.
  if (posted_.size() == history_) posted_.pop_front();
  posted_.push_back(PostedEvent{location, sim->data()});
}

void SimCgEvents::set_failing(CgCall call, bool failing) {
  std::lock_guard lock(mutex_);
  if (failing) {
    failing_.insert(call);
  } else {
    failing_.erase(call);
  }
}

void SimCgEvents::set_pointer(Point p) {
  std::lock_guard lock(mutex_);
  pointer_ = p;
}

void SimCgEvents::set_initial_key_flags(EventFlags flags) {
  std::lock_guard lock(mutex_);
  initial_key_flags_ = flags;
}

// Returns a copy, oldest first, which later posts do not change.
std::vector<PostedEvent> SimCgEvents::posted() const {
  std::lock_guard lock(mutex_);
  return {posted_.begin(), posted_.end()};
}

std::size_t SimCgEvents::post_count() const {
  std::lock_guard lock(mutex_);
  return post_count_;
}

std::size_t SimCgEvents::calls(CgCall call) const {
  std::lock_guard lock(mutex_);
  const auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace device_platform
