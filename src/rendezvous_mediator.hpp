// The rendezvous mediator's restart request. The mediator runs in the user-side processes; the service
// raises the two flags it watches.
#pragma once

#include <array>
#include <atomic>

namespace korvane {

class RendezvousMediator {
 public:
  // Sets both restart flags, first then second, and logs "server restart".
  void restart_rendezvous_mediator();
  bool restart_flag(std::size_t i) const { return flags_[i].load(); }

  static RendezvousMediator& global();

 private:
  std::array<std::atomic<bool>, 2> flags_{};  // MEDIATOR_RESTART_FLAGS
};

}  // namespace korvane
