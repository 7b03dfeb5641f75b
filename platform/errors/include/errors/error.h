// The error value shared by every module: a message with a chain of context messages.
//
// Errors are values (`Result<T>` is `std::expected<T, Error>`); nothing throws across a module
// boundary. An error is built from a root cause (a plain message or an operating-system I/O error
// that keeps its kind) and grows outward as callers add context ("cannot open x.yaml" over
// "No such file or directory (os error 2)"). The chain reads outermost first and the one-line
// form joins it with ": ".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace errors {

// The kinds of I/O failure that callers tell apart. Every OS error number maps to one of them.
enum class IoKind {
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

// Short lower-case description of a kind ("broken pipe", "unexpected end of file").
std::string_view describe(IoKind kind);
// The kind an errno value belongs to.
IoKind kind_of_errno(int code);

class Error {
 public:
  // A plain message error.
  explicit Error(std::string message);

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // An I/O error from an errno value: "No such file or directory (os error 2)".
  static Error from_errno(int code);
  // An I/O error of a kind with our own message ("client disconnected" as a broken pipe).
  static Error io(IoKind kind, std::string message);
  // An I/O error of a kind with no further detail: renders as the kind's description.
  static Error io(IoKind kind);

  // Wraps this error in an outer context message.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  // Messages outermost first.
  std::vector<std::string> chain() const;
  // The outermost message.
  const std::string& message() const { return messages_.back(); }
  // The innermost message (the root cause).
  const std::string& root_message() const { return messages_.front(); }
  // How many messages the chain holds (1 for an error without context).
  std::size_t depth() const { return messages_.size(); }

  // The kind of the root cause when it is an I/O error.
  std::optional<IoKind> io_kind() const { return io_kind_; }
  bool is_io() const { return io_kind_.has_value(); }
  // The errno value when the root cause came from the operating system.
  std::optional<int> os_code() const { return os_code_; }

  // The whole chain on one line, joined with ": ".
  std::string to_string() const;

 private:
  Error() = default;
  std::vector<std::string> messages_;  // innermost first, so context is a push_back
  std::optional<IoKind> io_kind_;
  std::optional<int> os_code_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The error of the last failed system call, as a result.
inline std::unexpected<Error> last_os_error() { return std::unexpected(Error::from_errno(errno)); }

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Adds a context message to a failed result; a success passes through untouched.
template <typename T>
Result<T> with_context(Result<T>&& r, std::string_view message) {
  if (r) return std::move(r);
  return std::unexpected(std::move(r).error().context(std::string(message)));
}

// Lazy form for callers whose context is costly to build: `make()` runs only on failure.
template <typename T, typename F>
Result<T> with_context_fn(Result<T>&& r, F&& make) {
  if (r) return std::move(r);
  return std::unexpected(std::move(r).error().context(std::forward<F>(make)()));
}

}  // namespace errors

template <>
struct fmt::formatter<errors::Error> : fmt::formatter<std::string> {
  auto format(const errors::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};

// Propagation, the engine's `?`: evaluates a Result and returns its error from the enclosing
// function, or yields the value. GCC and Clang statement expressions.
#define TRY(...)                                                              \
  ({                                                                          \
    auto&& try_result_ = (__VA_ARGS__);                                       \
    if (!try_result_) return ::std::unexpected(::std::move(try_result_).error()); \
    ::std::move(*try_result_);                                                \
  })

// The same for results without a value (`Status`).
#define TRYV(...)                                                             \
  do {                                                                        \
    auto&& try_result_ = (__VA_ARGS__);                                       \
    if (!try_result_) return ::std::unexpected(::std::move(try_result_).error()); \
  } while (0)
