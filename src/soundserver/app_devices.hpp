#pragma once

// Where a meeting app's audio goes to and comes from, as the server says
// now: the question a recording asks when it starts and again whenever a
// stream or a device comes, goes or moves. The app's streams are found by
// its identity (AppIdentity::owns), never by a pid alone.
//
// Threads: as Connection. Call with the connection's lock held, from its
// owner's thread; each call is one round trip to the server.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "soundserver/app_identity.hpp"
#include "soundserver/connection.hpp"

namespace quorvel::soundserver {

// One playback stream of the app, linked to a sink.
struct AppPlayback {
  std::uint32_t index = PA_INVALID_INDEX;  // the sink input
  std::string sink_monitor;                // the monitor of the sink it plays into
};

struct AppDevices {
  std::vector<AppPlayback> playbacks;  // every playback stream of the app's, oldest first
  std::string playback_monitor;        // the monitor of the sink the app plays into
  std::string microphone;              // the real source it records from, never a sink's monitor
};

// The app's streams and devices; a device is empty where the app has no
// such stream linked to one. Of several streams, one that plays (not
// corked) names the device, then the newest. A capture of a sink's monitor
// (screen sharing with sound) is never the microphone. With `or_defaults`,
// an empty device is taken from the server's defaults (the default source
// only when it is not a monitor). Once the connection is interrupted it
// returns at once, with what it has so far: nothing to act on.
AppDevices find_app_devices(const Connection& connection, const AppIdentity& owner, bool or_defaults);

// Starts `stream` recording what `target` plays: with a sink input's index,
// that playback stream alone (a monitor of the stream: no other program's
// sound of the same sink, and on some servers it follows the stream to
// another sink), else the whole source `source`. False when the server
// refused; `unsupported` then says the server cannot monitor a single stream.
struct RecordTarget {
  std::string source;
  std::uint32_t sink_input = PA_INVALID_INDEX;
};
bool connect_record(const Connection& connection, pa_stream* stream, const RecordTarget& target,
                    const pa_buffer_attr& attr, pa_stream_flags_t flags, bool& unsupported);

// From now on `callback` runs (on the mainloop thread) whenever a playback or
// capture stream comes, goes or changes (a move, or a device going, which
// moves its streams). It must only note the change and wake its owner.
void watch_devices(const Connection& connection, pa_context_subscribe_cb_t callback, void* userdata);

}  // namespace quorvel::soundserver
