#pragma once

// What independent readers make of the files the capture writes: Python's
// wave module and soxi of a WAV file; flac, soundfile, opusinfo, ffprobe
// and ffmpeg of a FLAC or Ogg Opus one.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::testing {

struct WavProbe {
  bool ok = false;  // the reader opened the file and read all its frames
  int channels = 0;
  int sample_width = 0;
  std::uint32_t rate = 0;
  std::uint64_t frames = 0;
  std::uint64_t file_size = 0;
  std::vector<std::int16_t> samples;
  std::string error;
};

WavProbe probe_wav(const std::string& path);

// soxi's sample count, or -1 when it rejects the file.
long long soxi_samples(const std::string& path);

// A FLAC or Ogg Opus track as the tools decode it (see encoded_probe.py).
struct DecodedTrack {
  bool ok = false;          // every tool accepted the file and they agree
  std::uint32_t rate = 0;   // of `samples`: the file's rate for FLAC, 48 kHz for Opus
  std::uint32_t input_rate = 0;  // what the header says was recorded
  std::vector<std::int16_t> samples;
  std::string error;
  double seconds() const { return rate == 0 ? 0 : static_cast<double>(samples.size()) / rate; }
};

DecodedTrack decode_track(const std::string& path);

}  // namespace quorvel::testing
