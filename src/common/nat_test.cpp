/*
 * Works out the NAT type by asking a rendezvous server, over two TCP connections made one after
 * the other from the same local endpoint, which port it sees. start_nat_type_test launches a
 * thread whose body refreshes the proxy settings and then calls the attempt hook, with growing
 * pauses, until a type is known or no runtime can be built. The coroutines run to their end on a
 * runtime built for that one call, so the thread simply blocks on them. The running_ flag keeps a
 * second body from working beside the first.
 */
#include "common/nat_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

#include "common.hpp"
#include "vmk_common/config/config2.hpp"
#include "vmk_common/config/rendezvous.hpp"
#include "vmk_common/exception_text.hpp"
#include "vmk_common/log/log.hpp"

namespace korvane::common {
namespace {

namespace asio = boost::asio;
using vmk_common::Result;

constexpr std::string_view kTarget = "libkorvane::common";
// The same number nat_type_from_ports gives for two different ports; the thread body stores it
// without any test when direct UDP is not possible.
constexpr std::int32_t kSymmetric = 2;

// Runs `task` to completion on a fresh current-thread runtime; nothing when no runtime can be built. An
// escaped exception is an error.
template <class T>
std::optional<Result<T>> run_on_fresh_runtime(const std::function<asio::awaitable<Result<T>>()>& task) {
  // Held in an optional so that construction, which can throw, happens inside the try while the
  // runtime itself lives on after it.
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    VMK_ERROR(kTarget, "Failed building the Runtime");
    return std::nullopt;
  }
  // The completion handler writes here by reference. That holds because the handler runs inside
  // run(), which returns before this variable goes away.
  std::optional<Result<T>> out;
  asio::co_spawn(*runtime, task(), [&out](std::exception_ptr e, Result<T> r) {
    out = e ? vmk_common::fail(vmk_common::ErrorKind::Other, vmk_common::exception_text(e)) : std::move(r);
  });
  runtime->run();
  // run() comes back once no work is left. If the handler has not run by then, the result becomes
  // an error, so that an empty return keeps its one meaning: no runtime could be built.
  if (!out) out = vmk_common::fail(vmk_common::ErrorKind::Other, "the attempt did not finish");
  return out;
}

}  // namespace

// Negative durations count as zero. Traced for 1,050,000 ns: the value is below a second but
// reaches "ms", giving 1 with a remainder of 50,000; "50000" is padded to "050000", stripped to
// "05", and the text is "1.05ms".
std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  for (const auto& unit : units) {
    if (ns < unit.size) continue;
    std::string text = std::to_string(ns / unit.size);
    if (const auto rest = ns % unit.size; rest != 0) {
      std::string digits = std::to_string(rest);
      // The remainder needs its leading zeros back, or 1.05 would print as 1.5. It is smaller than
      // the unit size, so it never has more than unit.digits digits and the count cannot go below
      // zero.
      digits.insert(0, static_cast<std::size_t>(unit.digits) - digits.size(), '0');
      // The remainder is not zero here, so a non-zero digit is there to be found and at least one
      // digit stays.
      digits.erase(digits.find_last_not_of('0') + 1);
      text += "." + digits;
    }
    return text + unit.name;
  }
  return std::to_string(ns) + "ns";
}

std::string_view nat_type_name(std::int32_t nat_type) {
  switch (nat_type) {
    case 1:
      return "ASYMMETRIC";
    case 2:
      return "SYMMETRIC";
    default:
      return "UNKNOWN_NAT";
  }
}

ReplyFrame read_reply_frame(std::span<const std::uint8_t> frame) {
  auto message = vmk_common::protos::parse_rendezvous_message(frame);
  // The default ReplyFrame already says Undecodable, so a failed parse needs no fields set.
  if (!message) return {};
  if (std::holds_alternative<vmk_common::protos::KeyExchangeMessage>(message->payload)) {
    return {ReplyFrame::Kind::KeyExchange, std::nullopt};
  }
  return {ReplyFrame::Kind::Message, std::move(*message)};
}

NatAnswer nat_answer(const vmk_common::protos::RendezvousMessage& reply) {
  const auto* response = std::get_if<vmk_common::protos::NatTestResponse>(&reply.payload);
  // Port 0 marks "no answer" and later makes nat_type_from_ports return nothing.
  if (response == nullptr) return {};
  return {response->port, response->server_list};
}

std::string joined_server_list(const vmk_common::protos::ServerListUpdate& update) {
  // Joined by position, not by what is already there: an empty first server still gets its ",".
  std::string servers;
  for (std::size_t i = 0; i < update.servers.size(); ++i) {
    if (i > 0) servers += ',';
    servers += update.servers[i];
  }
  return servers;
}

std::optional<std::int32_t> nat_type_from_ports(std::int32_t first, std::int32_t second) {
  // The attempt starts both ports at 0, so an unanswered connection ends here. For example,
  // (40000, 40000) gives 1, (40000, 40001) gives 2 and (40000, 0) gives nothing.
  if (first <= 0 || second <= 0) return std::nullopt;
  return first == second ? 1 : 2;
}

asio::awaitable<std::optional<vmk_common::protos::RendezvousMessage>> next_non_key_exchange_message(
    vmk_common::TransportStream& stream, std::optional<std::uint64_t> timeout_ms) {
  const std::uint64_t t = timeout_ms.value_or(18000);
  // The second read exists for the one key exchange that may come first; a second key exchange
  // uses up the loop and yields nothing. The time-out applies to each read, so the default allows
  // up to 36 seconds in all.
  for (int read = 0; read < 2; ++read) {
    auto frame = co_await vmk_common::stream_next_timeout(stream, t);
    // Both layers of the result must hold a value before the frame's bytes are touched.
    if (!frame || !*frame) co_return std::nullopt;
    auto step = read_reply_frame(std::span((*frame)->data(), (*frame)->size()));
    if (step.kind == ReplyFrame::Kind::Undecodable) co_return std::nullopt;
    if (step.kind == ReplyFrame::Kind::KeyExchange) continue;
    co_return std::move(step.message);
  }
  co_return std::nullopt;
}

asio::awaitable<Result<bool>> test_nat_type_once(NatAttemptEnvironment env) {
  VMK_INFO(kTarget, "Testing nat ...");
  const auto start = std::chrono::steady_clock::now();
  const std::string first = env.rendezvous->get_rendezvous_server();
  // The first connection goes to the server's own port, the second to the port below it on the
  // same host; a type can only be told from two different destinations.
  const std::string targets[2] = {first, shift_port(first, -1)};
  vmk_common::protos::RendezvousMessage request;
  request.payload = vmk_common::protos::NatTestRequest{env.rendezvous->get_serial(), {}};

  std::int32_t ports[2] = {0, 0};
  // Empty for the first connection, which leaves the choice of port to the system; the second is
  // then bound to what the first one got. Without the same source endpoint the two reported ports
  // could not be compared.
  std::optional<vmk_common::TcpEndpoint> local;
  for (int i = 0; i < 2; ++i) {
    const std::string& target = targets[i];
    // Calls are named before they are awaited: g++ 12 mishandles argument temporaries across co_await.
    auto connecting = vmk_common::connect_tcp(env.transport, target, local, env.timeout_ms);
    auto conn = co_await std::move(connecting);
    if (!conn) co_return std::unexpected(conn.error());
    if (i == 0) {
      local = conn->local_addr();
      if (!local) co_return vmk_common::fail(vmk_common::ErrorKind::Other, "no local address");
      // The address alone, without an IPv6 scope.
      const auto ip = local->address();
      env.options->set_option("local-ip-addr", ip.is_v6()
                                                   ? asio::ip::address_v6(ip.to_v6().to_bytes()).to_string()
                                                   : ip.to_string());
    }
    auto sending = vmk_common::stream_send(*conn, request);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error());
    const auto answer = co_await next_non_key_exchange_message(*conn, env.timeout_ms);
    // Leaving this scope closes the connection, so the second one can take over its local port.
    if (!answer) break;
    // Another kind of message leaves this port at 0 but does not stop the loop, so the second
    // connection is still made and may still deliver a server list.
    if (std::holds_alternative<vmk_common::protos::NatTestResponse>(answer->payload)) {
      const auto got = nat_answer(*answer);
      VMK_DEBUG(kTarget, "Got nat response from {}: port={}", target, got.port);
      ports[i] = got.port;
      // The list and its serial are stored together, even if the attempt later ends without a NAT
      // type.
      if (got.server_list) {
        env.options->set_option("rendezvous-servers", joined_server_list(*got.server_list));
        env.rendezvous->set_serial(got.server_list->serial);
      }
    }
  }

  const auto decided = nat_type_from_ports(ports[0], ports[1]);
  // A missing port is not an error: the caller gets false, logs nothing and tries again after its
  // pause.
  if (!decided) co_return false;
  const std::int32_t nat_type = *decided;
  env.rendezvous->set_nat_type(nat_type);
  VMK_INFO(kTarget, "Tested nat type: {} in {}", nat_type_name(nat_type),
           duration_text(std::chrono::steady_clock::now() - start));
  co_return true;
}

// Starting from 0 seconds the delays run 1, 3, 7, 15, 31, 63, 127, 255; the next would be 511 and
// is cut to 300, where it stays.
std::chrono::seconds next_nat_test_delay(std::chrono::seconds delay) {
  const auto next = 2 * delay + std::chrono::seconds(1);
  return next < std::chrono::seconds(300) ? next : std::chrono::seconds(300);
}

void NatTest::retest_nat_on_direct_change(bool previous) {
  if (hooks_.direct_udp_possible() == previous) return;
  start_nat_type_test();
}

void NatTest::start_nat_type_test() {
  // A thread that cannot be created must not take the caller (the IPC handler) down.
  if (auto started = threads_.start("ipv6-probe", hooks_.ipv6_probe); !started) {
    VMK_ERROR(kTarget, "failed to spawn thread: {}", started.error().text);
    return;
  }
  // The thread keeps a bare pointer to this object, so the object must outlive it.
  if (auto started = threads_.start("nat-test", [this] { nat_test_thread_body(); }); !started)
    VMK_ERROR(kTarget, "failed to spawn thread: {}", started.error().text);
}

void NatTest::nat_test_thread_body() {
  // The exchange sets the flag and reads the old value in one step, so of two threads arriving
  // together only one goes on. The loser must leave before Reset exists, or it would clear the
  // winner's flag.
  if (running_.exchange(true, std::memory_order_acq_rel)) return;
  // Cleared on every way out, an exception included: a flag left set would stop every later test.
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false, std::memory_order_release); }
  } reset{running_};

  // The refresh itself falls back to the local settings; its answer is read below through the
  // configuration.
  const auto refreshed = run_on_fresh_runtime<bool>([this]() -> asio::awaitable<Result<bool>> {
    co_await hooks_.refresh_proxy_settings();
    co_return true;
  });
  // Without a runtime no attempt could run either, so the thread gives up. A refresh that merely
  // failed is logged below and the test continues.
  if (!refreshed) return;
  if (!*refreshed) VMK_ERROR(kTarget, "test nat: {}", refreshed->error().text);

  // Asked only after the refresh, because the refresh may change the answer.
  if (!hooks_.direct_udp_possible()) {
    hooks_.set_nat_type(kSymmetric);
    return;
  }
  std::chrono::seconds delay{0};
  while (true) {
    const auto outcome = run_on_fresh_runtime<bool>(hooks_.attempt);
    if (!outcome) return;
    const auto& result = *outcome;
    if (!result) VMK_ERROR(kTarget, "test nat: {}", result.error().text);
    if (result && *result) return;
    // A type that is already known, whether from an earlier test or set elsewhere meanwhile, ends
    // the retries even though this attempt failed.
    if (hooks_.get_nat_type() != 0) return;
    delay = next_nat_test_delay(delay);
    hooks_.sleep(delay);
  }
}

}  // namespace korvane::common
