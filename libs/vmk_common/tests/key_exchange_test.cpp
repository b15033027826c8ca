// The client side of the rendezvous key exchange against a fake server that speaks its half with raw
// libsodium calls and hand-encoded messages.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "asio_support.hpp"
#include "proto_wire.hpp"
#include "vmk_common/base64.hpp"
#include "vmk_common/net/key_exchange.hpp"

namespace vmk_common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using korvane::testing::run;
using Bytes = std::vector<std::uint8_t>;

using vmk_common::test::put_bytes;
using vmk_common::test::put_uint;
using vmk_common::test::put_varint;

// Combined mode: the output is the 64-byte signature followed by the message, so one field carries
// both.
Bytes sign(const Bytes& message, const Bytes& sk) {
  Bytes out(message.size() + crypto_sign_BYTES);
  unsigned long long n = 0;
  crypto_sign(out.data(), &n, message.data(), message.size(), sk.data());
  return out;
}

// Two separate pairs: the signing pair proves who the server is, and the box pair is what the
// client seals the symmetric key to.
struct ServerKeys {
  Bytes sign_pk = Bytes(crypto_sign_PUBLICKEYBYTES), sign_sk = Bytes(crypto_sign_SECRETKEYBYTES);
  Bytes box_pk = Bytes(32), box_sk = Bytes(32);
  explicit ServerKeys(bool top_bit) {
    crypto_sign_keypair(sign_pk.data(), sign_sk.data());
    crypto_box_keypair(box_pk.data(), box_sk.data());
    // X25519 ignores the top bit of a public key; a server sets it to ask for signed parameters.
    if (top_bit) box_pk[31] |= 0x80;
  }
};

// What the fake server sends first.
struct Offer {
  bool top_bit = false;
  std::uint32_t version = 0;
  // None leaves out the signed parameters and Good sends matching ones. Each other value spoils
  // one thing: the version, the key, the label or the signer.
  enum Params { None, Good, OtherVersion, OtherKey, NoLabel, OtherSigner } params = None;
  bool two_entries = false;
  bool bad_signature = false;
  bool short_key = false;
};

// Builds field 25 of the message: the signed box key in field 1, the plain version in field 2 and,
// unless params is None, the signed parameters in field 3. These repeat key and version behind a
// label, which ties both to the server's signature.
Bytes offer_bytes(const Offer& o, const ServerKeys& k) {
  // The key is cut before it is signed, so the signature stays valid and the client gets as far as
  // its length check.
  Bytes box_key = o.short_key ? Bytes(k.box_pk.begin(), k.box_pk.end() - 1) : k.box_pk;
  Bytes signed_key = sign(box_key, k.sign_sk);
  // Byte 3 lies inside the 64-byte signature, so the key itself stays intact.
  if (o.bad_signature) signed_key[3] ^= 1;
  Bytes member;
  put_bytes(member, 1, signed_key);
  if (o.two_entries) put_bytes(member, 1, signed_key);
  put_uint(member, 2, o.version);
  if (o.params != Offer::None) {
    Bytes inner;
    Bytes pk = k.box_pk;
    // The inner key now differs from the one in field 1 although both signatures are valid; only
    // comparing them reveals it.
    if (o.params == Offer::OtherKey) pk[0] ^= 1;
    put_bytes(inner, 1, pk);
    put_uint(inner, 2, o.params == Offer::OtherVersion ? o.version + 1 : o.version);
    put_uint(inner, 9, 77);  // another field is skipped
    Bytes labelled;
    // The label is part of what gets signed. Without it the signature still verifies, and the
    // client must refuse the parameters for the missing label.
    if (o.params != Offer::NoLabel) labelled.assign({'q', 'p', 'k', 'x', '-', 'p', 'a', 'r', 'a', 'm', 's'});
    labelled.insert(labelled.end(), inner.begin(), inner.end());
    Bytes signer = k.sign_sk;
    if (o.params == Offer::OtherSigner) {
      Bytes pk2(crypto_sign_PUBLICKEYBYTES);
      // Overwrites the secret key with that of a new pair. The client checks against k.sign_pk, so
      // this signature cannot verify.
      crypto_sign_keypair(pk2.data(), signer.data());
    }
    put_bytes(member, 3, sign(labelled, signer));
  }
  Bytes message;
  put_bytes(message, 25, member);
  return message;
}

Bytes framed(const Bytes& payload) {
  BytesMut out;
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_TRUE(bytes_codec_encode(BytesCodec{}, payload, out));
  return {out.begin(), out.end()};
}

// Decodes the length header by hand. The low two bits of the first byte hold the header length
// minus one, and the rest is the payload length in little-endian order. A payload of 100 bytes has
// the header 0x91 0x01: two header bytes, and 0x191 >> 2 is 100. The reads block, so the client
// must have sent its frame first.
Bytes read_frame(tcp::socket& s) {
  std::uint8_t first = 0;
  asio::read(s, asio::buffer(&first, 1));
  const std::size_t header = (first & 3u) + 1;
  std::uint32_t v = first;
  for (std::size_t i = 1; i < header; ++i) {
    std::uint8_t b = 0;
    asio::read(s, asio::buffer(&b, 1));
    v |= std::uint32_t{b} << (8 * i);
  }
  Bytes payload(v >> 2);
  asio::read(s, asio::buffer(payload));
  return payload;
}

// A connected pair on the loopback interface. The io_context is declared first because the other
// members use it, and so it is destroyed last.
struct Fixture {
  asio::io_context io;
  // Port 0 lets the system choose a free port, so tests running at the same time do not collide.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<TransportStream> client;
  tcp::socket server{io};
  Fixture() {
    TransportEnvironment env;
    env.get_socks = [] { return std::optional<config::Socks5Server>(); };
    const std::string target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    // The connection completes in the listen queue of the acceptor before accept() is called, so
    // one thread can play both sides.
    auto s = run(io, connect_tcp(env, target, std::nullopt, 5000));
    if (!s) throw std::runtime_error(s.error().text);
    client.emplace(std::move(*s));
    server = acceptor.accept();
  }
  // The handshake waits on the calling thread, so a test has to write the server's message
  // beforehand. The client gets the public signing key, not the box key, which it must learn from
  // the message.
  Result<bool> handshake(const ServerKeys& k, std::uint64_t timeout_ms = 10000) {
    return run(io, secure_tcp_handshake(*client, base64_encode(k.sign_pk), true, timeout_ms));
  }
};

TEST(KeyExchange, EncryptedFramesBothWaysForVersionsZeroAndOne) {
  // Version 0 leads to one key for both directions, while 7 comes with the top bit and signed
  // parameters and leads to split keys.
  for (std::uint32_t offered : {0u, 7u}) {
    Fixture f;
    ServerKeys k(offered != 0);
    Offer o;
    o.top_bit = offered != 0;
    o.version = offered;
    o.params = offered != 0 ? Offer::Good : Offer::None;
    asio::write(f.server, asio::buffer(framed(offer_bytes(o, k))));
    auto secured = f.handshake(k);
    ASSERT_TRUE(secured) << secured.error().text;
    ASSERT_TRUE(*secured);

    // The reply, read with our reader: field 1 = [client pk, sealed key], field 2 = B.
    const Bytes reply = read_frame(f.server);
    auto parsed = protos::parse_rendezvous_message(reply);
    ASSERT_TRUE(parsed);
    const auto& kx = std::get<protos::KeyExchangeMessage>(parsed->payload);
    ASSERT_EQ(kx.keys.size(), 2u);
    ASSERT_EQ(kx.keys[0].size(), 32u);
    // The sealed key is 32 key bytes and a 16-byte tag.
    ASSERT_EQ(kx.keys[1].size(), 48u);
    // The client answers with the version it will use, not the one offered: 7 is answered with 1,
    // and 0 with 0.
    EXPECT_EQ(kx.version, offered != 0 ? 1u : 0u);
    Bytes sym(32);
    const Bytes nonce(crypto_box_NONCEBYTES, 0);
    // Opening needs the nonce the client sealed with, which is all zero bytes, and the public key
    // it sent in the same reply.
    ASSERT_EQ(crypto_box_open_easy(sym.data(), kx.keys[1].data(), 48, nonce.data(), kx.keys[0].data(),
                                   k.box_sk.data()),
              0);

    std::optional<EncryptionState> server_state;
    if (offered == 0) {
      server_state.emplace(std::span<const std::uint8_t, 32>(sym.data(), 32));
    } else {
      // The transcript takes box_pk as it was sent, with its top bit set, and both versions, 7 and
      // 1. Both sides must feed in identical bytes or their keys will differ.
      KeyExchangeTranscript t{kx.keys[0], k.box_pk, offered, 1};
      auto derived = derive_session_keys(SecretBytes(sym), KeyExchangeRole::Server, t);
      ASSERT_TRUE(derived);
      server_state.emplace(std::move(*derived));
    }
    protos::RendezvousMessage hello;
    hello.payload = protos::NatTestRequest{42, {}};
    ASSERT_TRUE(run(f.io, stream_send(*f.client, hello)));
    // The bytes on the wire are a sealed frame, so the parser can read them only after decryption
    // with the server's state.
    BytesMut sealed(read_frame(f.server));
    ASSERT_TRUE(decrypt_frame(*server_state, sealed));
    EXPECT_EQ(protos::parse_rendezvous_message(sealed.span()), hello);

    const std::string down = "from the server";
    const BytesMut to_client = encrypt_frame(
        *server_state, std::span(reinterpret_cast<const std::uint8_t*>(down.data()), down.size()));
    asio::write(f.server, asio::buffer(framed({to_client.begin(), to_client.end()})));
    // The handshake left its encryption state in the stream, so stream_next returns the text
    // already decrypted.
    auto got = run(f.io, stream_next(*f.client));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*got)->data()), (*got)->size()), down);
  }
}

TEST(KeyExchange, ServerMessageCases) {
  // Missing parameters are an error only when the top bit asks for them: version 5 without the bit
  // is accepted. Parameters that are sent get checked even when the bit is clear, as the row with
  // another key shows.
  const struct {
    const char* name;
    Offer offer;
    const char* error;  // nullptr: secured
  } cases[] = {
      {"legacy v0", {false, 0}, nullptr},
      {"legacy v5 without params", {false, 5}, nullptr},
      {"top bit without params", {true, 0}, "Missing or invalid signed key exchange parameters"},
      {"params for another version",
       {true, 7, Offer::OtherVersion},
       "Key exchange version or public key does not match its signature"},
      {"params for another key",
       {false, 7, Offer::OtherKey},
       "Key exchange version or public key does not match its signature"},
      {"params without label",
       {true, 7, Offer::NoLabel},
       "Missing or invalid signed key exchange parameters"},
      {"params of another signer",
       {true, 7, Offer::OtherSigner},
       "Missing or invalid signed key exchange parameters"},
      {"two entries", {false, 0, Offer::None, true}, "Handshake failed: invalid key exchange message"},
      {"bad signature", {false, 0, Offer::None, false, true}, "Signature mismatch in key exchange"},
      {"31-byte key",
       {false, 0, Offer::None, false, false, true},
       "Wrong their public length in key exchange"},
  };
  for (const auto& c : cases) {
    // Each case needs a new connection, because a handshake consumes a message and may switch the
    // stream to encryption.
    Fixture f;
    ServerKeys k(c.offer.top_bit);
    asio::write(f.server, asio::buffer(framed(offer_bytes(c.offer, k))));
    auto r = f.handshake(k);
    if (c.error == nullptr) {
      ASSERT_TRUE(r && *r) << c.name;
      // The version alone decides this: version 5 gets split keys even without signed parameters.
      EXPECT_EQ(f.client->tcp()->encryption->split_keys, c.offer.version != 0 ? 1 : 0) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
      // A failed handshake must not leave a half-configured stream behind.
      EXPECT_FALSE(f.client->tcp()->encryption) << c.name;
    }
  }
}

TEST(KeyExchange, NotSecuredBadKeyTextAndTimeout) {
  {
    // A first message of another kind is consumed; the stream stays clear.
    Fixture f;
    ServerKeys k(false);
    Bytes other;
    // The two bytes are a small message of their own: field 1 as a varint with the value 3.
    put_bytes(other, 20, {8, 3});
    asio::write(f.server, asio::buffer(framed(other)));
    auto r = f.handshake(k);
    ASSERT_TRUE(r);
    // The result holds a value, and that value is false: going on unencrypted is reported to the
    // caller, not treated as an error.
    EXPECT_FALSE(*r);
    EXPECT_FALSE(f.client->tcp()->encryption);
  }
  {
    // Bad Base64 fails before anything is read: the frame waiting is still there afterwards.
    Fixture f;
    asio::write(f.server, asio::buffer(framed({1, 2, 3})));
    auto r = run(f.io, secure_tcp_handshake(*f.client, "not base64!", false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Handshake failed: invalid public key from rendezvous server");
    auto frame = run(f.io, stream_next(*f.client));
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ((*frame)->size(), 3u);
  }
  {
    Fixture f;
    ServerKeys k(false);
    // The server writes nothing, so only the 50 ms limit can end the wait.
    auto r = f.handshake(k, 50);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "deadline has elapsed");
  }
  {
    // The end of the stream before any message: not secured.
    Fixture f;
    ServerKeys k(false);
    f.server.close();
    auto r = f.handshake(k);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

TEST(KeyExchange, SmallOrderServerKeyCannotBeSealed) {
  const std::array<std::uint8_t, 32> zero{};
  auto r = create_sealed_symmetric_key(zero);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Handshake failed: cannot seal key");
}

TEST(KeyExchange, DirectionKeysMatchAnIndependentDerivation) {
  Bytes sym(32), client(32), server(32);
  // The three inputs use separate byte ranges, 0x00 to 0x1f, 0x20 to 0x3f and 0x40 to 0x5f, so
  // swapped or shifted inputs change the digest.
  for (int i = 0; i < 32; ++i) {
    sym[i] = static_cast<std::uint8_t>(i);
    client[i] = static_cast<std::uint8_t>(0x20 + i);
    server[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  KeyExchangeTranscript t{client, server, 7, 1};
  auto hex = [](const SecretBytes& b) {
    std::string out;
    for (auto c : b.span())
      out += fmt::format("{:02x}", c);
    return out;
  };
  EXPECT_EQ(hex(*derive_direction_key(sym, 1, t)),
            "003578d29df959892e8934edeb56470dfaa772e53806ce0d4c46ce2a5f13c1e8");
  EXPECT_EQ(hex(*derive_direction_key(sym, 2, t)),
            "692a15e70b94236c2829b02163011869f768b978b7bdcb115bf25517beaf390e");
  auto client_state = derive_session_keys(SecretBytes(sym), KeyExchangeRole::Client, t);
  auto server_state = derive_session_keys(SecretBytes(sym), KeyExchangeRole::Server, t);
  ASSERT_TRUE(client_state && server_state);
  // Both roles start from the same shared key and transcript, yet each must end up with the two
  // keys in the opposite order.
  EXPECT_EQ(client_state->send_key, server_state->receive_key);
  EXPECT_EQ(client_state->receive_key, server_state->send_key);
}

TEST(KeyExchange, ServerKeyTextFromOptionOrBuiltIn) {
  // Text from the lookup comes back unchanged, without a check that it is a usable key.
  EXPECT_EQ(rendezvous_server_public_key([](std::string_view) { return std::string("abc"); }), "abc");
  // 44 characters is the padded Base64 length of a 32-byte key.
  EXPECT_EQ(rendezvous_server_public_key([](std::string_view) { return std::string(); }).size(), 44u);
}

}  // namespace
}  // namespace vmk_common
