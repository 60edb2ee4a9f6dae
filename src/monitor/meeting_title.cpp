#include "monitor/meeting_title.hpp"

#include <array>

#include "common/utf8.hpp"

namespace quorvel {

namespace {

// Names that apps and libraries give their streams whatever is playing,
// compared case-insensitively after cleaning.
constexpr std::array<std::string_view, 16> kGenericNames{
    "recordstream", "record stream", "record",     "recording",    "playback",      "playback stream",
    "audio stream", "audiostream",   "capture",    "input",        "output",        "microphone",
    "mic",          "alsa capture",  "alsa playback", "webrtc voiceengine",
};

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool generic(std::string_view title) noexcept {
  for (const auto name : kGenericNames) {
    if (name.size() != title.size()) continue;
    std::size_t i = 0;
    while (i < name.size() && name[i] == lower(title[i])) ++i;
    if (i == name.size()) return true;
  }
  return false;
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F, encoded C2 80..C2
// 9F); and what would let a title span lines or reorder what a log shows:
// the line and paragraph separators U+2028, U+2029 and the bidirectional
// controls U+202A..U+202E, U+2066..U+2069 (E2 80 A8..AE, E2 81 A6..A9).
bool control(std::string_view character) noexcept {
  const auto lead = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) return lead < 0x20 || lead == 0x7f;
  const auto second = static_cast<unsigned char>(character[1]);
  if (character.size() == 2) return lead == 0xC2 && second < 0xA0;
  if (character.size() != 3 || lead != 0xE2) return false;
  const auto third = static_cast<unsigned char>(character[2]);
  return (second == 0x80 && third >= 0xA8 && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

bool breaks_line(char c) noexcept { return c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

std::string meeting_title(std::string_view raw) {
  std::string title;
  bool pending_space = false;
  while (!raw.empty()) {
    const std::size_t length = utf8_character_length(raw);
    if (length == 0) {  // an invalid byte
      raw.remove_prefix(1);
      continue;
    }
    const auto character = raw.substr(0, length);
    raw.remove_prefix(length);
    if (character == " " || (length == 1 && breaks_line(character[0]))) {
      pending_space = !title.empty();
      continue;
    }
    if (control(character)) continue;
    const std::size_t needed = (pending_space ? 1 : 0) + length;
    if (title.size() + needed > kMaxTitleBytes) break;
    if (pending_space) title.push_back(' ');
    pending_space = false;
    title.append(character);
  }
  if (generic(title)) title.clear();
  return title;
}

}  // namespace quorvel
