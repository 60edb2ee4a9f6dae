#pragma once

// C++ handles on the test sound servers and stand-in meeting apps. The
// servers themselves are started and stopped by sound_server.sh, the one
// implementation that the Python and shell tests call too.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::testing {

enum class ServerKind { PulseAudio, PipeWire };

const char* name(ServerKind kind);

// A private server in a fresh temporary directory, stopped (by its recorded
// pids) when this object goes, or when this process ends without that. The constructor points this process's
// PULSE_SERVER at it: make one before any thread that may read the
// environment starts (e.g. in SetUpTestSuite).
class TestServer {
 public:
  explicit TestServer(ServerKind kind);
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer();

  ServerKind kind() const { return kind_; }
  const std::string& address() const { return address_; }  // PULSE_SERVER's value
  const std::string& directory() const { return directory_; }

  void kill();     // SIGKILL: a crash
  // SIGSTOP to every process of the server: it takes connections' data but
  // answers nothing until thawed (stopping it thaws it too).
  void freeze();
  void thaw();
  void restart();  // start again in the same directory, same address

 private:
  void run(const std::string& arguments);
  ServerKind kind_;
  std::string directory_;
  std::string address_;
};

// Points PULSE_SERVER at a socket that does not exist, for tests that need
// no server even on a desktop that runs one; restores it when it goes.
class NoServer {
 public:
  NoServer();
  NoServer(const NoServer&) = delete;
  NoServer& operator=(const NoServer&) = delete;
  ~NoServer();

 private:
  std::string saved_;
  bool had_value_;
};

// A stand-in meeting app: a copy of standin_app named `binary` (zoom, teams,
// firefox, chromium, notameeting), or the echo path (echo_path), started with `arguments` (and
// `environment` added to this process's, as NAME=VALUE) and waited for until
// its streams are open. Killed and reaped when this object goes.
//
// With `flatpak_app_id`, it runs as a Flatpak app looks to a server: in a
// mount namespace whose root (an overlay of this one) holds /.flatpak-info
// naming that app, which is what PipeWire checks. Needs root.
class StandinApp {
 public:
  StandinApp(const std::string& binary, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment = {}, const std::string& flatpak_app_id = {});
  StandinApp(const StandinApp&) = delete;
  StandinApp& operator=(const StandinApp&) = delete;
  ~StandinApp();

  pid_t pid() const { return pid_; }
  // CLOCK_MONOTONIC just before the app opened its capture stream (an app
  // that only plays: its playback stream).
  std::chrono::steady_clock::time_point capture_opened_at() const { return opened_at_; }
  void stop();  // SIGTERM and reap; also done by the destructor

 private:
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point opened_at_;
  std::string sandbox_;  // the overlay's directories, when sandboxed
};

// A real browser from Debian's packages ("chromium" or "firefox-esr"),
// headless, showing the page `html` from a file, in a fresh profile with the
// microphone prompt accepted and autoplay allowed. It runs in a session of
// its own and dies with this process; the destructor kills every process of
// its session and removes the profile.
class Browser {
 public:
  Browser(const std::string& program, const std::string& html);
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser();

 private:
  std::string directory_;
  pid_t pid_ = -1;
};

// Everything written to stderr (by any thread) while `body` runs.
std::string stderr_of(const std::function<void()>& body);

// A capture of the default microphone plus the far side's tone: what a
// meeting app does.
std::vector<std::string> meeting_streams();

}  // namespace quorvel::testing
