#include "vmk_common/wire/bytes_codec.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hex.hpp"

namespace vmk_common {
namespace {

using test::from_hex;
using test::to_hex;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

std::vector<std::uint8_t> bytes_of(const BytesMut& b) {
  return {b.begin(), b.end()};
}

// Decodes every complete frame currently in `rx`.
std::vector<std::vector<std::uint8_t>> drain(BytesCodec& codec, BytesMut& rx) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (;;) {
    auto r = bytes_codec_decode(codec, rx);
    EXPECT_TRUE(r.has_value()) << r.error().text;
    if (!r || !*r) return frames;
    frames.push_back(bytes_of(**r));
  }
}

TEST(BytesCodec, HeaderBoundariesAndRoundTrip) {
  struct Case {
    std::size_t n;
    const char* header;
  } cases[] = {
      {0, "00"},
      {1, "04"},
      {63, "fc"},
      {64, "0101"},
      {300, "b104"},
      {16'383, "fdff"},
      {16'384, "020001"},
      {4'194'303, "feffff"},
      {4'194'304, "03000001"},
      {kMaxFramePayload, "ffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const auto header = frame_header(c.n);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(to_hex(header->span()), c.header);
    if (c.n > 4'194'304) continue;  // the 1 GiB frame is checked below without building it

    const auto payload = pattern(c.n);
    BytesCodec codec;
    BytesMut wire;
    ASSERT_TRUE(bytes_codec_encode(codec, payload, wire).has_value());
    const auto expected_header = from_hex(c.header);
    ASSERT_EQ(wire.size(), expected_header.size() + c.n);
    EXPECT_TRUE(std::equal(expected_header.begin(), expected_header.end(), wire.begin()));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), wire.begin() + expected_header.size()));

    auto frame = bytes_codec_decode(codec, wire);
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(frame->has_value());
    EXPECT_EQ(bytes_of(**frame), payload);
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(codec.decode_state, DecodeState(AwaitingHeader{}));
  }
  EXPECT_FALSE(frame_header(kMaxFramePayload + 1).has_value());
}

TEST(BytesCodec, LargestHeaderReservesAtMost256KiB) {
  BytesCodec codec;
  BytesMut rx(from_hex("ffffffff 0102"));
  auto r = bytes_codec_decode(codec, rx);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(codec.decode_state, DecodeState(AwaitingPayload{kMaxFramePayload}));
  EXPECT_EQ(bytes_of(rx), from_hex("0102"));  // header consumed, payload kept
  EXPECT_GE(rx.capacity() - rx.size(), kFrameReserveLimit);
  EXPECT_LE(rx.capacity(), rx.size() + kFrameReserveLimit);

  // A small frame only reserves what it still misses.
  BytesCodec small;
  BytesMut rx2(from_hex("b104 0102 03"));  // 300 bytes announced, 3 present
  ASSERT_TRUE(bytes_codec_decode(small, rx2).has_value());
  EXPECT_GE(rx2.capacity(), 300u);
  EXPECT_LE(rx2.capacity(), 300u + 64u);
}

TEST(BytesCodec, PayloadOf2Pow30FailsWithOverflowAndAppendsNothing) {
  // Address space only: the pages are never touched unless the encoder wrongly reads them.
  const std::size_t size = std::size_t{1} << 30;
  void* mem = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  const std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(mem), size);

  BytesCodec codec;
  BytesMut dst(from_hex("abcd"));
  const std::size_t capacity = dst.capacity();
  auto r = bytes_codec_encode(codec, payload, dst);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error(ErrorKind::InvalidInput, "Overflow"));
  EXPECT_EQ(bytes_of(dst), from_hex("abcd"));
  EXPECT_EQ(dst.capacity(), capacity);
  munmap(mem, size);
}

TEST(BytesCodec, FramesFedByteByByte) {
  const std::vector<std::size_t> sizes = {0, 5, 63, 64, 20'000, 1};
  BytesCodec codec;
  BytesMut wire;
  for (std::size_t n : sizes)
    ASSERT_TRUE(bytes_codec_encode(codec, pattern(n), wire).has_value());

  BytesCodec decoder;
  BytesMut rx;
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint8_t byte : wire) {
    rx.extend(std::span(&byte, 1));
    for (auto& f : drain(decoder, rx))
      frames.push_back(std::move(f));
  }
  ASSERT_EQ(frames.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(frames[i], pattern(sizes[i])) << i;
  EXPECT_TRUE(rx.empty());
}

TEST(BytesCodec, PartialHeaderAndPartialPayload) {
  BytesCodec codec;
  // First byte of a 4-byte header: nothing is consumed.
  BytesMut rx(from_hex("03"));
  auto r = bytes_codec_decode(codec, rx);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(bytes_of(rx), from_hex("03"));
  EXPECT_EQ(codec.decode_state, DecodeState(AwaitingHeader{}));

  // A 2-byte header (length 64) and 10 payload bytes: the header is consumed once.
  const auto payload = pattern(64);
  BytesMut rx2(from_hex("0101"));
  rx2.extend(std::span(payload).first(10));
  r = bytes_codec_decode(codec, rx2);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(codec.decode_state, DecodeState(AwaitingPayload{64}));
  EXPECT_EQ(rx2.size(), 10u);
  // Bytes that look like a header are not read as one while the payload is awaited.
  r = bytes_codec_decode(codec, rx2);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  rx2.extend(std::span(payload).subspan(10));
  r = bytes_codec_decode(codec, rx2);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(bytes_of(**r), payload);
  EXPECT_EQ(codec.decode_state, DecodeState(AwaitingHeader{}));
}

TEST(BytesCodec, TwoFramesInOneBufferWithoutCopying) {
  BytesCodec codec;
  BytesMut rx(from_hex("0c 616263 08 7879 04"));
  const std::uint8_t* start = rx.data();
  auto first = bytes_codec_decode(codec, rx);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(bytes_of(**first), from_hex("616263"));
  EXPECT_EQ((*first)->data(), start + 1);  // split off the receive buffer, not copied
  auto second = bytes_codec_decode(codec, rx);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(bytes_of(**second), from_hex("7879"));
  EXPECT_EQ((*second)->data(), start + 5);
  auto third = bytes_codec_decode(codec, rx);
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(third->has_value());  // "04" announces one byte that has not arrived
  EXPECT_EQ(codec.decode_state, DecodeState(AwaitingPayload{1}));
}

TEST(BytesCodec, TooBigPacketRepeatsAndKeepsTheHeader) {
  BytesCodec codec;
  codec.max_frame_length = 10;
  BytesMut rx(from_hex("28 00010203040506070809"));  // exactly 10: accepted
  auto ok = bytes_codec_decode(codec, rx);
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_EQ((*ok)->size(), 10u);

  rx.extend(from_hex("2c 0001020304050607080900"));  // 11 bytes
  const auto before = bytes_of(rx);
  for (int i = 0; i < 3; ++i) {
    auto r = bytes_codec_decode(codec, rx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error(ErrorKind::InvalidData, "Too big packet"));
    EXPECT_EQ(bytes_of(rx), before);
    EXPECT_EQ(codec.decode_state, DecodeState(AwaitingHeader{}));
  }
}

TEST(BytesCodec, RawMode) {
  BytesCodec codec;
  codec.raw = true;
  BytesMut rx;
  auto r = bytes_codec_decode(codec, rx);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());

  rx.extend(pattern(10));
  r = bytes_codec_decode(codec, rx);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(bytes_of(**r), pattern(10));
  EXPECT_TRUE(rx.empty());

  BytesMut tx(from_hex("ff"));
  ASSERT_TRUE(bytes_codec_encode(codec, pattern(100), tx).has_value());
  ASSERT_EQ(tx.size(), 101u);
  EXPECT_TRUE(std::equal(tx.begin() + 1, tx.end(), pattern(100).begin()));
}

TEST(BytesMut, SplitViewsStayValidAndIndependent) {
  BytesMut rx(from_hex("0102030405"));
  BytesMut front = rx.split_to(2);
  front.data()[0] = 0xaa;  // a view owns its bytes: writing one never shows in the other
  EXPECT_EQ(bytes_of(rx), from_hex("030405"));
  // Growing while the front view is alive moves the rest to a new block and leaves the view intact.
  rx.reserve(1000);
  rx.extend(pattern(1000));
  EXPECT_EQ(bytes_of(front), from_hex("aa02"));
  EXPECT_EQ(rx.size(), 1003u);
  EXPECT_EQ(rx[0], 0x03);
  // Once alone in its block, a buffer reuses the room in front of it.
  BytesMut solo = BytesMut::with_capacity(100);
  solo.extend(pattern(100));
  solo.advance(90);
  const std::uint8_t* block_start = solo.data() - 90;
  solo.reserve(80);
  EXPECT_EQ(solo.data(), block_start);
  const auto all = pattern(100);
  EXPECT_EQ(bytes_of(solo), std::vector<std::uint8_t>(all.begin() + 90, all.end()));
  // Reading into spare room.
  auto spare = solo.spare_capacity();
  ASSERT_GE(spare.size(), 2u);
  spare[0] = 7;
  spare[1] = 8;
  solo.commit(2);
  EXPECT_EQ(solo.size(), 12u);
  EXPECT_EQ(solo[11], 8);
}

TEST(BytesMut, FillingPieceByPieceMovesTheBytesLogarithmicallyOften) {
  // 8 MiB read 8 KiB at a time, as a receive loop fills its buffer.
  BytesMut buf;
  std::size_t moves = 0;
  const std::uint8_t* at = nullptr;
  for (int i = 0; i < 1024; ++i) {
    buf.reserve(8192);
    if (buf.data() != at) ++moves;
    at = buf.data();
    std::fill_n(buf.spare_capacity().data(), 8192, static_cast<std::uint8_t>(i));
    buf.commit(8192);
  }
  EXPECT_LE(moves, 16u);
  EXPECT_EQ(buf[8192 * 1023], 0xff);

  // Room that cannot exist is refused without an exception, and nothing changes.
  EXPECT_THROW(buf.reserve(std::numeric_limits<std::size_t>::max()), std::length_error);
  EXPECT_FALSE(buf.try_reserve(std::numeric_limits<std::size_t>::max()));
  EXPECT_EQ(buf.data(), at);
  EXPECT_EQ(buf.size(), std::size_t{8} << 20);
  EXPECT_TRUE(buf.try_reserve(16));
}

TEST(BytesMut, ABufferSharingItsBlockGrowsIntoAFreshOne) {
  // Growing must never move or free a block another view still reads: the buffer leaves its block,
  // whichever way the view came about.
  enum class View { Front, All, OwnBytes };
  for (const View kind : {View::Front, View::All, View::OwnBytes}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const auto bytes = pattern(64 * 1024);
    BytesMut rx(bytes);
    if (kind == View::All) rx.reserve(1);  // spare room, so that split() leaves some behind
    BytesMut view;
    std::span<const std::uint8_t> own;
    if (kind == View::Front) view = rx.split_to(1024);
    if (kind == View::All) view = rx.split();
    if (kind == View::OwnBytes) own = rx.span().first(4096);
    const std::uint8_t* view_at = view.data();
    const std::uint8_t* rx_at = rx.data();
    const std::size_t kept = rx.size();
    if (kind == View::OwnBytes) {
      rx.extend(own);
    } else {
      rx.reserve(8 << 20);
    }
    EXPECT_NE(rx.data(), rx_at);
    std::fill_n(rx.spare_capacity().data(), rx.spare_capacity().size(), std::uint8_t{0xee});
    ASSERT_EQ(view.data(), view_at);
    EXPECT_TRUE(std::equal(view.begin(), view.end(), bytes.begin()));
    EXPECT_TRUE(std::equal(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(kept),
                           bytes.end() - static_cast<std::ptrdiff_t>(kept)));
    if (kind == View::OwnBytes) {
      ASSERT_EQ(rx.size(), bytes.size() + 4096);
      EXPECT_TRUE(std::equal(rx.end() - 4096, rx.end(), bytes.begin()));
    }
    // Alone in its block once the buffer has left it, the view grows it and keeps its bytes.
    view.reserve(4 << 20);
    EXPECT_TRUE(std::equal(view.begin(), view.end(), bytes.begin()));
  }
}

TEST(BytesMut, GrowingAloneKeepsTheBytesAndTheLimit) {
  struct Case {
    std::size_t filled;
    std::size_t dropped;  // bytes advanced over before growing: room in front of the bytes
    std::size_t additional;
    std::size_t limit;
    std::size_t capacity;  // expected, 0 for at least filled - dropped + additional
  };
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const Case cases[] = {
      {100, 0, 10'000, kNone, 0},
      {3 << 20, 0, 8 << 20, kNone, 0},                // a block large enough to be mapped on its own
      {1 << 20, 4, 4 << 20, kNone, 0},                // past a frame header: the few bytes in front stay
      {1000, 4, 10, 1500, 1500},                      // the limit holds with room in front
      {1000, 900, 5000, kNone, 0},                    // more room in front than bytes: a fresh block
      {(1 << 20) + 8, 8, 1 << 20, 3 << 20, 3 << 20},  // a frame's last growth goes to its size at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.filled << " " << c.dropped << " " << c.additional);
    const auto bytes = pattern(c.filled);
    BytesMut buf(bytes);
    buf.advance(c.dropped);
    const std::size_t size = buf.size();
    buf.reserve(c.additional, c.limit);
    ASSERT_EQ(buf.size(), size);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.dropped)));
    if (c.capacity != 0) {
      EXPECT_EQ(buf.capacity(), c.capacity);
    } else {
      EXPECT_GE(buf.capacity(), size + c.additional);
    }
    // All of the room is the buffer's to write.
    const auto spare = buf.spare_capacity();
    std::fill(spare.begin(), spare.end(), std::uint8_t{0x5a});
    buf.commit(spare.size());
    EXPECT_EQ(buf[buf.size() - 1], 0x5a);
    EXPECT_EQ(buf[size - 1], bytes.back());
    // Room it has is used without growing again.
    const std::uint8_t* at = buf.data();
    buf.truncate(size);
    buf.reserve(buf.capacity() - buf.size());
    EXPECT_EQ(buf.data(), at);
  }
}

TEST(BytesMut, RoomThatCannotBeHadLeavesTheBufferAsItWas) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer stops the process on an allocation this large instead of failing it";
#else
  // Alone in its block (grown in place) and sharing it (a fresh block), with room in front.
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    const auto bytes = pattern(4096);
    BytesMut buf(bytes);
    BytesMut front = buf.split_to(16);
    if (!shared) front = BytesMut();
    const std::uint8_t* at = buf.data();
    const std::size_t capacity = buf.capacity();
    EXPECT_FALSE(buf.try_reserve(std::size_t{1} << 62));
    EXPECT_THROW(buf.reserve(std::size_t{1} << 62), std::bad_alloc);
    // So large that the block's own bookkeeping would overflow.
    EXPECT_FALSE(buf.try_reserve(std::numeric_limits<std::size_t>::max() - buf.size()));
    EXPECT_EQ(buf.data(), at);
    EXPECT_EQ(buf.capacity(), capacity);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes.begin() + 16));
    if (shared) {
      EXPECT_TRUE(std::equal(front.begin(), front.end(), bytes.begin()));
    }
    if (!shared) {
      // Still the owner of its block: the room in front of its last byte is its own to reuse.
      buf.advance(buf.size() - 1);
      buf.reserve(100);
      EXPECT_EQ(buf.data(), at - 16);
    }
    EXPECT_TRUE(buf.try_reserve(1 << 20));
    EXPECT_EQ(buf[buf.size() - 1], bytes.back());
  }
#endif
}

TEST(BytesMut, ViewsLetGoOfOnOtherThreadsAtOnce) {
  // Frames cut from a receive buffer are dropped on workers, several at a time; the count of a
  // block's views must hold up to that: a lost update leaves the block shared for ever (or frees it
  // under a view).
  constexpr std::size_t kViews = 1 << 16;
  constexpr int kThreads = 4;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    BytesMut rx = BytesMut::with_capacity(kViews + 1);
    const std::uint8_t* start = rx.data();
    std::fill_n(rx.spare_capacity().data(), kViews + 1, std::uint8_t{7});
    rx.commit(kViews + 1);
    std::vector<std::vector<BytesMut>> views(kThreads);
    for (std::size_t i = 0; i < kViews; ++i)
      views[i % kThreads].push_back(rx.split_to(1));
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (auto& mine : views) {
      threads.emplace_back([&waiting, &mine] {
        waiting.fetch_sub(1);
        while (waiting.load() != 0) {
        }
        mine.clear();
      });
    }
    for (auto& t : threads)
      t.join();
    // Alone in the block again, the buffer reuses the room in front of its byte.
    rx.reserve(100);
    EXPECT_EQ(rx.data(), start);
    EXPECT_EQ(rx[0], 7);
  }
}

}  // namespace
}  // namespace vmk_common
