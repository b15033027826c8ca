#include "rendezvous_mediator.hpp"

#include "vmk_common/log.hpp"

namespace korvane {

RendezvousMediator& RendezvousMediator::global() {
  static RendezvousMediator* const instance = new RendezvousMediator();
  return *instance;
}

void RendezvousMediator::restart_rendezvous_mediator() {
  flags_[0].store(true);
  flags_[1].store(true);
  VMK_INFO("libkorvane::rendezvous_mediator", "server restart");
}

}  // namespace korvane
