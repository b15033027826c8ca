#include "vmk_common/wire/bytes_mut.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace vmk_common {

// Buffers sharing a block may live on different threads (a frame is decoded on a worker while its
// receive buffer goes on reading), so the count is changed atomically.
struct BytesMut::Block {
  std::size_t refs;
};

namespace {

// The bytes follow the count, aligned as malloc aligns.
constexpr std::size_t kHeader = (sizeof(std::size_t) + alignof(std::max_align_t) - 1) /
                                alignof(std::max_align_t) * alignof(std::max_align_t);
constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

std::uint8_t* bytes_of(void* block) noexcept {
  return static_cast<std::uint8_t*>(block) + kHeader;
}

}  // namespace

BytesMut::BytesMut(std::span<const std::uint8_t> bytes) {
  extend(bytes);
}

BytesMut::BytesMut(std::string_view bytes) {
  extend(bytes);
}

BytesMut BytesMut::with_capacity(std::size_t capacity) {
  BytesMut b;
  b.reserve(capacity);
  return b;
}

BytesMut::BytesMut(BytesMut&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)),
      block_size_(std::exchange(other.block_size_, 0)),
      ptr_(std::exchange(other.ptr_, nullptr)),
      len_(std::exchange(other.len_, 0)),
      cap_(std::exchange(other.cap_, 0)) {}

BytesMut& BytesMut::operator=(BytesMut&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
    block_size_ = std::exchange(other.block_size_, 0);
    ptr_ = std::exchange(other.ptr_, nullptr);
    len_ = std::exchange(other.len_, 0);
    cap_ = std::exchange(other.cap_, 0);
  }
  return *this;
}

BytesMut::~BytesMut() {
  release();
}

void BytesMut::release() noexcept {
  if (!block_) return;
  // acq_rel: whatever the other views wrote is done before the last one frees the block.
  if (std::atomic_ref(block_->refs).fetch_sub(1, std::memory_order_acq_rel) == 1) std::free(block_);
  block_ = nullptr;
}

bool BytesMut::sole_owner() const noexcept {
  // acquire: views let go of on other threads are done with their bytes before this one reuses them.
  return block_ && std::atomic_ref(block_->refs).load(std::memory_order_acquire) == 1;
}

void BytesMut::reallocate(std::size_t capacity) {
  if (capacity > kMaxSize - kHeader) throw std::length_error("BytesMut::reserve");
  void* mem = std::malloc(kHeader + capacity);
  if (!mem) throw std::bad_alloc();
  Block* block = ::new (mem) Block{1};
  std::uint8_t* bytes = bytes_of(block);
  if (len_ != 0) std::memcpy(bytes, ptr_, len_);
  release();
  block_ = block;
  block_size_ = capacity;
  ptr_ = bytes;
  cap_ = capacity;
}

void BytesMut::grow_in_place(std::size_t capacity) {
  // Only for a block no other view shares: realloc() may move it.
  const std::size_t offset = static_cast<std::size_t>(ptr_ - bytes_of(block_));
  if (capacity > kMaxSize - kHeader - offset) throw std::length_error("BytesMut::reserve");
  // A failed realloc() leaves the block as it was.
  void* mem = std::realloc(block_, kHeader + offset + capacity);
  if (!mem) throw std::bad_alloc();
  block_ = static_cast<Block*>(mem);
  block_size_ = offset + capacity;
  ptr_ = bytes_of(mem) + offset;
  cap_ = capacity;
}

void BytesMut::reserve(std::size_t additional, std::size_t limit) {
  if (cap_ - len_ >= additional) return;
  if (additional > std::numeric_limits<std::size_t>::max() - len_)
    throw std::length_error("BytesMut::reserve");
  const std::size_t needed = len_ + additional;
  const bool alone = sole_owner();
  std::size_t offset = 0;
  if (alone) {
    // No other view exists, so the whole block is ours again.
    std::uint8_t* base = bytes_of(block_);
    offset = static_cast<std::size_t>(ptr_ - base);
    if (block_size_ - offset >= needed) {
      cap_ = block_size_ - offset;
      return;
    }
    // Sliding the bytes to the front is cheaper than a new block when they are few.
    if (block_size_ >= needed && offset >= len_) {
      std::memmove(base, ptr_, len_);
      ptr_ = base;
      cap_ = block_size_;
      return;
    }
  }
  // Geometric growth: a buffer filled a piece at a time is copied O(1) times per byte, not once per piece.
  const std::size_t doubled = len_ > std::numeric_limits<std::size_t>::max() / 2 ? needed : 2 * len_;
  // Near the limit, one block of the final size: the last doubling would copy half of it again.
  const bool bounded = limit != std::numeric_limits<std::size_t>::max();
  const std::size_t target = bounded && doubled >= limit / 2 ? limit : std::min(doubled, limit);
  const std::size_t capacity = std::max(needed, target);
  // Alone in the block, the bytes stay where they are and the block grows around them: for a block
  // the allocator maps on its own that moves pages, not bytes. But when the unused front is larger
  // than the bytes, copying them to a fresh block costs less than keeping it; and with no bytes
  // there is nothing to keep.
  if (alone && len_ != 0 && offset <= len_) {
    grow_in_place(capacity);
  } else {
    reallocate(capacity);
  }
}

bool BytesMut::try_reserve(std::size_t additional, std::size_t limit) noexcept {
  try {
    reserve(additional, limit);
    return true;
  } catch (const std::exception&) {
    // length_error on overflow, bad_alloc when memory runs out; reallocate() and grow_in_place()
    // change nothing until the new room exists.
    return false;
  }
}

void BytesMut::extend(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (cap_ - len_ < bytes.size()) {
    // `bytes` may lie in this block, which growing may free or move: while a view of it is held it is
    // neither, and the bytes are copied from where they are.
    BytesMut keep;
    const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
    const auto start = reinterpret_cast<std::uintptr_t>(block_ ? bytes_of(block_) : nullptr);
    if (block_ && at >= start && at - start < block_size_) {
      std::atomic_ref(block_->refs).fetch_add(1, std::memory_order_relaxed);
      keep.block_ = block_;
    }
    reserve(std::max(bytes.size(), std::max(len_, std::size_t{64})));
    std::memcpy(ptr_ + len_, bytes.data(), bytes.size());
  } else {
    std::memmove(ptr_ + len_, bytes.data(), bytes.size());
  }
  len_ += bytes.size();
}

void BytesMut::extend(std::string_view bytes) {
  extend(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void BytesMut::commit(std::size_t n) noexcept {
  assert(n <= cap_ - len_);
  len_ += n;
}

BytesMut BytesMut::split_to(std::size_t n) {
  assert(n <= len_);
  BytesMut front;
  if (n == 0) return front;
  std::atomic_ref(block_->refs).fetch_add(1, std::memory_order_relaxed);
  front.block_ = block_;
  front.block_size_ = block_size_;
  front.ptr_ = ptr_;
  front.len_ = n;
  front.cap_ = n;
  ptr_ += n;
  len_ -= n;
  cap_ -= n;
  return front;
}

BytesMut BytesMut::split() {
  return split_to(len_);
}

void BytesMut::advance(std::size_t n) noexcept {
  assert(n <= len_);
  ptr_ += n;
  len_ -= n;
  cap_ -= n;
}

void BytesMut::truncate(std::size_t n) noexcept {
  if (n < len_) len_ = n;
}

}  // namespace vmk_common
