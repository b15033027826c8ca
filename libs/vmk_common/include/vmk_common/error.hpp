// Errors are values: every fallible operation returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vmk_common {

// I/O-style error kinds; the kind tells callers what happened, the text is what gets shown.
enum class ErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

std::string_view error_kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;

  Error() = default;
  Error(ErrorKind k, std::string t) : kind(k), text(std::move(t)) {}

  const std::string& message() const { return text; }
  bool operator==(const Error&) const = default;

  // Kind from an errno value; text is strerror's, prefixed by `context` and ": " when given.
  static Error from_errno(int err, std::string_view context = {});
  // The same, from the current errno.
  static Error last_os_error(std::string_view context = {});
};

ErrorKind error_kind_from_errno(int err);

// Must be used: a dropped result is a dropped error. Where ignoring one is deliberate, cast it to void
// and say why. Every error family has its error type `E` (proxy errors, decode errors, HTTP errors).
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  Expected() = default;
  Expected(const Base& other) : Base(other) {}
  Expected(Base&& other) : Base(std::move(other)) {}
  // Without it, comparing two of them picks the value comparison of std::expected, which cannot compile.
  friend bool operator==(const Expected& a, const Expected& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

// The family of I/O-style errors, which most operations return.
template <class T = void>
class [[nodiscard]] Result : public Expected<T, Error> {
 public:
  using Expected<T, Error>::Expected;
};

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error{kind, std::move(text)});
}

}  // namespace vmk_common
