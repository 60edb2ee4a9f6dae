#pragma once

// Who a stream on the server belongs to, as the server shows it. The detector
// records the identity of a meeting's capture stream; the capture finds that
// app's other streams (its playback, its microphone) by it.
//
// A pid alone identifies nothing: it is supplied by the client, and a
// sandboxed app reports the pid of its own namespace (commonly 2), which many
// apps share. So a stream is the app's when it comes from the same client
// connection, or when its pid agrees together with its binary or its app id.

#include <cstdint>
#include <string>

struct pa_proplist;

namespace quorvel::soundserver {

struct Libpulse;

struct AppIdentity {
  static constexpr std::uint32_t kNoClient = UINT32_MAX;  // libpulse's PA_INVALID_INDEX

  std::uint32_t client = kNoClient;  // the server's index of the client connection
  std::uint32_t pid = 0;             // application.process.id; 0 when absent or unreadable
  std::string binary;                // application.process.binary
  // The sandbox's app id where the server or client gives one: a Flatpak
  // app's id (pipewire.access.portal.app_id, which pipewire-pulse sets on a
  // Flatpak client), a Snap's name (pipewire.snap.id), else application.id.
  // Empty when none.
  std::string app_id;

  // The identity of a stream of client `client` with these properties.
  static AppIdentity of(const Libpulse& pa, std::uint32_t client, const pa_proplist* properties);
  // The app id in a stream's or a client's properties, as above.
  static std::string app_id_in(const Libpulse& pa, const pa_proplist* properties);

  // Whether `other` (a stream's identity) is this app's.
  bool owns(const AppIdentity& other) const noexcept;
  // Whether this names an app at all (else it owns nothing).
  bool known() const noexcept { return client != kNoClient || pid != 0; }
};

}  // namespace quorvel::soundserver
