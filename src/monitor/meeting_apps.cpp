#include "monitor/meeting_apps.hpp"

#include <array>
#include <cstddef>

namespace quorvel {

namespace {

// Binary names as the apps' Linux builds report them; app ids as Flathub and
// the Snap Store publish them.
constexpr std::array kMeetingApps{
    MeetingApp{"Zoom", false, "zoom zoom.real", "us.zoom.Zoom zoom-client"},
    MeetingApp{"Microsoft Teams", false, "teams teams-insiders ms-teams teams-for-linux",
               "com.github.IsmaelMartinez.teams_for_linux com.microsoft.Teams teams-for-linux"},
    MeetingApp{"Slack", false, "slack", "com.slack.Slack slack"},
    MeetingApp{"Discord", false, "discord discordptb discordcanary", "com.discordapp.Discord discord"},
    MeetingApp{"Webex", false, "webex ciscocollabhost", ""},
    MeetingApp{"Skype", false, "skypeforlinux skype", "com.skype.Client skype"},
    MeetingApp{"Firefox", true, "firefox firefox-esr firefox-bin", "org.mozilla.firefox firefox"},
    MeetingApp{"Google Chrome", true, "chrome google-chrome google-chrome-stable", "com.google.Chrome"},
    MeetingApp{"Chromium", true, "chromium chromium-browser", "org.chromium.Chromium chromium"},
    MeetingApp{"Microsoft Edge", true, "msedge microsoft-edge", "com.microsoft.Edge"},
    MeetingApp{"Brave", true, "brave brave-browser", "com.brave.Browser brave"},
    MeetingApp{"Vivaldi", true, "vivaldi vivaldi-bin", "com.vivaldi.Vivaldi vivaldi"},
};

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether `name` is one of the space-separated `names`.
bool listed(std::string_view names, std::string_view name) noexcept {
  if (name.empty()) return false;
  while (!names.empty()) {
    const auto space = names.find(' ');
    if (equal_ignoring_case(names.substr(0, space), name)) return true;
    names.remove_prefix(space == std::string_view::npos ? names.size() : space + 1);
  }
  return false;
}

}  // namespace

std::span<const MeetingApp> meeting_apps() noexcept { return kMeetingApps; }

const MeetingApp* find_meeting_app(std::string_view binary, std::string_view app_id) noexcept {
  for (const auto& app : kMeetingApps) {
    if (listed(app.binaries, binary)) return &app;
  }
  for (const auto& app : kMeetingApps) {
    if (listed(app.app_ids, app_id)) return &app;
  }
  return nullptr;
}

}  // namespace quorvel
