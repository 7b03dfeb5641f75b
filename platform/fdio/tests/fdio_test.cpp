/*
 * Runs the whole-transfer functions over real pipes, with a thread reading while the test writes,
 * and then provokes system errors with a closed reader and a closed descriptor.
 */
#include "fdio/fdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Both ends of a pipe, closed at the end of the scope.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // If pipe fails, both ends stay -1 and the destructor closes nothing.
    if (::pipe(fds) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Bytes that tell their positions apart, more than a pipe holds at once.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The quotient breaks the 256-byte period of i * 7: index 0 gives 0, index 256 gives 1793, which
  // is 1 as a byte.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST(Fdio, WhatIsWrittenWholeIsReadWholeToTheEnd) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{3 << 20}}) {
    Pipe p;
    ASSERT_GE(p.write, 0);
    const std::string bytes = pattern(size);
    errors::Result<std::string> got;
    std::thread reader([&] { got = fdio::read_to_end(p.read); });
    // A failed ASSERT here would return with the thread still joinable and terminate the process.
    EXPECT_TRUE(fdio::write_all(p.write, bytes)) << size;
    // The reader sees the end only once the write end is closed, so joining first would hang.
    p.close_write();
    reader.join();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, bytes) << size;
  }
}

TEST(Fdio, FailuresAreTheSystemsErrors) {
  // By default SIGPIPE would kill the process before write could return EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.close_read();
  auto written = fdio::write_all(p.write, std::string("lost"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().io_kind(), errors::IoKind::BrokenPipe);

  const int closed = ::dup(p.write);
  ::close(closed);
  auto read = fdio::read_to_end(closed);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "Bad file descriptor (os error 9)");
  auto wrote = fdio::write_all(closed, std::string("x"));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().to_string(), "Bad file descriptor (os error 9)");
}

}  // namespace
