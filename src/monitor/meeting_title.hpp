#pragma once

// A meeting's title as the server carries it: a capture stream's media.name,
// which Firefox sets to the page's title ("Weekly sync - Room 7"). Whatever
// a local client chose to send, so it is made safe here, the one place: it
// reaches handlers only, never a path.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::size_t kMaxTitleBytes = 200;

// `raw` as one line of valid UTF-8 of at most kMaxTitleBytes, cut between
// characters: invalid bytes and control characters (C0, DEL, C1) dropped,
// each run of spaces, tabs and line breaks one space, none at either end.
// Empty when `raw` is a generic stream name ("RecordStream", "Playback",
// "audio stream", "record", ...), which names no meeting.
std::string meeting_title(std::string_view raw);

}  // namespace quorvel
