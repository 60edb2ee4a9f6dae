#include "wav_probe.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace quorvel::testing {
namespace {

struct Output {
  int status;
  std::string text;
};

Output run(const std::string& command) {
  Output out{-1, {}};
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.text.append(buffer.data(), n);
  out.status = ::pclose(pipe.release());
  return out;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The samples a probe script wrote to `raw`; the file is removed.
std::vector<std::int16_t> take_samples(const std::string& raw) {
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(raw.c_str());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(samples.size() * 2),
            reinterpret_cast<char*>(samples.data()));
  return samples;
}

// Beside the test's own files, not the recording's: that disk may be full.
std::string raw_path() {
  return (std::filesystem::temp_directory_path() / ("quorvel-probe-" + std::to_string(::getpid()) + ".raw")).string();
}

}  // namespace

WavProbe probe_wav(const std::string& path) {
  WavProbe probe;
  const std::string raw = raw_path();
  const Output out = run("python3 " + quoted(QUORVEL_WAV_PROBE) + " " + quoted(path) + " " + quoted(raw) + " 2>&1");
  if (out.status != 0) {
    probe.error = out.text;
    std::remove(raw.c_str());
    return probe;
  }
  std::uint64_t read = 0;
  std::istringstream fields(out.text);
  std::string field;
  while (fields >> field) {
    const auto eq = field.find('=');
    const std::string key = field.substr(0, eq);
    const unsigned long long value = std::stoull(field.substr(eq + 1));
    if (key == "channels") probe.channels = static_cast<int>(value);
    if (key == "sampwidth") probe.sample_width = static_cast<int>(value);
    if (key == "framerate") probe.rate = static_cast<std::uint32_t>(value);
    if (key == "nframes") probe.frames = value;
    if (key == "read") read = value;
    if (key == "size") probe.file_size = value;
  }
  probe.samples = take_samples(raw);
  probe.ok = read == probe.frames * static_cast<std::uint64_t>(probe.sample_width * probe.channels);
  if (!probe.ok) probe.error = "the header promises more frames than the file holds: " + out.text;
  return probe;
}

long long soxi_samples(const std::string& path) {
  const Output out = run("soxi -s " + quoted(path) + " 2>/dev/null");
  if (out.status != 0 || out.text.empty()) return -1;
  return std::stoll(out.text);
}


DecodedTrack decode_track(const std::string& path) {
  DecodedTrack track;
  const std::string script = (std::filesystem::path(QUORVEL_WAV_PROBE).parent_path() / "encoded_probe.py").string();
  const std::string raw = raw_path();
  const Output out = run("python3 " + quoted(script) + " " + quoted(path) + " " + quoted(raw) + " 2>&1");
  if (out.status != 0) {
    track.error = out.text;
    std::remove(raw.c_str());
    return track;
  }
  std::istringstream fields(out.text);
  std::string field;
  while (fields >> field) {
    const auto eq = field.find('=');
    const auto value = static_cast<std::uint32_t>(std::stoul(field.substr(eq + 1)));
    if (field.rfind("rate=", 0) == 0) track.rate = value;
    if (field.rfind("input_rate=", 0) == 0) track.input_rate = value;
  }
  track.samples = take_samples(raw);
  track.ok = true;
  return track;
}

}  // namespace quorvel::testing
