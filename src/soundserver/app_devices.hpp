#pragma once

// Where a meeting app's audio goes to and comes from, as the server says
// now: the question a recording asks when it starts and again whenever a
// stream or a device comes, goes or moves. The app's streams are found by
// its identity (AppIdentity::owns), never by a pid alone.
//
// Threads: as Connection. Call with the connection's lock held, from its
// owner's thread; each call is a few round trips to the server.

#include <pulse/pulseaudio.h>

#include <string>

#include "soundserver/app_identity.hpp"
#include "soundserver/connection.hpp"

namespace quorvel::soundserver {

struct AppDevices {
  std::string playback_monitor;  // the monitor of the sink the app plays into
  std::string microphone;        // the real source it records from, never a sink's monitor
};

// The app's devices; each one empty where the app has no such stream linked
// to a device. Of several streams, one that plays (not corked) wins, then the
// newest. A capture of a sink's monitor (screen sharing with sound) is never
// the microphone. With `or_defaults`, an empty one is taken from the server's
// defaults (the default source only when it is not a monitor). Once the
// connection is interrupted it returns at once, with what it has so far:
// nothing to act on.
AppDevices find_app_devices(const Connection& connection, const AppIdentity& owner, bool or_defaults);

// From now on `callback` runs (on the mainloop thread) whenever a playback or
// capture stream comes, goes or changes (a move, or a device going, which
// moves its streams). It must only note the change and wake its owner.
void watch_devices(const Connection& connection, pa_context_subscribe_cb_t callback, void* userdata);

}  // namespace quorvel::soundserver
