#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "soundserver/connection.hpp"
#include "soundserver/libpulse.hpp"
#include "test_server.hpp"
#include "threads.hpp"

namespace quorvel::testing {
namespace {

using soundserver::Connection;
using namespace std::chrono_literals;

TEST(LibpulseLoaderTest, LoadsEveryFunctionOrFailsWithTheMissingName) {
  ASSERT_NE(soundserver::libpulse(), nullptr) << soundserver::libpulse_error();
  EXPECT_EQ(soundserver::libpulse(), soundserver::libpulse()) << "loaded once";

  const auto absent = soundserver::load_libpulse("libquorvel-absent.so.0");
  ASSERT_TRUE(std::holds_alternative<std::string>(absent));
  EXPECT_NE(std::get<std::string>(absent).find("libquorvel-absent.so.0"), std::string::npos);

  // A library that exists but lacks the functions fails as a whole.
  const auto wrong = soundserver::load_libpulse("libc.so.6");
  ASSERT_TRUE(std::holds_alternative<std::string>(wrong));
  EXPECT_EQ(std::get<std::string>(wrong), "libc.so.6: missing pa_threaded_mainloop_new");
}

TEST(ConnectionTest, WithoutAServerFailsFastQuietlyAndLeavesNoThread) {
  NoServer no_server;
  const auto threads_before = baseline_thread_count();
  std::variant<std::unique_ptr<Connection>, soundserver::ConnectFailure> result;
  const auto began = std::chrono::steady_clock::now();
  const std::string written = stderr_of([&] { result = Connection::open("quorvel-test", 5000ms); });
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "refused at once, not timed out";
  ASSERT_TRUE(std::holds_alternative<soundserver::ConnectFailure>(result));
  EXPECT_TRUE(std::get<soundserver::ConnectFailure>(result).no_server);
  EXPECT_FALSE(std::get<soundserver::ConnectFailure>(result).reason.empty());
  EXPECT_EQ(written, "");
  EXPECT_EQ(thread_count(), threads_before);
}

class ConnectionOnServerTest : public ::testing::TestWithParam<ServerKind> {};

TEST_P(ConnectionOnServerTest, ConnectsSeesTheServerGoAndTearsDown) {
  TestServer server(GetParam());
  const auto threads_before = baseline_thread_count();
  bool state_changed = false;
  auto result = Connection::open("quorvel-test", 5000ms, [&] { state_changed = true; });
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Connection>>(result)) << std::get<soundserver::ConnectFailure>(result).reason;
  auto& connection = *std::get<std::unique_ptr<Connection>>(result);
  EXPECT_EQ(thread_count(), threads_before + 1) << "libpulse's mainloop thread";
  {
    Connection::Lock lock(connection);
    EXPECT_TRUE(connection.good());
    EXPECT_TRUE(state_changed);
    state_changed = false;
  }

  server.kill();
  {
    Connection::Lock lock(connection);
    while (!connection.failed()) connection.wait();  // bounded by the test's timeout
    EXPECT_TRUE(state_changed);
  }
  std::get<std::unique_ptr<Connection>>(result).reset();
  EXPECT_EQ(thread_count(), threads_before) << "joined by the destructor";

  server.restart();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Connection>>(Connection::open("quorvel-test", 5000ms)));
}

TEST_P(ConnectionOnServerTest, AnOwnersLoopRunsCallbacksOnlyInsideItsCallsAndWakesFromAnotherThread) {
  TestServer server(GetParam());
  const auto threads_before = baseline_thread_count();
  std::atomic<bool> state_changed = false;
  auto result = Connection::open("quorvel-test", 5000ms, [&] { state_changed = true; }, Connection::Loop::Owner);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Connection>>(result)) << std::get<soundserver::ConnectFailure>(result).reason;
  auto& connection = *std::get<std::unique_ptr<Connection>>(result);
  EXPECT_EQ(thread_count(), threads_before) << "no thread of libpulse's";
  EXPECT_TRUE(connection.good());

  // Nothing happens on the server: a wait ends only because another thread asks.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    connection.wake();
  });
  connection.wait_until(deadline);
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);

  state_changed = false;
  server.kill();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(state_changed) << "a callback ran outside the owner's calls";
  while (!connection.failed()) connection.wait();
  EXPECT_TRUE(state_changed);
}

INSTANTIATE_TEST_SUITE_P(Servers, ConnectionOnServerTest, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return std::string(name(info.param)); });

TEST(ConnectionForkTest, AChildNeverUsesNorFreesTheParentsConnection) {
  TestServer server(ServerKind::PulseAudio);
  auto result = Connection::open("quorvel-test", 5000ms);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Connection>>(result)) << std::get<soundserver::ConnectFailure>(result).reason;
  auto connection = std::move(std::get<std::unique_ptr<Connection>>(result));
  EXPECT_FALSE(connection->forked());

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The mainloop thread was not forked: stopping it would hang, so the
    // destructor must leave it alone. libpulse refuses every new context in
    // a child of a process that used it: that must be a clean failure.
    const bool forked = connection->forked();
    connection.reset();
    auto again = Connection::open("child", 5000ms);
    const auto* failure = std::get_if<soundserver::ConnectFailure>(&again);
    _exit(forked && failure != nullptr && failure->no_server && failure->reason.find("forked") != std::string::npos
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  Connection::Lock lock(*connection);
  EXPECT_TRUE(connection->good()) << "the parent's connection is untouched";
}

}  // namespace
}  // namespace quorvel::testing
