// A growable, owned byte buffer whose front can be split off without copying.
//
// Several BytesMut may view disjoint parts of one reference-counted block: split_to() hands the front
// bytes to a new buffer that shares the block, so a decoder can cut frames out of its receive buffer
// without copying payloads. A buffer that needs more room than its part of the block gets a fresh
// block while it shares the block, so the views already handed out stay valid; alone in its block, it
// grows the block in place with realloc(), which for a block the allocator maps on its own moves pages
// instead of copying bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vmk_common {

class BytesMut {
 public:
  BytesMut() noexcept = default;
  // Copies the bytes.
  explicit BytesMut(std::span<const std::uint8_t> bytes);
  explicit BytesMut(std::string_view bytes);
  static BytesMut with_capacity(std::size_t capacity);

  BytesMut(BytesMut&& other) noexcept;
  BytesMut& operator=(BytesMut&& other) noexcept;
  BytesMut(const BytesMut&) = delete;
  BytesMut& operator=(const BytesMut&) = delete;
  ~BytesMut();

  std::uint8_t* data() noexcept { return ptr_; }
  const std::uint8_t* data() const noexcept { return ptr_; }
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  // Bytes this buffer can hold without growing.
  std::size_t capacity() const noexcept { return cap_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return ptr_[i]; }
  std::uint8_t* begin() noexcept { return ptr_; }
  std::uint8_t* end() noexcept { return ptr_ + len_; }
  const std::uint8_t* begin() const noexcept { return ptr_; }
  const std::uint8_t* end() const noexcept { return ptr_ + len_; }
  std::span<std::uint8_t> span() noexcept { return {ptr_, len_}; }
  std::span<const std::uint8_t> span() const noexcept { return {ptr_, len_}; }

  // Makes room for at least `additional` more bytes. A new block is at least twice the bytes it
  // keeps, so filling a buffer by repeated reserves copies each byte a bounded number of times;
  // but it is no larger than `limit` bytes when that holds the bytes asked for, and once it would
  // reach half of `limit` it is `limit` at once: for a buffer that knows how much it will hold. Throws
  // std::length_error or std::bad_alloc when the room cannot be had.
  void reserve(std::size_t additional, std::size_t limit = static_cast<std::size_t>(-1));
  // reserve() that reports failure instead of throwing; the buffer is unchanged then.
  [[nodiscard]] bool try_reserve(std::size_t additional,
                                 std::size_t limit = static_cast<std::size_t>(-1)) noexcept;
  // Appends, growing geometrically.
  void extend(std::span<const std::uint8_t> bytes);
  void extend(std::string_view bytes);

  // The uninitialised room after the bytes; fill a prefix of it, then commit() that many bytes.
  std::span<std::uint8_t> spare_capacity() noexcept { return {ptr_ + len_, cap_ - len_}; }
  void commit(std::size_t n) noexcept;

  // Removes and returns the first n bytes (n <= size()); the rest stays here.
  BytesMut split_to(std::size_t n);
  // Removes and returns every byte; the spare room stays here.
  BytesMut split();
  // Drops the first n bytes (n <= size()).
  void advance(std::size_t n) noexcept;
  // Keeps the first n bytes.
  void truncate(std::size_t n) noexcept;
  void clear() noexcept { len_ = 0; }

 private:
  // A malloc'ed count of the buffers viewing the block, followed by its bytes.
  struct Block;

  void release() noexcept;
  bool sole_owner() const noexcept;
  void reallocate(std::size_t capacity);
  void grow_in_place(std::size_t capacity);

  Block* block_ = nullptr;
  std::size_t block_size_ = 0;
  std::uint8_t* ptr_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace vmk_common
