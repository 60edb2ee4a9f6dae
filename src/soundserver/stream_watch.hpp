#pragma once

// A live snapshot of the server's streams, kept by subscription: capture
// streams (source outputs) with the sources they read, playback streams
// (sink inputs), and the clients' app ids. libpulse's callbacks only update
// the snapshot (under the mainloop lock), count the change and call
// `on_change`; the owner reads a copy when the count says it changed, so an
// idle owner copies nothing. The full lists are fetched once connected, and a
// removal, which carries only the index, is applied to the snapshot.
//
// Threads: as Connection. The owner (the monitor's worker) opens, reads and
// destroys it; `on_change` runs on libpulse's mainloop thread with the
// mainloop lock held, so it must only note the change and wake the owner.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "soundserver/app_identity.hpp"
#include "soundserver/connection.hpp"

namespace quorvel::soundserver {

// What a capture stream reads from.
enum class SourceKind {
  Unknown,  // not linked yet (PipeWire shows new streams so), or not fetched yet
  Real,     // a device or a virtual source, not a monitor
  Monitor,  // a sink's monitor: what is played, not what is said
};

struct CaptureStream {
  std::uint32_t index = 0;
  bool has_client = false;  // false for a module's own stream (loopback, remap)
  bool corked = false;
  SourceKind source = SourceKind::Unknown;
  AppIdentity owner;  // as the client gave it; the app id falls back to its client's
  std::string name;   // media.name, as the client gave it
};

struct PlaybackStream {
  std::uint32_t index = 0;
  bool corked = false;
  AppIdentity owner;
};

struct StreamSnapshot {
  std::uint64_t generation = 0;  // StreamWatch::generation() when it was taken
  std::vector<CaptureStream> captures;
  std::vector<PlaybackStream> playbacks;
};

class StreamWatch {
  struct Passkey {};

 public:
  using OnChange = std::function<void()>;

  // Connects (see Connection::open), subscribes and asks for the full lists.
  // `on_change` is called after every change of the snapshot and when the
  // connection fails.
  static std::variant<std::unique_ptr<StreamWatch>, std::string> open(OnChange on_change,
                                                                      std::chrono::milliseconds timeout);

  StreamWatch(Passkey, OnChange on_change) : on_change_(std::move(on_change)) {}
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  // False once the server has gone (or the process forked): make a new one.
  bool connected() const;

  // Counts the changes of the snapshot and of the connection's state; takes
  // no lock, so an owner that finds it unchanged has nothing to read.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  // The streams now, each capture with its source resolved.
  StreamSnapshot snapshot() const;

 private:
  struct Capture {
    CaptureStream stream;
    std::uint32_t source_index = 0;
    bool capture_sink = false;  // stream.capture.sink=true: reads a sink
  };

  static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                       void* self) noexcept;
  static void on_capture(pa_context* context, const pa_source_output_info* info, int eol, void* self) noexcept;
  static void on_playback(pa_context* context, const pa_sink_input_info* info, int eol, void* self) noexcept;
  static void on_source(pa_context* context, const pa_source_info* info, int eol, void* self) noexcept;
  static void on_client(pa_context* context, const pa_client_info* info, int eol, void* self) noexcept;
  template <typename Info, typename Update>
  static void store(const Info* info, int eol, void* self, Update update) noexcept;
  void request(pa_operation* operation) const noexcept;
  // On the mainloop thread, lock held: count a change and tell the owner.
  void changed() noexcept;

  // Under the mainloop lock.
  std::map<std::uint32_t, Capture> captures_;
  std::map<std::uint32_t, PlaybackStream> playbacks_;
  std::map<std::uint32_t, bool> sources_;         // index -> is a sink's monitor
  std::map<std::uint32_t, std::string> clients_;  // index -> app id, where the client has one
  std::atomic<std::uint64_t> generation_{0};
  OnChange on_change_;
  // Last: destroyed first, so that no callback runs once the rest is gone.
  std::unique_ptr<Connection> connection_;
};

}  // namespace quorvel::soundserver
