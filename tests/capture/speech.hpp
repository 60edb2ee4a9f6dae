#pragma once

// Real speech for echo and speaker tests: a scripted conversation said by
// espeak-ng in two clearly different voices, who speaks in each 10 ms frame
// as judged from the clean voices, and how a recording of a voice compares
// with its clean original.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::testing {

enum class Talker { FarSide, User };

struct Line {
  Talker who;
  double at;  // seconds into the script
  std::string text;
};

// Each talker's part of a script, as long as the script, at `rate`, and the
// same written as 16-bit mono WAV files into `dir`. The far side's voice
// (US English) peaks at -6 dBFS, the user's (British English, female) at
// -9 dBFS, so that the user's voice and the echo together never clip.
struct Conversation {
  std::uint32_t rate = 16000;
  std::vector<std::int16_t> far_side, user;
  std::string far_side_wav, user_wav;
  // Where the far side's first sound (above -40 dBFS) lies in the script, in
  // ms: the cue the echo path lines the user's voice up with.
  long cue_ms = 0;
};

Conversation make_conversation(const std::vector<Line>& script, double seconds, const std::filesystem::path& dir,
                   std::uint32_t rate = 16000);

// Voice in each 10 ms frame of a clean voice: the frame's level is within
// 35 dB of the loudest frame's (the clean tracks are silent between lines).
std::vector<bool> voiced_frames(const std::vector<std::int16_t>& clean, std::uint32_t rate);

// Who is speaking in each frame by the events' convention, placed as the
// events place it: a talker's turn opens with a burst that holds 150 ms of
// voice (gaps under 100 ms do not break a burst), from the burst's first
// frame, and, once 300 ms pass without voice, closes after the last voice.
std::vector<bool> turns(const std::vector<bool>& voiced);

// Where `clean` lies in `recorded`: the offset in samples with
// recorded[i + offset] ~ clean[i], searched within `around` ±max_seconds on
// the 10 ms envelopes, then to the sample near the best envelope match.
long find_offset(const std::vector<std::int16_t>& clean, const std::vector<std::int16_t>& recorded, std::uint32_t rate,
                 double max_seconds, long around = 0);

// A recorded voice against its clean original near `offset`, over the 10
// ms frames in `frames` (indices into the clean track), second by second:
// each second's frames are found within kMaxShiftMs of `offset` (a stream's
// line may move that much within a recording), and a short filter there (a
// few ms either side, for what the servers' resamplers do to the timing
// within a sample), fitted by least squares, maps the clean voice onto the
// recording; what the filter gives is the voice as recorded, what it leaves
// is everything else (echo, distortion, noise). Each second's offset from
// `offset` goes to `offsets` when given.
constexpr long kMaxShiftMs = 50;
struct VoiceFit {
  double voice_db = -200;     // level of the fitted voice, dBFS
  double residual_db = -200;  // level of what is left, dBFS
};
VoiceFit fit_voice(const std::vector<std::int16_t>& clean, const std::vector<std::int16_t>& recorded, long offset,
                   const std::vector<std::size_t>& frames, std::uint32_t rate, std::vector<long>* offsets = nullptr);

// Level in dBFS (of a full-scale square wave: 0 dB) of `samples` over the
// 10 ms frames in `frames`, each moved by `offset` samples.
double level_db(const std::vector<std::int16_t>& samples, const std::vector<std::size_t>& frames, long offset,
                std::uint32_t rate);

}  // namespace quorvel::testing
