#pragma once

// One recording of a meeting: "others" (the meeting app's own playback, each
// of its streams captured by itself) and "self" (the real source it records
// from), both 16-bit mono at the requested rate, written as three files
// (mixed, others, self) of the requested format on one timeline. Each side
// follows the app (see app_streams.hpp).
//
// Threads, and what each may touch:
// - The caller of connect() and start() (record(), under no lock for
//   connect, under the Recorder's state lock for start). connect() opens the
//   recording's own connection, so a missing server is known at once; its
//   callbacks run on this thread until start() hands it over.
// - The writer thread, one per recording, started by start() and detached.
//   It owns the connection (whose loop runs on this thread only: libpulse's
//   callbacks run inside its dispatch, once per pass, so the server's many
//   small deliveries cost one wake-up), the streams, the timeline and the
//   files: it looks up the devices, connects the streams, makes a pass every
//   kTick (kLiveTick with a live consumer) to read the audio onto the
//   timeline, follow the app, mix, write and rewrite the headers, queues
//   every notice, and at the end destroys the connections. It ends by itself
//   after a stop request or a failure. It never runs a handler and never
//   waits for one.
// - libpulse's thread of the events' connection (the writer opens and
//   destroys it): the server's events about streams arrive there, and only
//   note the change and wake the writer, so that a stream the app opens
//   (a chime) is captured at once rather than at the next pass.
// - The event thread, one per recording (notice_delivery.hpp), gives the
//   notices to their sink in order, and ends after the last.
// - StopHandle::stop(), from any thread, only sets a flag and wakes the
//   writer (from its sleep or its loop, or from a look-up that waits for
//   the server, which it cuts short): it never waits, so it may run under
//   any lock of the caller's.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "capture/encoder.hpp"
#include "capture/live_audio.hpp"
#include "capture/notice.hpp"
#include "capture/timeline.hpp"
#include "soundserver/app_identity.hpp"
#include "soundserver/connect_failure.hpp"

namespace quorvel::soundserver {
class Connection;
}

namespace quorvel::capture {

struct CaptureRequest {
  std::string output_dir;
  std::uint32_t sample_rate = 16000;
  std::string app;        // names the files
  soundserver::AppIdentity owner{};  // the meeting app; unknown or unmatched: the server's defaults
  // Set when someone listens live: what is written goes there too, and the
  // streams run on shorter fragments for it.
  std::optional<LiveFeed> live{};
  Format format = Format::Wav;
  // The far side's echo taken out of "self" (see echo_removal.hpp). Off, the
  // files hold what the devices gave.
  bool echo_removal = true;
};

struct Shared;

// Ends a recording; copies refer to the same one.
class StopHandle {
 public:
  explicit StopHandle(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {}
  // Asks the writer to stop the stream `side`. Either request ends the whole
  // recording: one side alone is not a recording of the meeting.
  void stop(Side side) const noexcept;

 private:
  std::shared_ptr<Shared> shared_;
};

class Capture {
 public:
  // A connection of the recording's own, or why there is none (no libpulse,
  // no server, or a server that refused or did not answer). Call with no
  // lock held: it may take up to a couple of seconds on a server that does
  // not answer.
  static std::variant<Capture, soundserver::ConnectFailure> connect();

  Capture(Capture&&) noexcept;
  // None: assigning would free the old shared state while the old
  // connection, whose callbacks call into it, still runs.
  Capture& operator=(Capture&&) = delete;
  ~Capture();

  // Hands the connection to a new writer thread, which ends after a stop or
  // a failure; its notices reach `notices` from the recording's event
  // thread only. Throws std::system_error when no thread can be made.
  StopHandle start(CaptureRequest request, NoticeSink notices) &&;

 private:
  Capture(std::shared_ptr<Shared> shared, std::unique_ptr<soundserver::Connection> connection) noexcept;
  // The connection's callbacks use the shared state: it goes first.
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<soundserver::Connection> connection_;
};

}  // namespace quorvel::capture
