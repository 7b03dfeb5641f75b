/*
 * Checks that size_compute_pool writes a worker count into the thread-count variable when that
 * variable is unset and leaves a set one alone. Rows of processor counts run inside the test
 * process and read the variable back, with a fixture that puts its former value back afterwards.
 * Two more checks start the real pool in child processes and hand the result back as an exit code.
 */
#include "compute_pool.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/pool.h"

namespace {

constexpr const char* kThreadCountVariable = tensor::kNumThreadsEnv;
using fenwyn_tts::size_compute_pool;

// Restores the variable as it was when the test began.
class ThreadCountVariable : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, since later setenv calls may invalidate the pointer that getenv
    // returned.
    if (const char* value = std::getenv(kThreadCountVariable)) saved_ = value;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv(kThreadCountVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(kThreadCountVariable);
    }
  }

 private:
  std::optional<std::string> saved_;
};

struct Case {
  std::optional<std::string> before;  // the variable at start-up; nothing when unset
  std::optional<long> processors;
  std::optional<std::size_t> set;  // what size_compute_pool reports
  std::string after;               // the variable afterwards
};

TEST_F(ThreadCountVariable, WorkerCountIsTheProcessorCountCappedAtFourUnlessTheVariableIsSet) {
  // The count is held between 1 and 4: 8 processors give 4, 2 give 2, and 0, -1 or an unknown
  // count give 1. An empty value counts as set.
  const std::vector<Case> cases = {
      {std::nullopt, 8, 4, "4"},
      {std::nullopt, 4, 4, "4"},
      {std::nullopt, 2, 2, "2"},
      {std::nullopt, 1, 1, "1"},
      {std::nullopt, 0, 1, "1"},
      {std::nullopt, -1, 1, "1"},
      {std::nullopt, std::nullopt, 1, "1"},
      {std::nullopt, 1L << 40, 4, "4"},
      {"", 8, std::nullopt, ""},
      {"3", 8, std::nullopt, "3"},
      {"many", 2, std::nullopt, "many"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "before=" << c.before.value_or("<unset>")
                                    << " processors=" << c.processors.value_or(-999));
    // Each row starts afresh, as the row before it left a value behind.
    if (c.before) {
      ::setenv(kThreadCountVariable, c.before->c_str(), 1);
    } else {
      ::unsetenv(kThreadCountVariable);
    }
    EXPECT_EQ(size_compute_pool([&] { return c.processors; }), c.set);
    const char* after = std::getenv(kThreadCountVariable);
    // Stops here on null, from which no std::string may be built.
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(std::string(after), c.after);
  }
}

// In a child process, so that the pool started here is not the one of the other tests.
TEST(ComputePoolDeathTest, ThePoolStartsWithTheChosenCount) {
  EXPECT_EXIT(
      {
        ::unsetenv(kThreadCountVariable);
        size_compute_pool([] { return std::optional<long>(2); });
        std::exit(tensor::num_threads() == 2 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // With 2 processors offered, only the variable can account for 3 threads.
  EXPECT_EXIT(
      {
        ::setenv(kThreadCountVariable, "3", 1);
        size_compute_pool([] { return std::optional<long>(2); });
        std::exit(tensor::num_threads() == 3 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
