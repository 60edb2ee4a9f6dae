#pragma once

// What a capture tells its owner, in this order: Started once both streams
// are connected and the files exist; Capturing once both streams deliver
// audio; Speakers each time the set of people speaking changes (and, when
// it was not empty, once more with nobody before the end); at the end Failed (when something went wrong, with what failed
// first), Ended (only after Started; `was_capturing` after Capturing), and
// Ready with the three paths (only when audio was written). Notices come from
// the recording's event thread, which only delivers them, never from the
// thread that reads the audio nor from the sound server's.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace quorvel::capture {

namespace notices {
struct Started {};
struct Capturing {};
struct Speakers {
  bool others;
  bool self;
  // Where on the files' timeline the new set holds from, in frames: the
  // notice itself comes a while later (the voice that opens a turn, the
  // writer's pass).
  std::uint64_t since;
};
struct Failed {
  std::string reason;
};
struct Ended {
  bool was_capturing;
};
struct Ready {
  std::string mixed_path;
  std::string others_path;
  std::string self_path;
};
}  // namespace notices

using Notice = std::variant<notices::Started, notices::Capturing, notices::Speakers, notices::Failed, notices::Ended,
                            notices::Ready>;
using NoticeSink = std::function<void(Notice)>;

}  // namespace quorvel::capture
