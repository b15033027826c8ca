/*
 * Maps errno values to the program's own error kinds, and kinds to their names. An Error made from
 * errno carries both the kind, for code to branch on, and a text with the system's message, which
 * keeps the detail when several codes share one kind.
 */
#include "vmk_common/error.hpp"

#include <cerrno>
#include <cstring>

namespace vmk_common {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::PermissionDenied:
      return "PermissionDenied";
    case ErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case ErrorKind::ConnectionReset:
      return "ConnectionReset";
    case ErrorKind::ConnectionAborted:
      return "ConnectionAborted";
    case ErrorKind::NotConnected:
      return "NotConnected";
    case ErrorKind::AddrInUse:
      return "AddrInUse";
    case ErrorKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case ErrorKind::BrokenPipe:
      return "BrokenPipe";
    case ErrorKind::AlreadyExists:
      return "AlreadyExists";
    case ErrorKind::WouldBlock:
      return "WouldBlock";
    case ErrorKind::InvalidInput:
      return "InvalidInput";
    case ErrorKind::InvalidData:
      return "InvalidData";
    case ErrorKind::TimedOut:
      return "TimedOut";
    case ErrorKind::WriteZero:
      return "WriteZero";
    case ErrorKind::Interrupted:
      return "Interrupted";
    case ErrorKind::Unsupported:
      return "Unsupported";
    case ErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case ErrorKind::OutOfMemory:
      return "OutOfMemory";
    case ErrorKind::Other:
      return "Other";
  }
  // Reached only when kind holds a value outside the enumerators. With no default label above,
  // compilers can warn about an enumerator that has no case.
  return "Other";
}

// InvalidData, WriteZero and UnexpectedEof have no errno here, so they must be set by code that
// builds an Error itself.
ErrorKind error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EPERM:
    case EACCES:
      return ErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return ErrorKind::ConnectionRefused;
    case ECONNRESET:
      return ErrorKind::ConnectionReset;
    case ECONNABORTED:
      return ErrorKind::ConnectionAborted;
    case ENOTCONN:
      return ErrorKind::NotConnected;
    case EADDRINUSE:
      return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return ErrorKind::AddrNotAvailable;
    case EPIPE:
      return ErrorKind::BrokenPipe;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    // EWOULDBLOCK has the same value on Linux, where a case of its own would be a duplicate label
    // and fail to compile.
    case EAGAIN:
      return ErrorKind::WouldBlock;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case EINTR:
      return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return ErrorKind::Unsupported;
    case ENOMEM:
      return ErrorKind::OutOfMemory;
    default:
      return ErrorKind::Other;
  }
}

Error Error::from_errno(int err, std::string_view context) {
  std::string text;
  // With the context "open" and ENOENT the text reads "open: No such file or directory" on Linux;
  // with no context the separator is left out too.
  if (!context.empty()) {
    text.append(context);
    text.append(": ");
  }
  text.append(std::strerror(err));
  return Error{error_kind_from_errno(err), std::move(text)};
}

Error Error::last_os_error(std::string_view context) {
  // Call this straight after the failing call, since other library calls may change errno, even
  // those that build the context.
  return from_errno(errno, context);
}

}  // namespace vmk_common
