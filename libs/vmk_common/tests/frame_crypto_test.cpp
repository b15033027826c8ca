/*
 * Checks frame encryption and session key derivation against outside references: raw libsodium
 * secretbox calls with hand-built nonces, and fixed BLAKE2b digests. The frame tests drive
 * EncryptionState objects through encrypt_frame and decrypt_frame, whose counters must advance in
 * step on both sides, so the order of calls in a test decides which nonce the next frame needs.
 * The derivation tests start from one sample transcript and one fixed shared key, then compare,
 * vary or break those inputs. The helpers at the top make keys and nonces reproducible, and the
 * fixture prepares libsodium first.
 */
#include "vmk_common/wire/frame_crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "hex.hpp"
#include "vmk_common/sodium.hpp"

namespace vmk_common {
namespace {

using test::from_hex;
using test::to_hex;

using Key = std::array<std::uint8_t, 32>;

// Fills the key with consecutive byte values, wrapping past 255, so key_of(40) is 40, 41 and so on
// up to 71. Different starts give different keys without any randomness.
Key key_of(std::uint8_t first) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// Writes the counter in little-endian order into the first 8 bytes, so 258 gives 2, 1, 0, 0 and so
// on. Frames from encrypt_frame open only if it builds its nonces in this same layout.
std::array<std::uint8_t, 24> nonce(std::uint64_t counter) {
  // The braces zero the 16 bytes that the loop never reaches; without them the nonce would be
  // indeterminate.
  std::array<std::uint8_t, 24> n{};
  for (int i = 0; i < 8; ++i)
    n[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

// Seals without an EncryptionState, so the caller can make a frame for any counter position. The
// 16-byte tag comes before the ciphertext: "first" becomes 21 bytes.
std::vector<std::uint8_t> raw_seal(const Key& key, std::uint64_t counter, std::string_view plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + crypto_secretbox_MACBYTES);
  // The temporary nonce lives until the end of this full expression, so its pointer stays valid
  // during the call.
  crypto_secretbox_easy(out.data(), reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(),
                        nonce(counter).data(), key.data());
  return out;
}

// The span only views the characters, so the text must outlive every use of it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const BytesMut& b) {
  return {b.begin(), b.end()};
}

// A transcript whose two version words differ, so swapping them changes the keys.
KeyExchangeTranscript sample_transcript() {
  KeyExchangeTranscript t;
  t.client_public_key = from_hex("11111111111111111111111111111111111111111111111111111111111111c1");
  t.server_public_key = from_hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  t.offered_version = 7;
  t.version = 1;
  return t;
}

// Builds a new copy for each call because derive_session_keys empties the one it receives. The
// bytes equal key_of(0), so results can be compared with those of derive_direction_key.
SecretBytes shared_key() {
  const Key k = key_of(0);
  return SecretBytes(std::span<const std::uint8_t>(k));
}

class FrameCrypto : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture for each test, so this runs before every one of them and no
  // test relies on another having run first.
  void SetUp() override { ensure_sodium(); }
};

TEST_F(FrameCrypto, SealedFramesOpenWithSecretboxAndCountingNonces) {
  const Key key = key_of(40);
  EncryptionState state(key);
  // The lengths cover a short text, an empty one whose frame is a bare tag, and one of many cipher
  // blocks.
  const std::string plaintexts[] = {"hello", "", std::string(1000, 'x')};
  for (std::uint64_t i = 0; i < std::size(plaintexts); ++i) {
    SCOPED_TRACE(i);
    const BytesMut sealed = encrypt_frame(state, as_bytes(plaintexts[i]));
    // Only the tag is added. The nonce does not travel with the frame, so the receiver has to know
    // it from its own counter.
    ASSERT_EQ(sealed.size(), plaintexts[i].size() + 16);
    // The counter is raised before sealing: the first frame uses nonce 1, not 0, and send_counter
    // then holds the value just used.
    EXPECT_EQ(state.send_counter, i + 1);
    std::vector<std::uint8_t> opened(plaintexts[i].size());
    EXPECT_EQ(crypto_secretbox_open_easy(opened.data(), sealed.data(), sealed.size(), nonce(i + 1).data(),
                                         key.data()),
              0);
    EXPECT_EQ(std::string(opened.begin(), opened.end()), plaintexts[i]);
    // Any other nonce fails, so the counter is really the nonce.
    EXPECT_NE(crypto_secretbox_open_easy(opened.data(), sealed.data(), sealed.size(), nonce(i + 2).data(),
                                         key.data()),
              0);
  }
}

TEST_F(FrameCrypto, OpensInPlaceAndCountsOnlyRealFrames) {
  const Key key = key_of(1);
  EncryptionState state(key);

  // Frames under 2 bytes pass unchanged and use no counter value.
  for (const char* tiny : {"", "41"}) {
    BytesMut frame(from_hex(tiny));
    ASSERT_TRUE(decrypt_frame(state, frame).has_value());
    EXPECT_EQ(to_hex(frame.span()), tiny);
    EXPECT_EQ(state.receive_counter, 0u);
  }

  BytesMut first(raw_seal(key, 1, "first"));
  ASSERT_TRUE(decrypt_frame(state, first).has_value());
  EXPECT_EQ(text_of(first), "first");
  // An empty text still makes a 16-byte frame, so it is decrypted as a real one and uses counter
  // value 2.
  BytesMut empty(raw_seal(key, 2, ""));
  ASSERT_TRUE(decrypt_frame(state, empty).has_value());
  EXPECT_TRUE(empty.empty());

  // Too short for a tag, or a bad tag: "decryption error", the frame is untouched, the counter used.
  const std::vector<std::vector<std::uint8_t>> bad = {
      from_hex("0102"),
      std::vector<std::uint8_t>(15, 9),
      [&] {
        // Sealed under 5, the value this third bad frame will meet after 3 and 4 were used up. The
        // flipped bit is then the sole reason for the failure, not a wrong nonce.
        auto f = raw_seal(key, 5, "tampered");
        f.back() ^= 1;
        return f;
      }(),
  };
  // Two good frames have been received, so the failures below move the counter to 3, 4 and 5.
  std::uint64_t counter = 2;
  for (const auto& b : bad) {
    // Decryption works on a copy, which leaves b as the reference for the untouched check.
    BytesMut frame(b);
    auto r = decrypt_frame(state, frame);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error(ErrorKind::Other, "decryption error"));
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.end()), b);
    EXPECT_EQ(state.receive_counter, ++counter);
  }
  // The next frame must use the counter value after the failures.
  BytesMut next(raw_seal(key, 6, "after"));
  ASSERT_TRUE(decrypt_frame(state, next).has_value());
  EXPECT_EQ(text_of(next), "after");
}

TEST_F(FrameCrypto, SingleKeyPeersUnderstandEachOther) {
  const Key key = key_of(9);
  // Sending and receiving are counted separately, so each state ends a round with both of its
  // counters raised by one.
  EncryptionState a(key), b(key);
  for (int round = 0; round < 3; ++round) {
    BytesMut ab = encrypt_frame(a, as_bytes("a to b"));
    ASSERT_TRUE(decrypt_frame(b, ab).has_value());
    EXPECT_EQ(text_of(ab), "a to b");
    BytesMut ba = encrypt_frame(b, as_bytes("b to a"));
    ASSERT_TRUE(decrypt_frame(a, ba).has_value());
    EXPECT_EQ(text_of(ba), "b to a");
  }
}

TEST_F(FrameCrypto, ClientAndServerTalkBothWaysWithSplitKeys) {
  const auto transcript = sample_transcript();
  auto client = derive_session_keys(shared_key(), KeyExchangeRole::Client, transcript);
  auto server = derive_session_keys(shared_key(), KeyExchangeRole::Server, transcript);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(client->split_keys, 1);
  EXPECT_EQ(client->send_counter, 0u);
  EXPECT_EQ(client->receive_counter, 0u);
  // The roles mirror each other: what one side sends with, the other receives with, and the two
  // directions never share a key.
  EXPECT_EQ(client->send_key, server->receive_key);
  EXPECT_EQ(client->receive_key, server->send_key);
  EXPECT_NE(client->send_key, client->receive_key);

  for (int round = 0; round < 3; ++round) {
    BytesMut up = encrypt_frame(*client, as_bytes("to server"));
    ASSERT_TRUE(decrypt_frame(*server, up).has_value());
    EXPECT_EQ(text_of(up), "to server");
    BytesMut down = encrypt_frame(*server, as_bytes("to client"));
    ASSERT_TRUE(decrypt_frame(*client, down).has_value());
    EXPECT_EQ(text_of(down), "to client");
  }
  // A frame sealed under the client's own send key does not open as incoming.
  EncryptionState echo;
  echo.send_key = client->send_key;
  // Three frames have come in, so this state seals under nonce 4, just what the client expects
  // next. The key alone then makes the opening fail.
  echo.send_counter = client->receive_counter;
  BytesMut reflected = encrypt_frame(echo, as_bytes("reflected"));
  auto r = decrypt_frame(*client, reflected);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "decryption error");
}

TEST_F(FrameCrypto, DerivationMatchesIndependentBlake2b) {
  // Computed once with Python's hashlib.blake2b(key=shared, digest_size=32) over
  // b"qpkx-spl" + direction + offered_version LE32 + version LE32 + client key + server key.
  const char* k1 = "f72015ad155cd4b5c3c147e1e794ae19fd489be040ae710ac444e8ba65b6b2d9";
  const char* k2 = "16f8cb0e96458dc0e88e0734dd026090836914d052e10476ebcfda7ead52caf5";
  const auto transcript = sample_transcript();
  const Key shared = key_of(0);
  auto d1 = derive_direction_key(shared, 1, transcript);
  auto d2 = derive_direction_key(shared, 2, transcript);
  ASSERT_TRUE(d1.has_value() && d2.has_value());
  EXPECT_EQ(to_hex(d1->span()), k1);
  EXPECT_EQ(to_hex(d2->span()), k2);

  // The client sends with the key of direction 1 and receives with that of direction 2.
  auto client = derive_session_keys(shared_key(), KeyExchangeRole::Client, transcript);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(to_hex(client->send_key), k1);
  EXPECT_EQ(to_hex(client->receive_key), k2);
}

TEST_F(FrameCrypto, EveryInputOfTheDerivationMatters) {
  const Key shared = key_of(0);
  const auto base = sample_transcript();
  const auto reference = derive_direction_key(shared, 1, base);
  ASSERT_TRUE(reference.has_value());

  struct Variant {
    const char* what;
    // Lambdas without captures convert to plain function pointers. Each gets all three inputs by
    // reference and changes what its row names.
    void (*change)(KeyExchangeTranscript&, Key&, std::uint8_t&);
  } variants[] = {
      {"direction", [](KeyExchangeTranscript&, Key&, std::uint8_t& d) { d = 2; }},
      {"offered_version", [](KeyExchangeTranscript& t, Key&, std::uint8_t&) { t.offered_version = 8; }},
      {"version", [](KeyExchangeTranscript& t, Key&, std::uint8_t&) { t.version = 0; }},
      {"versions swapped",
       [](KeyExchangeTranscript& t, Key&, std::uint8_t&) { std::swap(t.offered_version, t.version); }},
      {"client key first byte",
       [](KeyExchangeTranscript& t, Key&, std::uint8_t&) { t.client_public_key[0] ^= 1; }},
      {"client key last byte",
       [](KeyExchangeTranscript& t, Key&, std::uint8_t&) { t.client_public_key[31] ^= 1; }},
      {"server key last byte",
       [](KeyExchangeTranscript& t, Key&, std::uint8_t&) { t.server_public_key[31] ^= 1; }},
      {"keys swapped", [](KeyExchangeTranscript& t, Key&,
                          std::uint8_t&) { std::swap(t.client_public_key, t.server_public_key); }},
      {"shared key", [](KeyExchangeTranscript&, Key& k, std::uint8_t&) { k[17] ^= 0x80; }},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.what);
    // Fresh copies for each row keep changes from adding up, so a differing key is due to that row
    // alone.
    auto t = base;
    Key k = shared;
    std::uint8_t direction = 1;
    v.change(t, k, direction);
    auto changed = derive_direction_key(k, direction, t);
    ASSERT_TRUE(changed.has_value());
    EXPECT_NE(to_hex(changed->span()), to_hex(reference->span()));
  }
}

TEST_F(FrameCrypto, WrongPublicKeyLengthFailsAndWipesTheSharedKey) {
  struct Case {
    // One key of each pair has the wrong length while the other stays at 32, so both length checks
    // are reached, from either side of the limit.
    std::size_t client_len, server_len;
  } cases[] = {{31, 32}, {33, 32}, {32, 31}, {32, 33}, {0, 32}};
  for (const auto& c : cases) {
    // Packs both lengths into one number: 31 and 32 show as 3132.
    SCOPED_TRACE(c.client_len * 100 + c.server_len);
    auto t = sample_transcript();
    // Cuts the key or pads it with filler; a length of 32 leaves it as it was.
    t.client_public_key.resize(c.client_len, 0x11);
    t.server_public_key.resize(c.server_len, 0x22);
    SecretBytes key = shared_key();
    auto r = derive_session_keys(std::move(key), KeyExchangeRole::Client, t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "key exchange transcript has a public key of the wrong length");
    EXPECT_TRUE(key.empty());  // NOLINT(bugprone-use-after-move): checking the wipe is the point
  }
  // Success wipes it too.
  SecretBytes key = shared_key();
  ASSERT_TRUE(derive_session_keys(std::move(key), KeyExchangeRole::Server, sample_transcript()).has_value());
  EXPECT_TRUE(key.empty());  // NOLINT(bugprone-use-after-move)
}

TEST_F(FrameCrypto, MovingAStateWipesTheSource) {
  auto state = derive_session_keys(shared_key(), KeyExchangeRole::Client, sample_transcript());
  ASSERT_TRUE(state.has_value());
  // Copied out before the move, which clears the key in the source.
  const auto send = state->send_key;
  // Moves the contained state only. The result object still holds a value, so reading through it
  // below stays valid.
  EncryptionState moved = std::move(*state);
  EXPECT_EQ(moved.send_key, send);
  EXPECT_EQ(state->send_key, Key{});     // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(state->receive_key, Key{});  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace vmk_common
