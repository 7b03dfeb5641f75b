/*
 * Builds, extends and renders error values. An error stores its messages innermost first, so
 * adding context appends at the end and rendering walks backwards. The I/O kind and errno value
 * sit beside the messages and are set only when the error is created; adding context leaves them
 * alone, so they still describe the root cause beneath the outer messages.
 */
#include "errors/error.h"

#include <cerrno>
#include <cstring>

namespace errors {

std::string_view describe(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "entity not found";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::ConnectionRefused: return "connection refused";
    case IoKind::ConnectionReset: return "connection reset";
    case IoKind::ConnectionAborted: return "connection aborted";
    case IoKind::NotConnected: return "not connected";
    case IoKind::AddrInUse: return "address in use";
    case IoKind::AddrNotAvailable: return "address not available";
    case IoKind::BrokenPipe: return "broken pipe";
    case IoKind::AlreadyExists: return "entity already exists";
    case IoKind::WouldBlock: return "operation would block";
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::TimedOut: return "timed out";
    case IoKind::WriteZero: return "write zero";
    case IoKind::Interrupted: return "operation interrupted";
    case IoKind::Unsupported: return "unsupported";
    case IoKind::UnexpectedEof: return "unexpected end of file";
    case IoKind::OutOfMemory: return "out of memory";
    case IoKind::Other: return "other error";
  }
  // Reached only by a value outside the named kinds, such as a cast integer; without it the
  // function would end without returning a string.
  return "other error";
}

IoKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    // On Linux EWOULDBLOCK is the same number, so this label covers it and a second one would not
    // compile.
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    default: return IoKind::Other;
  }
}

Error::Error(std::string message) { messages_.push_back(std::move(message)); }

Error Error::from_errno(int code) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be into buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  Error e(fmt::format("{} (os error {})", text, code));
  e.io_kind_ = kind_of_errno(code);
  e.os_code_ = code;
  return e;
}

Error Error::io(IoKind kind, std::string message) {
  Error e(std::move(message));
  e.io_kind_ = kind;
  return e;
}

Error Error::io(IoKind kind) { return io(kind, std::string(describe(kind))); }

Error Error::context(std::string message) && {
  messages_.push_back(std::move(message));
  return std::move(*this);
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  // The cast selects the rvalue overload above, which appends to the copy and leaves this error
  // unchanged. Without it the call would pick this const overload again and recurse forever.
  return std::move(copy).context(std::move(message));
}

std::vector<std::string> Error::chain() const { return {messages_.rbegin(), messages_.rend()}; }

std::string Error::to_string() const {
  std::string out;
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    // Compares positions instead of testing whether out is empty, so an empty outermost message
    // still gets its separator: "inner" under "" gives ": inner".
    if (it != messages_.rbegin()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace errors
