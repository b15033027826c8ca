// The IPC server of one channel: the listener with its directory hardening and liveness probe, the
// accept loop with the peer checks of protected channels, and one task per connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <string>
#include <string_view>

#include "ipc/connection.hpp"
#include "ipc/option_effects.hpp"

namespace korvane::ipc {

// A listening socket for the channel, or the error that prevents the start.
boost::asio::awaitable<vmk_common::Result<boost::asio::local::stream_protocol::acceptor>> new_listener(
    std::string postfix, IpcEnvironment& env);

// True when a server answers on the channel (on "_service": with a configuration pair).
boost::asio::awaitable<bool> is_server_alive(std::string postfix, IpcEnvironment& env);
boost::asio::awaitable<bool> check_pid_file(std::string postfix, IpcEnvironment& env);

// Completes only with the error that stops the listener from starting.
boost::asio::awaitable<vmk_common::Error> start_ipc_server(std::string postfix, IpcEnvironment& env);
// Runs start_ipc_server on a current-thread runtime.
vmk_common::Result<void> start_ipc_server_blocking(std::string_view postfix, IpcEnvironment& env);

// Serves one connection until it closes.
boost::asio::awaitable<void> handle_connection(std::string postfix, ConnectionClient conn,
                                               IpcEnvironment& env);
// The message handler.
boost::asio::awaitable<void> handle(Data data, ConnectionClient& conn, IpcEnvironment& env);

// The local option map, refreshed from the console user's main channel when it answers.
boost::asio::awaitable<vmk_common::config::OptionMap> ipc_get_options(IpcEnvironment& env);

}  // namespace korvane::ipc
