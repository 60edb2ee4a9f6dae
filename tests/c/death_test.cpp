// How the C functions end the process: a null handle, an exception out of a
// callback, an internal failure, and the null-handle cases that must not end
// it. Written in C++ for
// GoogleTest's death tests; the calls are the plain C ones.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "core_access.h"
#include "quorvel.h"

namespace {

class NullHandleDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(NullHandleDeathTest, EveryFunctionTakingAHandleAborts) {
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"quorvel_on", [] { quorvel_on(nullptr, [](const quorvel_event*, void*) {}, nullptr); }},
      {"quorvel_on", [] { quorvel_on(nullptr, nullptr, nullptr); }},
      {"quorvel_on_audio", [] { (void)quorvel_on_audio(nullptr, [](const quorvel_audio*, void*) {}, nullptr); }},
      {"quorvel_on_audio", [] { (void)quorvel_on_audio(nullptr, nullptr, nullptr); }},
      {"quorvel_auto_record", [] { quorvel_auto_record(nullptr); }},
      {"quorvel_set_output_dir", [] { quorvel_set_output_dir(nullptr, "/tmp"); }},
      {"quorvel_set_output_dir", [] { quorvel_set_output_dir(nullptr, ""); }},
      {"quorvel_set_sample_rate", [] { quorvel_set_sample_rate(nullptr, 16000); }},
      {"quorvel_start", [] { (void)quorvel_start(nullptr); }},
      {"quorvel_stop", [] { quorvel_stop(nullptr); }},
      {"quorvel_record", [] { quorvel_record(nullptr); }},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(c.call(), ::testing::KilledBySignal(SIGABRT), std::string("quorvel: null handle \\(") + c.name + "\\)")
        << c.name;
  }
}

// An unusable path is dropped before the handle is looked at; free accepts NULL.
TEST_F(NullHandleDeathTest, UnusablePathAndFreeReturnQuietly) {
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"null path", [] { quorvel_set_output_dir(nullptr, nullptr); }},
      {"lone 0xFF", [] { quorvel_set_output_dir(nullptr, "\xff"); }},
      {"surrogate", [] { quorvel_set_output_dir(nullptr, "dir\xed\xa0\x80"); }},
      {"free", [] { quorvel_free(nullptr); }},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          c.call();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^$")
        << c.name;
  }
}

class CallbackExceptionDeathTest : public NullHandleDeathTest {};

// A C++ exception out of a callback does not unwind into the C caller: the
// process ends, saying where the exception came from and what it was.
TEST_F(CallbackExceptionDeathTest, EndsTheProcessNamingTheException) {
  const struct {
    const char* name;
    quorvel_callback callback;
    const char* message;
  } cases[] = {
      {"std::exception", [](const quorvel_event*, void*) { throw std::bad_alloc(); },
       "quorvel: exception thrown by a callback \\(std::bad_alloc\\)"},
      {"anything else", [](const quorvel_event*, void*) { throw 42; },
       "quorvel: exception thrown by a callback \\(not a std::exception\\)"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          quorvel_handle* handle = quorvel_new();
          quorvel_on(handle, c.callback, nullptr);
          (void)quorvel_start(handle);
          std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), c.message)
        << c.name;
  }
}

class InternalFailureDeathTest : public NullHandleDeathTest {};

// An internal failure inside a call (here a handler of the core that fails as
// a corrupt lock would) never unwinds into C: the process ends with the
// failure's text, from every function that delivers events.
TEST_F(InternalFailureDeathTest, EndsTheProcessWithTheFailuresText) {
  const struct {
    const char* name;
    std::function<void(quorvel_handle*)> call;
    std::int32_t failing_kind;
  } cases[] = {
      {"quorvel_start", [](quorvel_handle* handle) { (void)quorvel_start(handle); }, QUORVEL_PERMISSIONS_GRANTED},
      {"quorvel_record",
       [](quorvel_handle* handle) {
         core_feed_detected(handle, "Zoom");
         quorvel_record(handle);  // no sound server: an Error event
       },
       QUORVEL_ERROR},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          quorvel_handle* handle = quorvel_new();
          core_on_failing(handle, c.failing_kind, "state lock poisoned");
          c.call(handle);
          std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "quorvel: internal error \\(state lock poisoned\\)")
        << c.name;
  }
}

}  // namespace
