/*
 * Checks the device fingerprint and the facts it is built from. Fixture fills fakes for the
 * system, the command runner and the network interfaces, and make() turns them into a
 * DeviceFingerprint, whose facts or fingerprint a test then reads. The id is copied in make(), so
 * a test has to change it before that call. Expected fingerprints are put together from sha512 and
 * seal; seal uses the library's own cipher function, which the first test ties to a published
 * example.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <memory>

#include "hex.hpp"
#include "vmk_common/config/fingerprint.hpp"
#include "vmk_common/platform/fake.hpp"

namespace vmk_common {
namespace {

using test::from_hex;
using Bytes = std::vector<std::uint8_t>;

const MacAddressTools kTools{};
const FakeProcessRunner::Command kRoute{"/sbin/route", "-n", "get", "default"};

// The bytes run upward from 0xa0 without repeating, so a key used in the wrong byte order would
// give a different result.
Aes128Key test_key() {
  Aes128Key key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(0xa0 + i);
  return key;
}

Bytes sha512(std::string_view text) {
  Bytes out(crypto_hash_sha512_BYTES);
  crypto_hash_sha512(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return out;
}

// Takes at most 16 bytes, as the copy does not check the length of the block. A shorter text
// leaves zero bytes at the end.
Bytes seal(std::string_view sixteen) {
  AesBlock block{};
  std::copy(sixteen.begin(), sixteen.end(), block.begin());
  const auto sealed = aes128_encrypt_block(block, test_key());
  return {sealed.begin(), sealed.end()};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Fixture {
  std::shared_ptr<FakeSystemInfo> system = std::make_shared<FakeSystemInfo>();
  std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
  std::shared_ptr<platform::FakeNetworkInterfaces> interfaces =
      std::make_shared<platform::FakeNetworkInterfaces>();
  std::string id = "123456789";
  // The counter is shared with the callback made in make(), so a test can count reads after the
  // sources have been moved away.
  std::shared_ptr<std::atomic<int>> id_reads = std::make_shared<std::atomic<int>>(0);

  Fixture() {
    // The two speeds differ so that the reported maximum, 3504, has to be picked out.
    system->cpus = {{"Apple M2", 3504}, {"Apple M2", 3504}, {"Apple M2", 2424}, {"Apple M2", 2424}};
    system->memory = 17179869184;
    system->physical = 4;
    // The interface line ends in a carriage return and a line feed. The carriage return must be
    // dropped, or networksetup would be asked about a name other than en0.
    runner->on_output(kRoute,
                      "   route to: default\ndestination: default\n  interface: en0\r\n      flags: <UP>\n");
    runner->on_output({"/usr/sbin/networksetup", "-getmacaddress", "en0"},
                      "Ethernet Address: a4:83:E7:1a:2b:3c (Device: en0)\n");
  }
  std::unique_ptr<DeviceFingerprint> make() {
    FingerprintSources sources;
    sources.system = system;
    sources.runner = runner;
    sources.interfaces = interfaces;
    sources.device_id = [id = id, reads = id_reads] {
      ++*reads;
      return id;
    };
    sources.key = test_key();
    return std::make_unique<DeviceFingerprint>(std::move(sources));
  }
};

// A single block with no chaining, which is also how seal and the fingerprint use the cipher.
TEST(Fingerprint, AesMatchesTheFips197Example) {
  AesBlock plain{};
  Aes128Key key{};
  const auto p = from_hex("00112233445566778899aabbccddeeff");
  const auto k = from_hex("000102030405060708090a0b0c0d0e0f");
  std::copy(p.begin(), p.end(), plain.begin());
  std::copy(k.begin(), k.end(), key.begin());
  const auto out = aes128_encrypt_block(plain, key);
  EXPECT_EQ(Bytes(out.begin(), out.end()), from_hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

// The id and the address are brought to 16 characters, one cipher block each. The nine digits of
// the id get seven spaces. The address loses its colons, keeps its letter case and gets four zeros
// after its twelve digits.
TEST(Fingerprint, FactsFromTheSystemAndTheTools) {
  Fixture f;
  auto fp = f.make();
  const auto& values = fp->facts().values;
  const std::map<std::string, std::string> facts(values.begin(), values.end());
  const std::map<std::string, std::string> expected{
      {"eol", "\n"},       {"endianness", "LE"},       {"brand", "Apple M2"},        {"speed_max", "3504"},
      {"cores", "4"},      {"physical_cores", "4"},    {"mem_total", "17179869184"}, {"platform", "macos"},
      {"arch", "aarch64"}, {"id", "123456789       "}, {"addr", "a483E71a2b3c0000"}};
  EXPECT_EQ(facts, expected);
  // The interface name went to networksetup as one argument.
  EXPECT_EQ(f.runner->calls().back(),
            (FakeProcessRunner::Command{"/usr/sbin/networksetup", "-getmacaddress", "en0"}));
}

// No processors gives empty texts and a core count of 0, but a failed query for physical cores
// gives 1. An id of 19 characters is cut to its first 16.
TEST(Fingerprint, MissingFactsHaveTheirDefaults) {
  Fixture f;
  f.system->cpus.clear();
  f.system->physical = std::unexpected(Error{ErrorKind::Other, "no sysctl"});
  f.id = "1234567890123456789";
  auto fp = f.make();
  const auto& facts = fp->facts().values;
  EXPECT_EQ(facts.at("brand"), "");
  EXPECT_EQ(facts.at("speed_max"), "");
  EXPECT_EQ(facts.at("cores"), "0");
  EXPECT_EQ(facts.at("physical_cores"), "1");
  EXPECT_EQ(facts.at("id"), "1234567890123456");
}

// Cutting at 16 bytes would keep only the first half of the two-byte character. That half is
// dropped, leaving 15 bytes, and one space fills the block again.
TEST(Fingerprint, AnIdCutInsideACharacterStaysValidText) {
  Fixture f;
  f.id = "123456789012345\xc3\xa9x";  // "é" spans bytes 16 and 17
  auto fp = f.make();
  const auto& id = fp->facts().values.at("id");
  EXPECT_EQ(id, "123456789012345 ");
  EXPECT_EQ(id.size(), 16u);
}

// The tools are asked first, then the interface list, and zeros are the last resort. An interface
// with an all-zero address is passed over, which is why en5 wins in the second case. Addresses
// from the list are written in capitals, while text from the tool keeps its own case.
TEST(Fingerprint, HardwareAddressFromToolsOrInterfacesOrZeros) {
  struct Case {
    const char* name;
    std::optional<std::string> route;  // none: the tool cannot start
    std::string setup;
    std::vector<platform::InterfaceAddress> interfaces;
    const char* addr;
  } cases[] = {
      {"tool address", "interface: en1\n", "Ethernet Address: 0a:0B:0c:0d:0e:0f\n", {}, "0a0B0c0d0e0f0000"},
      {"no interface line falls back",
       "gateway: 10.0.0.1\n",
       "",
       {platform::FakeNetworkInterfaces::link("en0", {0, 0, 0, 0, 0, 0}),
        platform::FakeNetworkInterfaces::link("en5", {0xa4, 0x83, 0xe7, 1, 2, 0xfc})},
       "A483E70102FC0000"},
      {"interface line naming no interface", "interface:\n", "", {}, "0000000000000000"},
      {"route cannot start",
       std::nullopt,
       "",
       {platform::FakeNetworkInterfaces::link("en0", {1, 2, 3, 4, 5, 6})},
       "0102030405060000"},
      {"bad address text falls back",
       "interface: en1\n",
       "Ethernet Address: 0a:0b:0c:0d:0e\n",
       {platform::FakeNetworkInterfaces::link("en0", {1, 2, 3, 4, 5, 6})},
       "0102030405060000"},
      {"no address anywhere", "interface: en1\n", "n/a\n", {}, "0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A new runner drops the answers the Fixture constructor registered; otherwise the case
    // without a route would still find en0.
    f.runner = std::make_shared<FakeProcessRunner>();
    if (c.route) f.runner->on_output(kRoute, *c.route);
    f.runner->on_output({"/usr/sbin/networksetup", "-getmacaddress", "en1"}, c.setup);
    f.interfaces->list = c.interfaces;
    EXPECT_EQ(f.make()->facts().values.at("addr"), c.addr);
  }
}

// Called directly, the lookup reports why it failed instead of falling back. Output is checked for
// valid UTF-8 before it is searched, so the last case fails although it contains a usable
// interface line.
TEST(Fingerprint, MacAddressErrors) {
  struct Case {
    std::string route;
    std::string setup;
    std::string error;
  } cases[] = {
      {"gateway: x\n", "", "interface not found"},
      {"interface: en1\n", "no address\n", "wrong mac format"},
      {"interface: en1\n", "\xff\xfe", "stream did not contain valid UTF-8"},
      {"\xff interface: en1\n", "", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeProcessRunner runner;
    runner.on_output(kRoute, c.route);
    runner.on_output({"/usr/sbin/networksetup", "-getmacaddress", "en1"}, c.setup);
    const auto mac = get_mac_address(runner, kTools);
    ASSERT_FALSE(mac);
    EXPECT_EQ(mac.error().text, c.error);
  }
  EXPECT_TRUE(is_valid_mac_text("aa:BB:cc:00:11:22"));
  // In order: a missing group, a digit that is not hexadecimal, a trailing colon, and a colon in
  // the wrong place.
  for (const char* bad :
       {"aa:bb:cc:00:11", "aa:bb:cc:00:11:2g", "aa:bb:cc:00:11:22:", "aabb:cc:00:11:22:3"}) {
    EXPECT_FALSE(is_valid_mac_text(bad)) << bad;
  }
}

// The chosen facts are joined in list order. The last 32 bytes are enciphered as two blocks, and
// what comes before them goes into the SHA-512 digest, so a list with data gives 64 + 32 = 96
// bytes.
TEST(Fingerprint, DigestAndEncipheredBlocks) {
  Fixture f;
  auto fp = f.make();
  const std::string id = "123456789       ";
  const std::string addr = "a483E71a2b3c0000";

  // An empty list has nothing to encipher and gives the 64-byte digest alone.
  EXPECT_EQ(fp->get_device_fingerprint({}), sha512(""));
  // 32 bytes: empty head, the two facts enciphered one block each.
  EXPECT_EQ(fp->get_device_fingerprint({"id", "addr"}), concat({sha512(""), seal(id), seal(addr)}));
  // Unknown names are skipped and leave no gap in the joined text.
  EXPECT_EQ(fp->get_device_fingerprint({"id", "nope", "addr"}), fp->get_device_fingerprint({"id", "addr"}));
  // 20 bytes "LE" "\n" "4" + addr: four bytes start the block, bytes 4 to 15 stay zero.
  const std::string lead("LE\n4", 4);
  EXPECT_EQ(fp->get_device_fingerprint({"endianness", "eol", "cores", "addr"}),
            concat({sha512(""), seal(lead + std::string(12, '\0')), seal(addr)}));
  // The update check's list: the digest covers everything before the ID.
  const std::string head =
      "\nLEApple M23504"
      "4"
      "4"
      "17179869184"
      "macos"
      "aarch64";
  EXPECT_EQ(fp->get_device_fingerprint(update_check_fingerprint_keys()),
            concat({sha512(head), seal(id), seal(addr)}));
  // A single byte of data is still padded out to the two blocks.
  EXPECT_EQ(fp->get_device_fingerprint({"eol"}).size(), 96u);
  // The id is read once for this object, however many lists were asked for above.
  EXPECT_EQ(*f.id_reads, 1);
}

// If the cache key were the names run together, "idaddr" and "id" with "addr" would share one
// entry. The first is an unknown name and gives just the empty digest, so a mix-up would show.
TEST(Fingerprint, CacheKeysOfDifferentListsNeverCollide) {
  Fixture f;
  auto fp = f.make();
  const auto joined = fp->get_device_fingerprint({"idaddr"});
  EXPECT_EQ(joined, sha512(""));
  EXPECT_NE(fp->get_device_fingerprint({"id", "addr"}), joined);
  // Asking again after the other list shows that the first answer was not overwritten.
  EXPECT_EQ(fp->get_device_fingerprint({"idaddr"}), joined);
}

}  // namespace
}  // namespace vmk_common
