// Precompiled for the application tests: those of the library tests, and the Asio and JSON headers
// most of them reach through the IPC code.
#pragma once

#include "test_pch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
