// Port moving, the API server address and the built-in host test.
#include <gtest/gtest.h>

#include "common.hpp"

namespace korvane {
namespace {

TEST(ShiftPort, Table) {
  struct Case {
    const char* address;
    std::int32_t offset;
    const char* expected;
  };
  // An address comes back unchanged unless it ends in a usable port: host:0, host:-5 and a bare
  // IPv6 literal stay as they are, while host:1 goes down to host:0 and host:+7 becomes host:6.
  // The sum must be wider than 32 bits, since 2147483647 plus 1 gives 2147483648; 99999999999 is
  // left alone.
  const Case cases[] = {
      {"host:21116", -1, "host:21115"},
      {"[::1]:21116", -1, "[::1]:21115"},
      {"host:21116", -2, "host:21114"},
      {"host", -1, "host"},
      {"::1", -1, "::1"},
      {"fe80::1", -1, "fe80::1"},
      {"a:b:c", -1, "a:b:c"},
      {"host:abc", -1, "host:abc"},
      {"host:0", -1, "host:0"},
      {"host:-5", -1, "host:-5"},
      {"host:1", -1, "host:0"},
      {"host:+7", -1, "host:6"},
      {"host:", -1, "host:"},
      {"beef:1234", -1, "beef:1234"},  // reads as an IPv6 literal
      {"[::1]:0", -1, "[::1]:0"},
      {"[2001:db8::1]:443", 1, "[2001:db8::1]:444"},
      {"[::ffff:1.2.3.4]:10", -2, "[::ffff:1.2.3.4]:8"},
      {"[::1]", -1, "[::1]"},
      {"[::1]:x", -1, "[::1]:x"},
      {"host:2147483647", 1, "host:2147483648"},
      {"host:99999999999", -1, "host:99999999999"},
      {"", -1, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shift_port(c.address, c.offset), c.expected) << c.address;
}

// builtin and preset stand before rules because members are built in declaration order and rules
// takes both. The tests change them after construction and expect rules to see the change, so it
// must not work on copies.
struct Rules {
  vmk_common::config::SettingsMap builtin;
  DefaultRendezvousServer preset;
  ApiServerRules rules{builtin, preset, "https://api.example.test", "example.test"};
};

TEST(ApiServerAddress, Table) {
  struct Case {
    const char* api_server;
    const char* rendezvous;
    const char* allow_https_21114;
    const char* expected;
  };
  // With no API server the rendezvous port drops by 2, so 21200 gives 21198, and a host without a
  // port gets 21114. For https, :21114 is removed, even from the path, but 211145 stays whole;
  // exactly Y keeps it. One trailing slash goes, so // leaves /.
  const Case cases[] = {
      {"", "h.test:21116", "", "http://h.test:21114"},
      {"", "h.test", "", "http://h.test:21114"},
      {"", "[2001:db8::5]:21200", "", "http://[2001:db8::5]:21198"},
      {"", "2001:db8::5", "", "http://[2001:db8::5]:21114"},
      {"", "::1", "", "http://[::1]:21114"},
      {"", "10.0.0.1:3", "", "http://10.0.0.1:1"},
      {"https://h.test:21114/", "", "", "https://h.test"},
      {"https://h.test:21114/", "", "Y", "https://h.test:21114"},
      {"https://h.test:21114", "", "y", "https://h.test"},
      {"http://h.test:21114", "", "", "http://h.test:21114"},
      {"https://h.test//", "", "", "https://h.test/"},
      {"https://h.test:21114/x:21114", "", "", "https://h.test/x"},
      {"https://h.test:211145", "", "", "https://h.test:211145"},
      {"", "", "", "https://api.example.test"},
  };
  for (const auto& c : cases) {
    Rules r;
    r.builtin.set("allow-https-21114", c.allow_https_21114);
    EXPECT_EQ(r.rules.get_api_server_address(c.api_server, c.rendezvous), c.expected)
        << c.api_server << " / " << c.rendezvous;
  }
}

TEST(ApiServerAddress, PresetRendezvousServerAndDisabledRegistration) {
  Rules r;
  r.preset.set("preset.test:30000");
  EXPECT_EQ(r.rules.get_api_server_address("", ""), "http://preset.test:29998");
  // An explicit rendezvous server goes ahead of the preset one.
  EXPECT_EQ(r.rules.get_api_server_address("", "own.test"), "http://own.test:21114");
  // Exactly N turns the address off, even when an API server is given; the lower-case n below does
  // not.
  r.builtin.set("register-device", "N");
  EXPECT_EQ(r.rules.get_api_server_address("https://h.test", "own.test"), "");
  r.builtin.set("register-device", "n");
  EXPECT_EQ(r.rules.get_api_server_address("https://h.test", ""), "https://h.test");
}

TEST(ApiServerAddress, BuiltinHost) {
  Rules r;
  struct Case {
    const char* address;
    bool builtin;
  };
  // The host must equal example.test or end in it after a dot, whatever its case, port, path or
  // final dot: a.b.example.test. matches, xexample.test does not.
  const Case cases[] = {
      {"https://example.test", true},
      {"https://EXAMPLE.test/api", true},
      {"https://api.example.test:21114", true},
      {"api.example.test", true},
      {"api.example.test:21114", true},
      {"example.test.", true},
      {"https://a.b.example.test./x", true},
      {"xexample.test", false},
      {"https://xexample.test", false},
      {"example.test.evil.test", false},
      {"127.0.0.1", false},
      {"http://[::1]:21114", false},
      {"", false},
      {"http://", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(r.rules.is_builtin_server_host(c.address), c.builtin) << c.address;
}

}  // namespace
}  // namespace korvane
