#include <gtest/gtest.h>

#include "vmk_common/testing/test_context.hpp"
#include "vmk_common/tls.hpp"

namespace vmk_common {
namespace {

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

}  // namespace
}  // namespace vmk_common
