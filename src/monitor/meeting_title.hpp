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
// characters: invalid bytes, control characters (C0, DEL, C1), the line and
// paragraph separators (U+2028, U+2029) and the bidirectional controls
// (U+202A..U+202E, U+2066..U+2069) dropped,
// each run of spaces, tabs and line breaks one space, none at either end.
// Empty when `raw` is a generic stream name ("RecordStream", "Playback",
// "audio stream", "record", ...), which names no meeting.
std::string meeting_title(std::string_view raw);

}  // namespace quorvel
