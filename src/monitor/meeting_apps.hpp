#pragma once

// The meeting applications the detector knows: the one table of them. An app
// is known by the binary name a client reports (application.process.binary)
// or, for a sandboxed or repackaged build, by its app id (a Flatpak id such
// as us.zoom.Zoom, or a Snap's name), both compared case-insensitively.
// Browsers are in it because web meetings run inside one; they follow a
// stricter rule (detector.hpp).

#include <span>
#include <string_view>

namespace quorvel {

struct MeetingApp {
  std::string_view name;      // as reported: "Zoom", "Google Chrome"
  bool browser;               // web meetings run inside it
  std::string_view binaries;  // lower-case, separated by single spaces
  std::string_view app_ids;   // Flatpak ids and Snap names, separated by single spaces
};

std::span<const MeetingApp> meeting_apps() noexcept;

// The app with this binary name or, failing that, this app id; null for
// anything else. Allocates nothing.
const MeetingApp* find_meeting_app(std::string_view binary, std::string_view app_id) noexcept;

}  // namespace quorvel
