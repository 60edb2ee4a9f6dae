#pragma once

// What an independent reader (Python's wave module, soxi) makes of a WAV
// file written by the capture.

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

}  // namespace quorvel::testing
