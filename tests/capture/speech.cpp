#include "speech.hpp"

#include "echo_scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace quorvel::testing {

namespace fs = std::filesystem;

namespace {

struct PipeCloser {
  void operator()(FILE* pipe) const { pclose(pipe); }
};
using Pipe = std::unique_ptr<FILE, PipeCloser>;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string raw_format(std::uint32_t rate) {
  return "-t raw -r " + std::to_string(rate) + " -e signed -b 16 -c 1";
}

void write_wav(const std::vector<std::int16_t>& samples, const std::string& path, std::uint32_t rate) {
  Pipe pipe(popen(("sox " + raw_format(rate) + " - " + quoted(path)).c_str(), "w"));
  if (!pipe || fwrite(samples.data(), 2, samples.size(), pipe.get()) != samples.size()) {
    throw std::runtime_error("sox failed to write " + path);
  }
}

// Scales `samples` so that its peak is `peak` of full scale.
void normalize(std::vector<std::int16_t>& samples, double peak) {
  int loudest = 1;
  for (std::int16_t v : samples) loudest = std::max(loudest, std::abs(int{v}));
  const double scale = peak * 32767.0 / loudest;
  for (auto& v : samples) v = static_cast<std::int16_t>(std::lrint(v * scale));
}

double frame_energy(const std::vector<std::int16_t>& samples, long from, std::size_t length) {
  double sum = 0;
  for (long i = from; i < from + static_cast<long>(length); ++i) {
    if (i >= 0 && i < static_cast<long>(samples.size())) sum += double(samples[i]) * samples[i];
  }
  return sum;
}

std::vector<double> envelope(const std::vector<std::int16_t>& samples, std::size_t frame) {
  std::vector<double> out(samples.size() / frame);
  for (std::size_t f = 0; f < out.size(); ++f) out[f] = std::sqrt(frame_energy(samples, long(f * frame), frame) / frame);
  return out;
}

}  // namespace

Conversation make_conversation(const std::vector<Line>& script, double seconds, const fs::path& dir, std::uint32_t rate) {
  Conversation out;
  out.rate = rate;
  const auto length = static_cast<std::size_t>(seconds * rate);
  out.far_side.assign(length, 0);
  out.user.assign(length, 0);
  for (const Line& line : script) {
    auto& track = line.who == Talker::FarSide ? out.far_side : out.user;
    const auto said = speak(line.who == Talker::FarSide ? kFarVoice : kNearVoice, line.text, rate);
    const auto at = static_cast<std::size_t>(line.at * rate);
    for (std::size_t i = 0; i < said.size() && at + i < length; ++i) {
      track[at + i] = static_cast<std::int16_t>(std::clamp(track[at + i] + said[i], -32768, 32767));
    }
  }
  normalize(out.far_side, 0.5);
  normalize(out.user, 0.35);
  out.far_side_wav = (dir / "far_side.wav").string();
  out.user_wav = (dir / "user.wav").string();
  write_wav(out.far_side, out.far_side_wav, rate);
  write_wav(out.user, out.user_wav, rate);
  const auto first = std::find_if(out.far_side.begin(), out.far_side.end(), [](std::int16_t v) { return std::abs(v) >= 328; });
  out.cue_ms = static_cast<long>((first - out.far_side.begin()) * 1000 / rate);
  return out;
}

std::vector<bool> voiced_frames(const std::vector<std::int16_t>& clean, std::uint32_t rate) {
  const std::size_t frame = rate / 100;
  std::vector<double> energies(clean.size() / frame);
  for (std::size_t f = 0; f < energies.size(); ++f) energies[f] = frame_energy(clean, long(f * frame), frame);
  const double loudest = *std::max_element(energies.begin(), energies.end());
  std::vector<bool> voiced(energies.size());
  for (std::size_t f = 0; f < energies.size(); ++f) voiced[f] = energies[f] > loudest * std::pow(10.0, -3.5);
  return voiced;
}

std::vector<bool> turns(const std::vector<bool>& voiced) {
  constexpr std::size_t kOpen = 15, kBurstGap = 10, kHangover = 30;
  std::vector<bool> speaking(voiced.size());
  bool open = false;
  std::size_t burst = 0, burst_start = 0, last_voice = 0;
  for (std::size_t f = 0; f < voiced.size(); ++f) {
    if (voiced[f]) {
      // A burst counts its voiced frames until a gap of kBurstGap.
      if (burst > 0 && f - last_voice < kBurstGap) {
        ++burst;
      } else {
        burst = 1;
        burst_start = f;
      }
      last_voice = f;
      if (!open && burst >= kOpen) {
        open = true;
        std::fill(speaking.begin() + static_cast<long>(burst_start), speaking.begin() + static_cast<long>(f), true);
      }
    } else if (open && f - last_voice >= kHangover) {
      open = false;
      burst = 0;
      std::fill(speaking.begin() + static_cast<long>(last_voice + 1), speaking.begin() + static_cast<long>(f), false);
    }
    speaking[f] = open;
  }
  return speaking;
}

long find_offset(const std::vector<std::int16_t>& clean, const std::vector<std::int16_t>& recorded, std::uint32_t rate,
                 double max_seconds, long around) {
  const std::size_t frame = rate / 100;
  const auto a = envelope(clean, frame), b = envelope(recorded, frame);
  const long reach = static_cast<long>(max_seconds * 100);
  const long middle = around / long(frame);
  long coarse = middle;
  double best = -1;
  for (long lag = middle - reach; lag <= middle + reach; ++lag) {
    double score = 0;
    for (long i = std::max(0L, -lag); i < static_cast<long>(a.size()) && i + lag < static_cast<long>(b.size()); ++i) {
      score += a[i] * b[i + lag];
    }
    if (score > best) best = score, coarse = lag;
  }
  // To the sample, within 5 frames, over the loudest 2 s of the clean voice.
  const long window = 2 * rate;
  long start = 0;
  double loudest = -1;
  for (long s = 0; s + window <= static_cast<long>(clean.size()); s += window / 4) {
    const double e = frame_energy(clean, s, window);
    if (e > loudest) loudest = e, start = s;
  }
  long fine = coarse * long(frame);
  best = -1e300;
  for (long lag = (coarse - 5) * long(frame); lag <= (coarse + 5) * long(frame); ++lag) {
    double score = 0;
    for (long i = start; i < start + window && i < static_cast<long>(clean.size()); ++i) {
      if (i + lag >= 0 && i + lag < static_cast<long>(recorded.size())) score += double(clean[i]) * recorded[i + lag];
    }
    if (score > best) best = score, fine = lag;
  }
  return fine;
}

namespace {

// Energies of one least-squares fit (see fit_voice) over `frames` at `offset`.
struct FitEnergies {
  double voice = 0, residual = 0, count = 0;
};

FitEnergies fit_at(const std::vector<std::int16_t>& clean, const std::vector<std::int16_t>& recorded, long offset,
                   const std::vector<std::size_t>& frames, std::uint32_t rate) {
  constexpr int kBefore = 8, kTaps = 24;  // 0.5 ms before the offset to 1 ms after, at 16 kHz
  const std::size_t frame = rate / 100;
  auto clean_at = [&](long i) { return i >= 0 && i < static_cast<long>(clean.size()) ? double(clean[i]) : 0.0; };
  auto recorded_at = [&](long i) { return i >= 0 && i < static_cast<long>(recorded.size()) ? double(recorded[i]) : 0.0; };
  // recorded[n + offset] ~ sum_k h[k] clean[n - k + kBefore]: normal equations.
  std::vector<double> r(kTaps * kTaps, 0.0), p(kTaps, 0.0);
  for (std::size_t f : frames) {
    for (long n = long(f * frame); n < long((f + 1) * frame); ++n) {
      double x[kTaps];
      for (int k = 0; k < kTaps; ++k) x[k] = clean_at(n - k + kBefore);
      const double y = recorded_at(n + offset);
      for (int j = 0; j < kTaps; ++j) {
        p[j] += x[j] * y;
        for (int k = 0; k < kTaps; ++k) r[j * kTaps + k] += x[j] * x[k];
      }
    }
  }
  // Gaussian elimination with partial pivoting; a touch of ridge for frames
  // the voice never fills.
  for (int j = 0; j < kTaps; ++j) r[j * kTaps + j] += 1e-6 * (r[j * kTaps + j] + 1.0);
  std::vector<double> h = p;
  for (int c = 0; c < kTaps; ++c) {
    int pivot = c;
    for (int i = c + 1; i < kTaps; ++i) {
      if (std::abs(r[i * kTaps + c]) > std::abs(r[pivot * kTaps + c])) pivot = i;
    }
    for (int k = 0; k < kTaps; ++k) std::swap(r[c * kTaps + k], r[pivot * kTaps + k]);
    std::swap(h[c], h[pivot]);
    for (int i = c + 1; i < kTaps; ++i) {
      const double factor = r[i * kTaps + c] / r[c * kTaps + c];
      for (int k = c; k < kTaps; ++k) r[i * kTaps + k] -= factor * r[c * kTaps + k];
      h[i] -= factor * h[c];
    }
  }
  for (int c = kTaps - 1; c >= 0; --c) {
    for (int k = c + 1; k < kTaps; ++k) h[c] -= r[c * kTaps + k] * h[k];
    h[c] /= r[c * kTaps + c];
  }
  FitEnergies out;
  for (std::size_t f : frames) {
    for (long n = long(f * frame); n < long((f + 1) * frame); ++n) {
      double fitted = 0;
      for (int k = 0; k < kTaps; ++k) fitted += h[k] * clean_at(n - k + kBefore);
      const double left = recorded_at(n + offset) - fitted;
      out.voice += fitted * fitted;
      out.residual += left * left;
      ++out.count;
    }
  }
  return out;
}

// The offset within `around` ±`reach` samples where the clean voice over
// `frames` matches the recording best (the peak of their correlation).
long local_offset(const std::vector<std::int16_t>& clean, const std::vector<std::int16_t>& recorded, long around,
                  long reach, const std::vector<std::size_t>& frames, std::uint32_t rate) {
  const long frame = long(rate / 100);
  long best_lag = around;
  double best = -1e300;
  for (long lag = around - reach; lag <= around + reach; ++lag) {
    double score = 0;
    for (std::size_t f : frames) {
      for (long n = long(f) * frame; n < long(f + 1) * frame; ++n) {
        const long m = n + lag;
        if (n < static_cast<long>(clean.size()) && m >= 0 && m < static_cast<long>(recorded.size())) {
          score += double(clean[n]) * recorded[m];
        }
      }
    }
    if (score > best) best = score, best_lag = lag;
  }
  return best_lag;
}

}  // namespace

VoiceFit fit_voice(const std::vector<std::int16_t>& clean, const std::vector<std::int16_t>& recorded, long offset,
                   const std::vector<std::size_t>& frames, std::uint32_t rate, std::vector<long>* offsets) {
  // Second by second, each at its own offset near `offset`: a stream's line
  // may move within a recording, and that is not what the level measures.
  const long reach = long(rate) * kMaxShiftMs / 1000;
  FitEnergies total;
  for (std::size_t i = 0; i < frames.size();) {
    std::vector<std::size_t> second;
    const std::size_t which = frames[i] / 100;
    for (; i < frames.size() && frames[i] / 100 == which; ++i) second.push_back(frames[i]);
    const long at = local_offset(clean, recorded, offset, reach, second, rate);
    if (offsets) offsets->push_back(at - offset);
    const FitEnergies part = fit_at(clean, recorded, at, second, rate);
    total.voice += part.voice;
    total.residual += part.residual;
    total.count += part.count;
  }
  auto db = [&](double energy) {
    return 10 * std::log10(std::max(energy / std::max(total.count, 1.0), 1e-3) / (32768.0 * 32768.0));
  };
  return {db(total.voice), db(total.residual)};
}

double level_db(const std::vector<std::int16_t>& samples, const std::vector<std::size_t>& frames, long offset,
                std::uint32_t rate) {
  const std::size_t frame = rate / 100;
  double energy = 0;
  for (std::size_t f : frames) energy += frame_energy(samples, long(f * frame) + offset, frame);
  const double count = std::max<double>(1.0, double(frames.size() * frame));
  return 10 * std::log10(std::max(energy / count, 1e-3) / (32768.0 * 32768.0));
}

}  // namespace quorvel::testing
