#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "common/guarded.hpp"

namespace quorvel {
namespace {

TEST(GuardedTest, FailureUnderTheLockPoisonsItForGood) {
  Guarded<int> value("settings", 1);
  EXPECT_THROW(
      {
        auto access = value.lock();
        *access = 2;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(value.poisoned());
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      (void)value.lock();
      FAIL() << "a poisoned lock must not be acquired";
    } catch (const InternalError& e) {
      EXPECT_EQ(std::string(e.what()), "settings lock poisoned");
    }
  }
  // The lock itself was released: another thread fails the same way instead of hanging.
  std::thread([&] { EXPECT_THROW((void)value.lock(), InternalError); }).join();
}

TEST(GuardedTest, NormalExitAndCaughtExceptionsLeaveItClean) {
  Guarded<int> value("state", 0);
  { *value.lock() = 5; }
  try {
    throw std::runtime_error("unrelated, before the lock");
  } catch (const std::runtime_error&) {
    *value.lock() += 1;  // taken and released inside a handler of another exception
  }
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(*value.lock(), 6);
}

}  // namespace
}  // namespace quorvel
