/*
 * Checks the cache that remembers, per host, which TLS implementation to use and whether to accept
 * an invalid certificate. Stores go through set_cached_tls_type, and reads return either one field
 * or both at once as a CachedTls. The accept flag also depends on an option that counts at read
 * time, so the tests switch it between reads. The last test runs stores and resets on one thread
 * against combined reads on another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vmk_common/net/tls.hpp"
#include "vmk_common/testing/test_context.hpp"

namespace vmk_common {
namespace {

// The host ends at the first slash or question mark after the scheme, and everything up to its
// last @ is dropped: a@b@c/d gives c. Case and port stay as written.
TEST(TlsMemory, UrlHostTable) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"wss://h:443/ws/id", "h:443"},
      {"wss://h/ws/relay", "h"},
      {"https://u:p@Host:8/x?y", "Host:8"},
      {"https://a@b@c/d", "c"},
      {"host.only", "host.only"},
      {"h?q=1/2", "h"},
      {"ws://x/y://z", "x"},
      {"", ""},
      {"a://", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST(TlsMemory, PlainRuleOptionGateAndReset) {
  testing::TestContext t;
  auto& tls = t->tls;
  EXPECT_EQ(tls.get_cached_tls_type("ws://h/x"), TlsType::Plain);
  EXPECT_EQ(tls.get_cached_tls_type("http://h/x"), TlsType::Plain);
  EXPECT_EQ(tls.get_cached_tls_type("wss://h/x"), std::nullopt);

  tls.set_cached_tls_type("http://h/x", TlsType::BuiltinTls, true);  // ignored
  tls.set_cached_tls_type("wss://h:443/ws/id", TlsType::PlatformTls, true);
  EXPECT_EQ(tls.get_cached_tls_type("wss://h:443/ws/relay"), TlsType::PlatformTls);
  EXPECT_EQ(tls.get_cached_tls_type("wss://h/ws/relay"), std::nullopt) << "the port is part of the key";
  EXPECT_EQ(tls.get_cached_tls_type("https://h/"), std::nullopt);

  // The store above passed true, yet this read gives false until the option is "Y". The stored
  // flag itself survives, as the next read shows.
  EXPECT_EQ(tls.get_cached_accept_invalid_cert("wss://h:443/"), false) << "option off";
  t->config2.set_option("allow-insecure-tls-fallback", "Y");
  EXPECT_EQ(tls.get_cached_accept_invalid_cert("wss://h:443/"), true);
  EXPECT_EQ(tls.get_cached_accept_invalid_cert("wss://other/"), std::nullopt);
  EXPECT_EQ(tls.get_cached_accept_invalid_cert("ws://h:443/"), false);

  tls.reset_tls_cache();
  EXPECT_EQ(tls.get_cached_tls_type("wss://h:443/"), std::nullopt);
  EXPECT_EQ(tls.get_cached_accept_invalid_cert("wss://h:443/"), std::nullopt);
  EXPECT_EQ(tls_type_name(TlsType::BuiltinTls), "BuiltinTls");
}

// A reader racing stores and resets of one host sees one store's flavour with that store's flag, or
// nothing at all.
TEST(TlsMemory, CombinedReadNeverMixesTwoStores) {
  testing::TestContext t;
  t->config2.set_option("allow-insecure-tls-fallback", "Y");
  auto& tls = t->tls;
  const CachedTls first{TlsType::BuiltinTls, true};
  const CachedTls second{TlsType::PlatformTls, false};
  const CachedTls none{};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 3 == 2) {
        tls.reset_tls_cache();
      } else {
        // Each three rounds store first, store second, then reset. The two differ in both fields,
        // so a torn read such as BuiltinTls with false equals neither.
        const auto& next = i % 3 == 0 ? first : second;
        tls.set_cached_tls_type("wss://h/", *next.type, *next.accept_invalid_cert);
      }
    }
  });
  std::size_t mixed = 0;
  for (int i = 0; i < 50000; ++i) {
    const auto seen = tls.get_cached_tls("wss://h/x");
    if (seen != first && seen != second && seen != none) ++mixed;
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(mixed, 0u);

  EXPECT_EQ(tls.get_cached_tls("ws://h/"), (CachedTls{TlsType::Plain, false}));
  t->config2.set_option("allow-insecure-tls-fallback", "");
  tls.set_cached_tls_type("wss://h/", TlsType::BuiltinTls, true);
  EXPECT_EQ(tls.get_cached_tls("wss://h/"), (CachedTls{TlsType::BuiltinTls, false})) << "option off";
}

}  // namespace
}  // namespace vmk_common
