// A fake rendezvous server for the NAT-type test: two listeners on the adjacent loopback ports P and
// P - 1, served by a thread of their own. Each records the source address of every connection and the
// requests it reads, and answers each request with its scripted messages (or closes without answering).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vmk_common/wire/bytes_codec.hpp"
#include "vmk_common/wire/protos/rendezvous.hpp"

namespace korvane::testing {

namespace rv = vmk_common::protos;

// Builds the message with the given port, no second value and an empty third one, so a test varies
// only the port that a listener reports.
inline rv::RendezvousMessage nat_response(std::int32_t port) {
  rv::RendezvousMessage m;
  m.payload = rv::NatTestResponse{port, std::nullopt, {}};
  return m;
}

inline rv::RendezvousMessage key_exchange() {
  rv::RendezvousMessage m;
  m.payload = rv::KeyExchangeMessage{{rv::Bytes(32, 7)}, 0, {}, {}};
  return m;
}

class FakeRendezvous {
 public:
  struct Seen {
    std::vector<boost::asio::ip::tcp::endpoint> peers;
    std::vector<rv::RendezvousMessage> requests;
  };

  // Either both listeners are ready when this returns or it throws; nothing is accepted until
  // start() runs the context.
  FakeRendezvous() {
    // Two free adjacent ports: take any port P, then P - 1 when that is free too.
    for (int attempt = 0; attempt < 50 && !upper_; ++attempt) {
      // Port 0 lets the system choose. This constructor opens, binds and listens in one go and
      // throws on failure, while the lower listener below is set up step by step so that a taken
      // neighbour costs only an attempt.
      auto upper = std::make_unique<boost::asio::ip::tcp::acceptor>(
          io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
      const auto port = upper->local_endpoint().port();
      // The lower port must be at least 1, because binding to port 0 would ask for an arbitrary
      // port instead of the adjacent one.
      if (port < 2) continue;
      boost::system::error_code ec;
      auto lower = std::make_unique<boost::asio::ip::tcp::acceptor>(io_);
      lower->open(boost::asio::ip::tcp::v4(), ec);
      if (!ec)
        lower->bind({boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port - 1)}, ec);
      if (!ec) lower->listen(16, ec);
      // If the system gave 50001 and 50000 is in use, both local acceptors are destroyed here,
      // which frees 50001 before the next attempt.
      if (ec) continue;
      upper_ = std::move(upper);
      lower_ = std::move(lower);
    }
    if (!upper_) throw std::runtime_error("no two adjacent free loopback ports");
  }
  ~FakeRendezvous() { stop(); }

  // Replies to every request on P (upper) and on P - 1 (lower); `answer_*` false closes unanswered.
  void start(std::vector<rv::RendezvousMessage> upper_replies,
             std::vector<rv::RendezvousMessage> lower_replies, bool answer_upper = true,
             bool answer_lower = true) {
    // Both coroutines are queued before the thread starts, so run() finds work and does not return
    // at once. Call start() once per object: assigning to thread_ while it is still joinable would
    // terminate the program.
    boost::asio::co_spawn(io_, serve(*upper_, std::move(upper_replies), answer_upper, upper_seen_),
                          boost::asio::detached);
    boost::asio::co_spawn(io_, serve(*lower_, std::move(lower_replies), answer_lower, lower_seen_),
                          boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Can be called again, as the destructor does after an explicit stop: the joinable() test skips
  // the second join. The context is not restarted, so the listeners stay silent afterwards.
  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return upper_->local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  Seen upper_seen() {
    // The server thread may still be appending, so the caller gets a copy made while the lock is
    // held.
    std::lock_guard lock(mutex_);
    return upper_seen_;
  }
  Seen lower_seen() {
    std::lock_guard lock(mutex_);
    return lower_seen_;
  }

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor,
                                     std::vector<rv::RendezvousMessage> replies, bool answer, Seen& seen) {
    while (true) {
      boost::system::error_code ec;
      auto socket =
          co_await acceptor.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        // With an error code passed in, a client that has already gone yields a default endpoint
        // instead of an exception, so peers still gets one entry per accepted connection.
        seen.peers.push_back(socket.remote_endpoint(ec));
      }
      // Each connection gets its own coroutine and its own copy of the replies, so a client that
      // stays connected does not hold up the next accept.
      boost::asio::co_spawn(acceptor.get_executor(), session(std::move(socket), replies, answer, seen),
                            boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket,
                                       std::vector<rv::RendezvousMessage> replies, bool answer, Seen& seen) {
    vmk_common::BytesCodec codec;
    vmk_common::BytesMut in;
    std::array<std::uint8_t, 4096> buf{};
    boost::system::error_code ec;
    while (true) {
      // The outer result is empty on a decoding error, which ends the session; the inner one is
      // empty while the frame is incomplete, which leads to the read below.
      auto frame = vmk_common::bytes_codec_decode(codec, in);
      if (!frame) co_return;
      if (*frame) {
        auto request = rv::parse_rendezvous_message(std::span((**frame).data(), (**frame).size()));
        {
          std::lock_guard lock(mutex_);
          if (request) seen.requests.push_back(*request);
        }
        if (!answer) co_return;  // closes unanswered
        // The replies are joined and sent with one write, so a client may receive several frames
        // in one read. An empty reply list sends nothing but keeps the connection open, unlike
        // `answer` false, which closes it.
        vmk_common::BytesMut out;
        for (const auto& reply : replies) {
          auto bytes = rv::write_rendezvous_message(reply);
          if (!bytes || !vmk_common::bytes_codec_encode(codec, *bytes, out)) co_return;
        }
        co_await boost::asio::async_write(socket, boost::asio::buffer(out.data(), out.size()),
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) co_return;
        // Goes back to the decoder before reading, since one read may have brought in several
        // requests.
        continue;
      }
      const std::size_t n = co_await socket.async_read_some(
          boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;  // the client closed
      in.extend(std::span<const std::uint8_t>(buf.data(), n));
    }
  }

  // Declared first and so destroyed last: the acceptors and the suspended coroutines depend on it.
  boost::asio::io_context io_{1};
  std::unique_ptr<boost::asio::ip::tcp::acceptor> upper_, lower_;
  std::mutex mutex_;
  Seen upper_seen_, lower_seen_;
  std::thread thread_;
};

}  // namespace korvane::testing
