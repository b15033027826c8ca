// The process and machine facilities the IPC code works with, in one value that tests replace.
#pragma once

#include <malloc.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/linux/peer_identity.hpp"
#include "platform/peer_identity.hpp"
#include "platform/process.hpp"
#include "rendezvous_mediator.hpp"
#include "server/audio_service.hpp"
#include "vmk_common/context.hpp"
#include "vmk_common/log/rate_limit.hpp"
#include "vmk_common/wire/bytes_mut.hpp"

namespace korvane::ipc {

// The encoded answer to a request for the configuration pair, kept until either record is written.
struct SyncReplyCache {
  std::mutex mutex;
  std::uint64_t config_generation = 0;
  std::uint64_t config2_generation = 0;
  std::shared_ptr<const vmk_common::BytesMut> frame;  // none until the first request
  // While a pushed pair is being stored: the generations just before that store began. A frame of those
  // generations still answers meanwhile, as the state before a store that has not completed.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> storing_from;
};

struct HandlerCollaborators;

// What the IPC code needs of its process and machine; tests build their own.
struct IpcEnvironment {
  vmk_common::Context* context = nullptr;
  std::shared_ptr<platform::ProcessTable> processes;
  std::shared_ptr<platform::ConsoleUser> console;
  RendezvousMediator* mediator = nullptr;
  server::AudioService* audio = nullptr;
  vmk_common::RateLimitedCounter* reject_limiter = nullptr;
  vmk_common::RateLimitedCounter* exe_reject_limiter = nullptr;
  // Shared by copies of this environment.
  std::shared_ptr<SyncReplyCache> sync_reply = std::make_shared<SyncReplyCache>();
  // Who is at the other end of a connection; tests that need no real peer process set a fake.
  std::shared_ptr<platform::PeerIdentity> peers = platform::linux_peer_identity();
  // The requests other than configuration synchronisation; none are served without it.
  HandlerCollaborators* handler = nullptr;
  // Where the steps run that would hold the IPC thread for long (see IpcWorkers): decoding a large frame
  // and encoding the pair after a change on `blocking_work`; storing a pushed pair and applying its side
  // effects on `stores`, one at a time in order. Unset, they run on the IPC thread.
  boost::asio::any_io_executor blocking_work{};
  boost::asio::any_io_executor stores{};
  // Hands freed memory back to the system; the server calls it a moment after a large frame was dealt
  // with and after the last connection closed.
  std::function<void()> release_memory = [] { ::malloc_trim(0); };
};

}  // namespace korvane::ipc
