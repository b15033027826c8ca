// A process-wide record behind a read/write lock, built by its initialiser on first access; concurrent
// first users wait for the initialiser. Every write access advances the record's generation, so a value
// derived from the record can be kept for as long as the generation stays the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vmk_common::config {

template <class T>
class LazyRecord {
 public:
  explicit LazyRecord(std::function<T()> init) : init_(std::move(init)) {}

  // Runs `f(const T&)` under the read lock.
  template <class F>
  decltype(auto) read(F&& f) {
    ensure_initialised();
    std::shared_lock lock(lock_);
    return std::forward<F>(f)(std::as_const(record_));
  }
  // Runs `f(const T&, generation)` under the read lock.
  template <class F>
  decltype(auto) read_with_generation(F&& f) {
    ensure_initialised();
    std::shared_lock lock(lock_);
    return std::forward<F>(f)(std::as_const(record_), generation_.load(std::memory_order_relaxed));
  }
  // Runs `f(T&)` under the write lock; `f` stores the record when it changed it.
  template <class F>
  decltype(auto) write(F&& f) {
    ensure_initialised();
    std::unique_lock lock(lock_);
    // Counted before `f` runs, so a write that throws half-way still invalidates what was derived.
    generation_.fetch_add(1, std::memory_order_release);
    return std::forward<F>(f)(record_);
  }
  // Changes with every write access (not only with every change).
  std::uint64_t generation() {
    ensure_initialised();
    return generation_.load(std::memory_order_acquire);
  }

 private:
  void ensure_initialised() {
    std::call_once(once_, [this] {
      T record = init_();
      std::unique_lock lock(lock_);
      record_ = std::move(record);
    });
  }

  std::function<T()> init_;
  std::once_flag once_;
  std::shared_mutex lock_;
  T record_{};
  std::atomic<std::uint64_t> generation_{0};
};

// The access a record's owner gives to its callers, written once for every record kept in a
// LazyRecord: reads and writes under the record's lock and its generation.
template <class T>
class RecordAccess {
 public:
  // Runs `f(const T&)` under the read lock.
  template <class F>
  decltype(auto) read(F&& f) {
    return record_.read(std::forward<F>(f));
  }
  // Runs `f(T&)` under the write lock; `f` stores the record when it changed something.
  template <class F>
  decltype(auto) write(F&& f) {
    return record_.write(std::forward<F>(f));
  }
  // Advances with every write access to the record.
  std::uint64_t generation() { return record_.generation(); }

 protected:
  explicit RecordAccess(std::function<T()> init) : record_(std::move(init)) {}
  ~RecordAccess() = default;
  RecordAccess(const RecordAccess&) = delete;
  RecordAccess& operator=(const RecordAccess&) = delete;

  // A copy of the record and the generation it belongs to.
  std::pair<T, std::uint64_t> copy_with_generation() {
    return record_.read_with_generation([](const T& record, std::uint64_t g) {
      return std::pair{record, g};
    });
  }

 private:
  LazyRecord<T> record_;
};

}  // namespace vmk_common::config
