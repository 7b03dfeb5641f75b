/*
 * Checks the error value from construction to propagation: the order and joining of the chain, the
 * kind and errno value kept under added context, and the macros that return early on failure.
 * Three small functions at the end stand in for real callers, so that an error crosses function
 * boundaries before it is examined.
 */
#include "errors/error.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace {

using errors::Error;
using errors::IoKind;
using errors::Result;

TEST(Error, ChainReadsOutermostFirstAndJoinsWithColons) {
  // Stored innermost first, so the last context added becomes both message() and the first entry
  // of chain().
  Error e = Error("only mono Tovu models are supported")
                .context("invalid config Language(\"english\")")
                .context("cannot load model");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"cannot load model",
                                                 "invalid config Language(\"english\")",
                                                 "only mono Tovu models are supported"}));
  EXPECT_EQ(e.message(), "cannot load model");
  EXPECT_EQ(e.root_message(), "only mono Tovu models are supported");
  EXPECT_EQ(e.to_string(),
            "cannot load model: invalid config Language(\"english\"): only mono Tovu models are "
            "supported");
  EXPECT_EQ(fmt::format("{}", e), e.to_string());
}

TEST(Error, EmptyMessagesStillTakeTheirPlaceInTheChain) {
  EXPECT_EQ(Error("").context("outer").to_string(), "outer: ");
  EXPECT_EQ(Error("inner").context("").to_string(), ": inner");
}

TEST(Error, OsErrorsKeepKindAndRenderLikeTheSystem) {
  struct Case {
    int code;
    IoKind kind;
  };
  // EIO has no case of its own in kind_of_errno and so covers the fallback to Other, while its
  // number is still kept in os_code().
  for (Case c : {Case{ENOENT, IoKind::NotFound}, Case{EPIPE, IoKind::BrokenPipe},
                 Case{EACCES, IoKind::PermissionDenied}, Case{EEXIST, IoKind::AlreadyExists},
                 Case{ECONNREFUSED, IoKind::ConnectionRefused}, Case{EIO, IoKind::Other}}) {
    Error e = Error::from_errno(c.code);
    EXPECT_EQ(e.io_kind(), c.kind) << c.code;
    EXPECT_EQ(e.os_code(), c.code);
    EXPECT_EQ(e.to_string(), fmt::format("{} (os error {})", std::strerror(c.code), c.code));
  }
  EXPECT_EQ(Error::from_errno(ENOENT).to_string(), "No such file or directory (os error 2)");
}

TEST(Error, ContextKeepsTheIoKindOfTheRootCause) {
  Error e = Error::from_errno(ENOENT).context("cannot open voice.wav");
  EXPECT_EQ(e.io_kind(), IoKind::NotFound);
  EXPECT_EQ(e.to_string(), "cannot open voice.wav: No such file or directory (os error 2)");
  EXPECT_FALSE(Error("plain").context("outer").is_io());
}

TEST(Error, IoErrorsWithOurOwnMessage) {
  Error custom = Error::io(IoKind::BrokenPipe, "client disconnected");
  EXPECT_EQ(custom.io_kind(), IoKind::BrokenPipe);
  // Only from_errno sets the errno value, so an I/O error can have a kind without a number.
  EXPECT_FALSE(custom.os_code().has_value());
  EXPECT_EQ(custom.to_string(), "client disconnected");
  EXPECT_EQ(Error::io(IoKind::UnexpectedEof).to_string(), "unexpected end of file");
}

Result<int> parse_positive(int v) {
  if (v <= 0) return errors::fail("{} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  // For -1, parse_positive fails, the context is wrapped around its message, and TRY returns from
  // here before the multiplication. For 4, TRY yields 4 and the result is 8.
  int x = TRY(errors::with_context(parse_positive(v), "cannot double"));
  return 2 * x;
}

errors::Status check(int v) {
  // TRYV drops the parsed number and passes on only a failure, which lets a Result<int> error
  // leave through a Status.
  TRYV(parse_positive(v));
  return {};
}

TEST(Error, TryPropagatesAndWithContextWraps) {
  EXPECT_EQ(doubled(4).value(), 8);
  ASSERT_FALSE(doubled(-1).has_value());
  EXPECT_EQ(doubled(-1).error().to_string(), "cannot double: -1 is not positive");
  EXPECT_TRUE(check(1).has_value());
  EXPECT_EQ(check(0).error().to_string(), "0 is not positive");

  int calls = 0;
  // The lambda counts its own runs, so a context built eagerly would show up as 1 below.
  auto ok = errors::with_context_fn(parse_positive(1), [&] { ++calls; return std::string("x"); });
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(calls, 0);  // the context is only built on failure
}

}  // namespace
