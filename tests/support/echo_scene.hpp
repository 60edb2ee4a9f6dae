#pragma once

// Test material for echo removal: real speech from espeak-ng in two voices,
// and a microphone that hears the user's voice plus the far side through a
// synthetic room, delayed, with echo paths that change at given moments.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

// A voice for each side, so that the two can be told apart by ear.
inline constexpr const char* kFarVoice = "en-us";
inline constexpr const char* kNearVoice = "en-gb+f3";

struct Utterance {
  double at_seconds;
  std::string text;
};

// The script of the tests and the benchmark: the far side talks throughout,
// one sentence after another; the user joins twice while it does.
extern const std::vector<Utterance> kFarTalk;
extern const std::vector<Utterance> kNearTalk;

// From `from_seconds` on, the far side reaches the microphone `delay_ms`
// late through the room drawn from `room_seed`.
struct EchoPath {
  double from_seconds;
  double delay_ms;
  unsigned room_seed;
};

using Span = std::pair<std::size_t, std::size_t>;  // samples [first, second)

struct Scene {
  unsigned rate = 0;
  std::vector<std::int16_t> reference;   // the far side as the app plays it
  std::vector<std::int16_t> near;        // the user's voice alone
  std::vector<float> echo;               // the far side as the microphone hears it
  std::vector<std::int16_t> microphone;  // both
  std::vector<Span> far_speech;          // where each side's utterances lie
  std::vector<Span> near_speech;

  std::size_t at(double seconds) const { return static_cast<std::size_t>(seconds * rate); }
};

// Speech trimmed of its leading and trailing silence, 16-bit mono at `rate`.
// Throws when espeak-ng or sox is missing.
std::vector<std::int16_t> speak(const char* voice, const std::string& text, unsigned rate);

// A room response: the direct sound, then a random tail falling 60 dB over
// 150 ms; 10 dB down in all.
std::vector<float> room_response(unsigned rate, unsigned seed);

// `seconds` long. The far side at half scale, the user 10 dB under it, which
// is where its echo lies. With no paths there is no echo (a headset).
Scene make_scene(unsigned rate, double seconds, const std::vector<Utterance>& far,
                 const std::vector<Utterance>& near, const std::vector<EchoPath>& paths);

}  // namespace quorvel::testing
