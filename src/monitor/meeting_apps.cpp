#include "monitor/meeting_apps.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace quorvel {

namespace {

// Binary names as the apps' Linux builds report them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kMeetingApps{{
    {"zoom", "Zoom"},
    {"zoom.real", "Zoom"},
    {"teams", "Microsoft Teams"},
    {"teams-insiders", "Microsoft Teams"},
    {"ms-teams", "Microsoft Teams"},
    {"teams-for-linux", "Microsoft Teams"},
    {"slack", "Slack"},
    {"discord", "Discord"},
    {"discordptb", "Discord"},
    {"discordcanary", "Discord"},
    {"webex", "Webex"},
    {"ciscocollabhost", "Webex"},
    {"skypeforlinux", "Skype"},
    {"skype", "Skype"},
    {"firefox", "Firefox"},
    {"firefox-esr", "Firefox"},
    {"firefox-bin", "Firefox"},
    {"chrome", "Google Chrome"},
    {"google-chrome", "Google Chrome"},
    {"google-chrome-stable", "Google Chrome"},
    {"chromium", "Chromium"},
    {"chromium-browser", "Chromium"},
    {"msedge", "Microsoft Edge"},
    {"microsoft-edge", "Microsoft Edge"},
    {"brave", "Brave"},
    {"brave-browser", "Brave"},
    {"vivaldi", "Vivaldi"},
    {"vivaldi-bin", "Vivaldi"},
}};

}  // namespace

std::optional<std::string_view> meeting_app_name(std::string_view binary) {
  std::string lower(binary);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto& [name, display] : kMeetingApps) {
    if (name == lower) return display;
  }
  return std::nullopt;
}

}  // namespace quorvel
