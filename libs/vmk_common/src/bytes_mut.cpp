#include "vmk_common/bytes_mut.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vmk_common {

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
    : block_(std::move(other.block_)),
      block_size_(std::exchange(other.block_size_, 0)),
      ptr_(std::exchange(other.ptr_, nullptr)),
      len_(std::exchange(other.len_, 0)),
      cap_(std::exchange(other.cap_, 0)) {}

BytesMut& BytesMut::operator=(BytesMut&& other) noexcept {
  if (this != &other) {
    block_ = std::move(other.block_);
    block_size_ = std::exchange(other.block_size_, 0);
    ptr_ = std::exchange(other.ptr_, nullptr);
    len_ = std::exchange(other.len_, 0);
    cap_ = std::exchange(other.cap_, 0);
  }
  return *this;
}

void BytesMut::reallocate(std::size_t capacity) {
  auto block = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
  if (len_ != 0) std::memcpy(block.get(), ptr_, len_);
  block_ = std::move(block);
  block_size_ = capacity;
  ptr_ = block_.get();
  cap_ = capacity;
}

void BytesMut::reserve(std::size_t additional, std::size_t limit) {
  if (cap_ - len_ >= additional) return;
  if (additional > std::numeric_limits<std::size_t>::max() - len_)
    throw std::length_error("BytesMut::reserve");
  const std::size_t needed = len_ + additional;
  if (block_ && block_.use_count() == 1) {
    // No other view exists, so the whole block is ours again.
    std::uint8_t* base = block_.get();
    const std::size_t offset = static_cast<std::size_t>(ptr_ - base);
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
  reallocate(std::max(needed, target));
}

bool BytesMut::try_reserve(std::size_t additional, std::size_t limit) noexcept {
  try {
    reserve(additional, limit);
    return true;
  } catch (const std::exception&) {
    // length_error on overflow, bad_alloc when memory runs out; reallocate() changes nothing until
    // its block exists.
    return false;
  }
}

void BytesMut::extend(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (cap_ - len_ < bytes.size()) {
    // `bytes` may lie in the block that growing lets go of; hold it until they are copied.
    const auto keep = block_;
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
