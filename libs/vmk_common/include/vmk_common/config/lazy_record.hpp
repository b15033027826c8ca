// A process-wide record behind a read/write lock, built by its initialiser on first access; concurrent
// first users wait for the initialiser.
#pragma once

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
  // Runs `f(T&)` under the write lock; `f` stores the record when it changed it.
  template <class F>
  decltype(auto) write(F&& f) {
    ensure_initialised();
    std::unique_lock lock(lock_);
    return std::forward<F>(f)(record_);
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
};

}  // namespace vmk_common::config
