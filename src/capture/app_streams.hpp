#pragma once

// The meeting app's audio as a recording captures it, one record stream per
// source of sound, each a stream of the recording's timeline:
// - "others": each playback stream of the app, captured by itself (a
//   monitor of that stream: no other program's sound of the same sink). A
//   stream the app opens later joins, one that ends leaves, one the server
//   drops when it moves to another sink is opened again at once. Where the
//   app is unknown, or the server cannot capture a single stream, it is the
//   monitor of the sink the app plays into (or of the default sink),
//   followed from sink to sink instead.
// - "self": the real source the app records from. When the app switches,
//   the new device is opened before the old one is let go of; the timeline
//   hands over where the new one's audio begins, and the old one is closed
//   once it is retired.
// A side that has had no working device for kRelinkTimeout, whether its
// device went or its streams fail each time they are opened, fails the
// recording; reopening does not restart that clock, audio does.
//
// Threads: the writer's only. The connection runs its loop on that thread
// (Loop::Owner), so the streams' callbacks run there too, inside its
// dispatch; they only hand audio to the timeline and note changes.

#include <pulse/pulseaudio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "capture/timeline.hpp"
#include "soundserver/app_devices.hpp"
#include "soundserver/app_identity.hpp"
#include "soundserver/connection.hpp"

namespace quorvel::capture {

// A side whose device is gone, with no device of the app's to switch to
// within this time, fails the recording.
inline constexpr std::chrono::seconds kRelinkTimeout{2};
// A stream that delivers nothing for this long fails the recording (not a
// capture of one playback stream: a paused one sends nothing).
inline constexpr std::chrono::seconds kNoDataTimeout{5};

class AppStreams {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the writer's thread whenever a stream changes state.
  using OnChange = void (*)(void* context) noexcept;

  AppStreams(const soundserver::Connection& connection, Timeline& timeline, const pa_sample_spec& spec,
             std::chrono::milliseconds fragment, soundserver::AppIdentity owner, OnChange on_change, void* context);
  AppStreams(const AppStreams&) = delete;
  AppStreams& operator=(const AppStreams&) = delete;
  // Closes every stream: no callback of theirs runs afterwards.
  ~AppStreams();

  // Looks up the app's streams and devices (the server's defaults where it
  // has none yet) and connects to them; why not, when it cannot.
  std::optional<std::string> open();
  // Whether every stream the recording needs is ready, or why one failed.
  struct Readiness {
    bool ready = false;
    std::optional<std::string> failure;
  };
  Readiness readiness();

  // Asks the server where the app plays and records now and follows it.
  std::optional<std::string> follow(Clock::time_point now);

  // One reading of the streams (see Writer::read_streams): from begin_reading
  // on, deliveries are taken as they come; all_came() once every stream that
  // has been delivering did so; end_reading marks the others quiet.
  void begin_reading();
  bool all_came() const;
  void end_reading();

  // Takes in what the last reading gave: whether each side has delivered at
  // all, and, past kNoDataTimeout without audio, a failure.
  std::optional<std::string> note_deliveries(Clock::time_point now);
  bool capturing() const;
  // A fresh chance to deliver for every stream (this process was stopped).
  void forgive_silence(Clock::time_point now);

  // Whether a stream is not working: then the app is looked for every pass.
  bool troubled() const;

  // After the timeline's produce(): lets go of the streams it is done with.
  void retire();

  // Why a stream failed, as an error says it.
  std::string connection_lost() const;

 private:
  struct Stream {
    AppStreams* owner = nullptr;
    Side side = Side::Others;
    Timeline::StreamId id = 0;
    pa_stream* handle = nullptr;
    soundserver::RecordTarget target{};
    Timeline::Read read = Timeline::Read::Backlog;  // how the writer is reading now
    bool delivered = false;  // since the writer last looked
    bool came = false;       // ... as it came
    Clock::time_point last_audio{};
    std::optional<Clock::time_point> failing_since{};  // "others": reopened in place until it works
    std::optional<std::string> failure{};               // ... the first reason
    std::vector<std::int16_t> silence{};

    static void on_read(pa_stream* s, std::size_t, void* self) noexcept;
    static void on_state(pa_stream*, void* self) noexcept;
  };
  // A record stream on `target`, or why the server would not make one.
  std::optional<std::string> connect(Stream& stream, bool& unsupported);
  void close(Stream& stream);
  std::list<Stream>::iterator let_go(std::list<Stream>& streams, std::list<Stream>::iterator it);
  bool failed(const Stream& stream) const;
  std::string stream_failed(const Stream& stream) const;
  Stream& add(std::list<Stream>& streams, Side side, soundserver::RecordTarget target, Clock::time_point now);

  std::optional<std::string> follow_playbacks(const std::vector<soundserver::AppPlayback>& playbacks,
                                              Clock::time_point now);
  std::optional<std::string> follow_sink(const std::string& monitor, Clock::time_point now);
  std::optional<std::string> follow_microphone(const std::string& microphone, Clock::time_point now);
  // Opens "others" as the monitor of a sink, the streams of the app's playback closed.
  std::optional<std::string> monitor_sink(const std::string& monitor, Clock::time_point now);
  // A stream still not working: its failure once kRelinkTimeout has passed
  // since `since` was first set.
  std::optional<std::string> still_lost(std::optional<Clock::time_point>& since, std::optional<std::string>& reason,
                                        const Stream& stream, Clock::time_point now);

  const soundserver::Connection& connection_;
  Timeline& timeline_;
  pa_sample_spec spec_;
  std::chrono::milliseconds fragment_;
  soundserver::AppIdentity owner_;
  OnChange on_change_;
  void* context_;
  bool per_stream_;            // "others" is the app's playback streams, each by itself
  std::list<Stream> others_;   // addresses stay put: the callbacks hold them
  std::list<Stream> self_;     // the device recording now, then one taking over
  // "self" has had no working device since, for this first reason: new
  // streams do not restart the clock, audio does.
  std::optional<Clock::time_point> self_lost_since_;
  std::optional<std::string> self_lost_reason_;
  std::array<bool, 2> ever_delivered_{};
};

}  // namespace quorvel::capture
