#pragma once

// A live snapshot of the server's capture streams (source outputs) and of
// its sources, kept by subscription. libpulse's callbacks only update the
// snapshot (under the mainloop lock) and call `on_change`; the owner reads a
// copy whenever it likes. The full lists are fetched once connected, and a
// removal, which carries only the index, is applied to the snapshot.
//
// Threads: as Connection. The owner (the monitor's worker) opens, reads and
// destroys it; `on_change` runs on libpulse's mainloop thread with the
// mainloop lock held, so it must only note the change and wake the owner.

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
  AppIdentity owner;      // as the client gave it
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

  // The capture streams now, each with its source resolved.
  std::vector<CaptureStream> capture_streams() const;

 private:
  struct Stream {
    CaptureStream stream;
    std::uint32_t source_index = 0;
    bool capture_sink = false;  // stream.capture.sink=true: reads a sink
  };

  static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                       void* self) noexcept;
  static void on_stream(pa_context* context, const pa_source_output_info* info, int eol, void* self) noexcept;
  static void on_source(pa_context* context, const pa_source_info* info, int eol, void* self) noexcept;
  void request(pa_operation* operation) const noexcept;

  // Under the mainloop lock.
  std::map<std::uint32_t, Stream> streams_;
  std::map<std::uint32_t, bool> sources_;  // index -> is a sink's monitor
  OnChange on_change_;
  // Last: destroyed first, so that no callback runs once the rest is gone.
  std::unique_ptr<Connection> connection_;
};

}  // namespace quorvel::soundserver
