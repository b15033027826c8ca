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
#include "vmk_common/config/config2.hpp"
#include "vmk_common/config/main_config.hpp"
#include "vmk_common/config/paths.hpp"
#include "vmk_common/config/rendezvous.hpp"
#include "vmk_common/log/rate_limit.hpp"
#include "vmk_common/net/tls.hpp"
#include "vmk_common/platform/platform.hpp"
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

// The effective proxy setting ("proxy-url" and its credentials, forced or preset settings included) as
// the IPC client code reads it and adopts the console user's one.
struct ProxySetting {
  std::function<std::optional<vmk_common::config::Socks5Server>()> get;
  std::function<void(std::optional<vmk_common::config::Socks5Server>)> set;
};

// The configuration the IPC code serves and the process facts it checks peers with; each outlives the
// environment.
struct IpcConfig {
  vmk_common::config::AppNames* names = nullptr;
  vmk_common::config::Paths* paths = nullptr;
  vmk_common::config::MainConfig* config = nullptr;
  vmk_common::config::SecondaryConfig* config2 = nullptr;
  vmk_common::config::RendezvousServers* rendezvous = nullptr;  // the server list an option change compares
  vmk_common::TlsFallbackMemory* tls = nullptr;                 // reset by an option change
  ProxySetting proxy;
  vmk_common::platform::UserAccounts* users = nullptr;
  vmk_common::platform::Clock* clock = nullptr;
  vmk_common::platform::ExecutablePath* executable = nullptr;
};

// What the IPC code needs of its process and machine; tests build their own.
struct IpcEnvironment {
  IpcConfig config;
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
