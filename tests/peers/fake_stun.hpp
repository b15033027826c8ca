// A scripted STUN server on [::1] for tests: it records every request and answers as the script says,
// from its own socket or from a second one (a wrong source). Replies are encoded here by hand, apart
// from the client's reader.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane::testing {

using StunId = std::array<std::uint8_t, 12>;

// Appends the high byte first, the network order STUN uses: 0x2112 becomes 0x21, 0x12.
inline void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// A Binding success response carrying `mapped` in a XOR-MAPPED-ADDRESS (or a plain MAPPED-ADDRESS).
inline std::vector<std::uint8_t> stun_success(const StunId& id, const boost::asio::ip::udp::endpoint& mapped,
                                              bool xored = true) {
  // The XOR key is the STUN magic cookie followed by the transaction id. An IPv4 address uses just
  // the first four bytes, an IPv6 address all sixteen.
  const std::uint8_t key[16] = {0x21,  0x12,  0xA4,  0x42,  id[0], id[1], id[2],  id[3],
                                id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11]};
  std::vector<std::uint8_t> address;
  if (mapped.address().is_v4()) {
    const auto b = mapped.address().to_v4().to_bytes();
    address.assign(b.begin(), b.end());
  } else {
    const auto b = mapped.address().to_v6().to_bytes();
    address.assign(b.begin(), b.end());
  }
  // The value starts with a zero byte and the address family, 1 for IPv4 or 2 for IPv6; the port
  // and address follow.
  std::vector<std::uint8_t> value{0, static_cast<std::uint8_t>(address.size() == 4 ? 1 : 2)};
  // The port is XORed with the upper half of the cookie: port 0x1234 goes out as 0x3326.
  put16(value, xored ? mapped.port() ^ 0x2112 : mapped.port());
  for (std::size_t i = 0; i < address.size(); ++i)
    value.push_back(static_cast<std::uint8_t>(address[i] ^ (xored ? key[i] : 0)));
  std::vector<std::uint8_t> out;
  put16(out, 0x0101);
  // The length leaves out the 20-byte message header but counts the attribute's own 4-byte header:
  // 4 + 8 = 12 for IPv4, 4 + 20 = 24 for IPv6. Both values are multiples of four, so no padding is
  // needed.
  put16(out, 4 + value.size());
  out.insert(out.end(), key, key + 4);
  out.insert(out.end(), id.begin(), id.end());
  put16(out, xored ? 0x0020 : 0x0001);
  put16(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

struct StunAnswer {
  std::vector<std::uint8_t> bytes;
  bool from_other_socket = false;
};

class FakeStunServer {
 public:
  // What to send for the n-th request (from 0) with this transaction id.
  using Script = std::function<std::vector<StunAnswer>(int n, const StunId& id)>;

  // The sockets are bound while State is built, so address() is valid at once, but requests are
  // answered only while the caller runs `io`.
  FakeStunServer(boost::asio::io_context& io, Script script)
      : state_(std::make_shared<State>(io, std::move(script))) {
    boost::asio::co_spawn(io, serve(state_), boost::asio::detached);
  }
  // Closing the sockets makes the pending receive finish with an error. The coroutine then
  // returns, provided `io` still runs, and lets go of its share of the state.
  ~FakeStunServer() {
    boost::system::error_code ec;
    state_->socket.close(ec);
    state_->other.close(ec);
  }

  // "[::1]:port"
  std::string address() const { return "[::1]:" + std::to_string(state_->socket.local_endpoint().port()); }
  boost::asio::ip::udp::endpoint endpoint() const { return state_->socket.local_endpoint(); }
  int requests() const { return static_cast<int>(state_->ids.size()); }
  // Refers to the live vector, which serve() extends without a lock: read it on the thread that
  // runs `io`, or once that has stopped.
  const std::vector<StunId>& ids() const { return state_->ids; }
  const std::vector<std::vector<std::uint8_t>>& datagrams() const { return state_->datagrams; }

 private:
  struct State {
    State(boost::asio::io_context& io, Script s)
        : socket(io, {boost::asio::ip::address_v6::loopback(), 0}),
          other(io, {boost::asio::ip::address_v6::loopback(), 0}),
          script(std::move(s)) {}
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::socket other;
    Script script;
    std::vector<StunId> ids;
    std::vector<std::vector<std::uint8_t>> datagrams;
  };

  // Takes the shared pointer by value, so the state outlives the server object for as long as this
  // coroutine is suspended.
  static boost::asio::awaitable<void> serve(std::shared_ptr<State> s) {
    std::array<std::uint8_t, 2048> buf{};
    while (true) {
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = co_await s->socket.async_receive_from(
          boost::asio::buffer(buf), from, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      StunId id{};
      // The id follows the type, length and cookie, at bytes 8 to 19. A datagram shorter than 20
      // bytes is recorded with an all-zero id, so ids and datagrams keep matching indexes.
      if (n >= 20) std::copy_n(buf.begin() + 8, 12, id.begin());
      s->datagrams.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      s->ids.push_back(id);
      // The id is already stored, so size minus one gives 0 for the first request. A script that
      // returns no answers leaves the client waiting; several answers go out in order before the
      // next request is read.
      for (const auto& answer : s->script(static_cast<int>(s->ids.size()) - 1, id)) {
        auto& out = answer.from_other_socket ? s->other : s->socket;
        co_await out.async_send_to(boost::asio::buffer(answer.bytes), from,
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace korvane::testing
