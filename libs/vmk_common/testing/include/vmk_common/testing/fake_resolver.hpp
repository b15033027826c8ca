// A host resolver for tests that never reaches the machine's resolver: IP literals ("a.b.c.d:port",
// "[v6]:port") answer as themselves, every name is refused.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "vmk_common/net/host_resolver.hpp"

namespace vmk_common::testing {

// `asked`, when given, receives every target looked up.
inline HostResolver literal_only_resolver(std::shared_ptr<std::vector<std::string>> asked = nullptr) {
  return [asked](std::string target) -> boost::asio::awaitable<Result<std::vector<TcpEndpoint>>> {
    if (asked) asked->push_back(target);
    const auto colon = target.rfind(':');
    std::string host = target.substr(0, colon == std::string::npos ? 0 : colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::uint16_t port = 0;
    const char* end = target.data() + target.size();
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (colon == std::string::npos || ec ||
        std::from_chars(target.data() + colon + 1, end, port).ptr != end) {
      co_return fail(ErrorKind::NotFound, "test resolver: no lookup of " + target);
    }
    co_return std::vector<TcpEndpoint>{TcpEndpoint(address, port)};
  };
}

}  // namespace vmk_common::testing
