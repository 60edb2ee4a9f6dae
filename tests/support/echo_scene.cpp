#include "echo_scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

#include "dsp/fft.hpp"

namespace quorvel::testing {

const std::vector<Utterance> kFarTalk{
    {0.2, "The quarterly numbers look better than we expected this time"},
    {3.8, "Shipping delays are still the main concern for the team"},
    {7.4, "We should move the launch to the second week of March"},
    {11.0, "Marketing wants a fresh budget before they commit to anything"},
    {14.6, "Let us review the hiring plan again on Thursday morning"},
    {18.2, "I think the new supplier can handle the larger orders"},
    {21.6, "The customer survey came back with mostly good news"},
};
const std::vector<Utterance> kNearTalk{
    {9.0, "Please send the slides to everyone after the call"},
    {12.3, "The customer survey came back with mostly good news"},
};

namespace {

constexpr float kFarGain = 0.5f;
constexpr float kNearGain = 0.5f * 0.316f;
constexpr double kRoomGain = 0.1;  // -10 dB
constexpr double kTailSeconds = 0.15;

struct PipeCloser {
  void operator()(FILE* pipe) const noexcept { pclose(pipe); }
};

// The full convolution of `signal` with `response`, overlap-add through the
// library's own FFT.
std::vector<float> convolve(const std::vector<std::int16_t>& signal, const std::vector<float>& response) {
  std::size_t size = 1;
  while (size < 4 * response.size()) size *= 2;
  const std::size_t step = size - response.size() + 1;
  dsp::RealFft fft(size);
  std::vector<float> buffer(size, 0.0f);
  std::copy(response.begin(), response.end(), buffer.begin());
  dsp::Spectrum room(fft.bins()), piece(fft.bins());
  fft.forward(buffer.data(), room);
  std::vector<float> out(signal.size() + response.size(), 0.0f);
  for (std::size_t start = 0; start < signal.size(); start += step) {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    const std::size_t count = std::min(step, signal.size() - start);
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(start), count, buffer.begin());
    fft.forward(buffer.data(), piece);
    for (std::size_t k = 0; k < fft.bins(); ++k) {
      const float re = piece.re[k] * room.re[k] - piece.im[k] * room.im[k];
      piece.im[k] = piece.re[k] * room.im[k] + piece.im[k] * room.re[k];
      piece.re[k] = re;
    }
    fft.inverse(piece, buffer.data());
    for (std::size_t i = 0; i < size && start + i < out.size(); ++i) out[start + i] += buffer[i];
  }
  return out;
}

// Places each utterance at its time, scaled, and notes where it lies.
void place(std::vector<std::int16_t>& track, std::vector<Span>& spans, unsigned rate, const char* voice,
           const std::vector<Utterance>& utterances, float gain) {
  for (const auto& utterance : utterances) {
    const auto speech = speak(voice, utterance.text, rate);
    const auto start = static_cast<std::size_t>(utterance.at_seconds * rate);
    if (start + speech.size() > track.size()) throw std::invalid_argument("utterance runs past the scene");
    for (std::size_t i = 0; i < speech.size(); ++i) {
      track[start + i] = static_cast<std::int16_t>(std::lround(speech[i] * gain));
    }
    spans.emplace_back(start, start + speech.size());
  }
}

}  // namespace

std::vector<std::int16_t> speak(const char* voice, const std::string& text, unsigned rate) {
  const std::string command = std::string("espeak-ng -v ") + voice + " --stdout '" + text +
                              "' | sox -t wav - -t raw -r " + std::to_string(rate) + " -e signed -b 16 -c 1 -";
  std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::vector<std::int16_t> samples;
  std::int16_t buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, sizeof buffer[0], std::size(buffer), pipe.get())) > 0) {
    samples.insert(samples.end(), buffer, buffer + got);
  }
  const auto loud = [](std::int16_t s) { return std::abs(s) > 64; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  if (first >= last) throw std::runtime_error("no speech from " + command);
  return {first, last};
}

std::vector<float> room_response(unsigned rate, unsigned seed) {
  const auto length = static_cast<std::size_t>(kTailSeconds * rate);
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  std::vector<float> response(length);
  const double fall = std::log(1000.0) / static_cast<double>(length);  // 60 dB in amplitude
  double energy = 0.0;
  for (std::size_t i = 0; i < length; ++i) {
    response[i] = (i == 0 ? 1.0f : noise(random)) * static_cast<float>(std::exp(-fall * static_cast<double>(i)));
    energy += static_cast<double>(response[i]) * response[i];
  }
  const auto scale = static_cast<float>(std::sqrt(kRoomGain / energy));
  for (auto& tap : response) tap *= scale;
  return response;
}

Scene make_scene(unsigned rate, double seconds, const std::vector<Utterance>& far, const std::vector<Utterance>& near,
                 const std::vector<EchoPath>& paths) {
  Scene scene;
  scene.rate = rate;
  const auto length = static_cast<std::size_t>(seconds * rate);
  scene.reference.assign(length, 0);
  scene.near.assign(length, 0);
  place(scene.reference, scene.far_speech, rate, kFarVoice, far, kFarGain);
  place(scene.near, scene.near_speech, rate, kNearVoice, near, kNearGain);
  scene.echo.assign(length, 0.0f);
  for (std::size_t p = 0; p < paths.size(); ++p) {
    const std::size_t from = scene.at(paths[p].from_seconds);
    const std::size_t to = p + 1 < paths.size() ? scene.at(paths[p + 1].from_seconds) : length;
    const auto delay = static_cast<std::size_t>(paths[p].delay_ms * rate / 1000.0);
    const auto heard = convolve(scene.reference, room_response(rate, paths[p].room_seed));
    for (std::size_t i = std::max(from, delay); i < to; ++i) scene.echo[i] = heard[i - delay];
  }
  scene.microphone.resize(length);
  for (std::size_t i = 0; i < length; ++i) {
    scene.microphone[i] = static_cast<std::int16_t>(std::clamp(std::lround(scene.echo[i] + scene.near[i]), -32768L, 32767L));
  }
  return scene;
}

}  // namespace quorvel::testing
