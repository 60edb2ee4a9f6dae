#include "dsp/echo_canceller.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dsp/vector_clones.hpp"

namespace quorvel::dsp {

namespace {

constexpr double kTailSeconds = 0.2;     // the filter's length after its start
constexpr double kMarginSeconds = 0.04;  // of it, before the delay found (which runs a block or three late)
constexpr double kMaxDelaySeconds = 0.5;
// The background's step, of normalised least mean squares per bin, and the
// regularisation in its normaliser: the power of a -70 dBFS white noise.
constexpr float kStep = 1.0f;
constexpr float kQuietAmplitude = 10.0f;
// An error in a bin far above what echo of the reference the filter holds
// there could leave is the user's voice, not echo. Learnt at the full step
// it throws the background about, into a fit of the voice that stays long
// after: where the echo had just moved, so that the foreground no longer
// held it, such a background was taken and the output was over 20 dB
// louder than the microphone for seconds. The step is scaled down so that
// an error counts at most as much as one of this share of the reference's
// power over the filter in that bin (over the 200 ms of a steady sound,
// some 11 dB under the reference's own).
constexpr float kMostErrorOverReference = 0.003f;
// Proportionate steps: a partition learns in proportion to its share of
// the response, which suits a room's decaying tail, for half of its step;
// the other half is even, so that a quiet partition still learns.
constexpr float kEven = 0.5f;
constexpr std::size_t kShareEvery = 4;
constexpr std::size_t kConstrainedPerBlock = 1;
// Learning once from each block, as it comes, leaves most of what speech
// could teach unlearnt: its spectrum is coloured and changes block by
// block. For a while after the filter is placed on the echo, and after a
// new path, the background also learns again from blocks it has seen,
// drawn at random from the last seconds of the far side's speech, which
// brings it near the least-squares fit of all it has heard. Every other
// such step constrains one partition, in turn. Replays start only once
// some speech of the path is held: drawn again and again from a few
// blocks, they leave the filter fitting those and slower to learn the rest.
// That is counted in the far side's speech, not in time, so that the
// replays cover the same part of a path's first words however soon its
// delay is found.
constexpr double kReplaySeconds = 4.0;       // of history to draw from
constexpr double kReplayAfterSeconds = 0.8;  // of the path's speech held
constexpr double kReplayForSeconds = 3.5;    // of blocks in which they run
constexpr double kReplayWhileBelow = 0.5;  // the background's error over the microphone's power
// Replays per block: 12 bring the filter to 40 dB within 3 s of the far
// side's first word on a real server's echo, where 6 left it at 26-30 dB
// in some runs. At 48 kHz, before the steps were bounded, more than 6 fitted
// the first blocks closely and were no faster; bounded, 12 help there too.
constexpr std::size_t kReplaysPerBlock = 12;
// Smoothing of both filters' error powers, per block (some 80 ms: over
// less, a background thrown about by the user's voice can seem to remove
// more), and how much better or worse it must do to be taken or dropped.
constexpr double kErrorSmoothing = 0.9;
constexpr double kTakeBelow = 0.5;
constexpr double kDropAbove = 8.0;
// While the foreground removes far less than it lately did and its
// estimate still matches what is heard, the user is talking over the far
// side. The background, which learns from every block at a full step, then
// fits part of the user's voice over the blocks it saw, and seems a few dB
// better while it has lost the echo: taken then, it cost 30 dB of removal
// for the seconds after. So it is taken then only once it is far better.
// (An echo that changed no longer matches the estimate, and is learnt
// again as a new path, once the foreground had removed kMovedAfterRemoving.)
constexpr double kDisturbedBelow = 0.0316;  // -15 dB of the best lately
constexpr double kTakeBelowDisturbed = 0.1;
constexpr double kBestFallDbPerSecond = 3.0;
constexpr double kMovedAfterRemoving = 100.0;  // 20 dB
// An echo that moved within the filter's reach has most often moved as a
// whole: a side re-placed on the timeline by a few milliseconds. Once some
// of the far side's speech has been heard since, the filter as it was is
// set against the microphone at every lag up to kMoveSeconds either way;
// where its estimate then matches what was heard to kMoveMatch (a
// correlation), the filter is moved by that lag, and holds the echo again
// at once, where learning it anew takes seconds, or longer if the user
// talks meanwhile.
constexpr double kMoveSeconds = 0.012;
constexpr double kMoveHeardSeconds = 0.3;  // of the far side's speech, since the move
constexpr double kMoveMatch = 0.5;
// The foreground's estimate still matches the echo while its correlation
// with the microphone is at least half its power, over some 0.4 s.
constexpr double kFitSmoothing = 0.98;
constexpr double kFitting = 0.5;

// Voice of the user counts only this far above the echo that may be left.
constexpr double kSelfOverEcho = 31.6;  // 15 dB
// The aligned reference's power is held over the room's tail, falling 3 dB
// per 10 ms; the coupling falls at most 3 dB a frame, and climbs 6 dB a
// second when nothing holds it down.
constexpr double kEnvelopeFallDbPer10ms = 3.0;
constexpr double kCouplingFall = 0.5011872336272722;    // -3 dB
constexpr double kCouplingRise = 1.0139127970110130;    // +0.06 dB
constexpr double kQuietMeanSquare = 32768.0 * 32768.0 * 1e-6;  // -60 dBFS

std::size_t block_for(unsigned rate) {
  std::size_t block = 1;
  while (block * 2 <= rate / 100) block *= 2;
  return block;
}

std::size_t blocks_in(double seconds, unsigned rate, std::size_t block) {
  return static_cast<std::size_t>(std::ceil(seconds * rate / static_cast<double>(block)));
}


// The loops over bins take restrict-qualified pointer parameters, which
// the compiler trusts (on locals it still checks for overlap at run time)
// so that they vectorise plainly.

// sum += w x and power += gain |x|^2, in one pass over x
QUORVEL_VECTOR_CLONES
void multiply_add_power(std::size_t n, const float* __restrict__ wr, const float* __restrict__ wi,
                        const float* __restrict__ xr, const float* __restrict__ xi, float* __restrict__ sr,
                        float* __restrict__ si, float gain, float* __restrict__ power) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    sr[k] += wr[k] * xr[k] - wi[k] * xi[k];
    si[k] += wr[k] * xi[k] + wi[k] * xr[k];
    power[k] += gain * (xr[k] * xr[k] + xi[k] * xi[k]);
  }
}

// The same for two filters on one x: a += v x, b += w x.
QUORVEL_VECTOR_CLONES
void multiply_add_power(std::size_t n, const float* __restrict__ vr, const float* __restrict__ vi,
                        const float* __restrict__ wr, const float* __restrict__ wi, const float* __restrict__ xr,
                        const float* __restrict__ xi, float* __restrict__ ar, float* __restrict__ ai,
                        float* __restrict__ br, float* __restrict__ bi, float gain,
                        float* __restrict__ power) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    ar[k] += vr[k] * xr[k] - vi[k] * xi[k];
    ai[k] += vr[k] * xi[k] + vi[k] * xr[k];
    br[k] += wr[k] * xr[k] - wi[k] * xi[k];
    bi[k] += wr[k] * xi[k] + wi[k] * xr[k];
    power[k] += gain * (xr[k] * xr[k] + xi[k] * xi[k]);
  }
}

// w += gain conj(x) e
QUORVEL_VECTOR_CLONES
void conjugate_multiply_add(std::size_t n, const float* __restrict__ xr, const float* __restrict__ xi,
                            const float* __restrict__ er, const float* __restrict__ ei, float gain,
                            float* __restrict__ wr, float* __restrict__ wi) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    wr[k] += gain * (xr[k] * er[k] + xi[k] * ei[k]);
    wi[k] += gain * (xr[k] * ei[k] - xi[k] * er[k]);
  }
}

void conjugate_multiply_add(const Spectrum& x, const Spectrum& e, float gain, Spectrum& w) noexcept {
  conjugate_multiply_add(x.bins(), x.re.data(), x.im.data(), e.re.data(), e.im.data(), gain, w.re.data(),
                         w.im.data());
}

float power_of(const Spectrum& x) noexcept {
  float sum = 0.0f;
  for (std::size_t k = 0; k < x.bins(); ++k) sum += x.re[k] * x.re[k] + x.im[k] * x.im[k];
  return sum;
}

// Exact (the squares of 16-bit samples are whole numbers), and, unlike a
// sum in floating point, free to be taken many at a time.
QUORVEL_VECTOR_CLONES
std::uint64_t sum_of_squares(std::span<const std::int16_t> samples) noexcept {
  std::uint64_t sum = 0;
  for (const std::int16_t sample : samples) sum += static_cast<std::uint64_t>(std::int32_t{sample} * sample);
  return sum;
}

// To the nearest sample, halves away from zero, within the 16 bits (not a
// number: the lowest): what clamping the library's lround gives, without
// its call per sample, some 2 % of the canceller's time.
std::int16_t to_sample(float value) noexcept {
  const float v = value > -32768.0f ? std::min(value, 32767.0f) : -32768.0f;
  const auto whole = static_cast<int>(v);  // towards zero
  const float rest = v - static_cast<float>(whole);
  return static_cast<std::int16_t>(whole + (rest >= 0.5f ? 1 : 0) - (rest <= -0.5f ? 1 : 0));
}

}  // namespace

struct EchoCanceller::Filter {
  explicit Filter(unsigned rate);

  // One block of both sides; `out` gets the cleaned microphone.
  void run(const std::int16_t* reference, const std::int16_t* microphone, std::int16_t* out);
  // `filter`'s echo estimate for block `at` into `echo`, and the
  // reference's power per bin over the filter, weighted for each
  // partition's step, added to `power`.
  void estimate(const std::vector<Spectrum>& filter, std::size_t at, Spectrum& echo, float* power) const;
  // Both filters' estimates for the newest block, and its power into
  // `normaliser`, in one pass over the reference.
  void estimate_both();
  // The background learns from `at`'s error, whose time samples are in the
  // second half of `error_time` (the first half zero), with `power` from
  // estimate(), constraining `constrain_count` partitions.
  void learn(std::size_t at, const std::vector<float>& error_time, const std::vector<float>& power,
             std::size_t constrain_count);
  // The background learns again from a past block of the current path.
  void replay();
  // Follows the delay finder, keeping what the filters learnt where it lines up.
  void realign();
  // A new echo path from this block on: replays draw from it alone.
  void learn_anew();
  // The echo moved within reach: by how much, against the filter as it was
  // (see kMoveSeconds), and the filters moved with it if that is clear.
  void follow_move();
  // `filter` later by `lag` samples (earlier if negative), as far as it reaches.
  void delay(std::vector<Spectrum>& filter, long lag);
  void constrain(Spectrum& partition);

  const std::size_t block;
  const std::size_t size;
  const std::size_t partitions;
  const std::size_t margin;
  const std::size_t max_lag;
  RealFft fft;
  DelayFinder finder;

  std::vector<Spectrum> reference;     // by block, ring
  std::vector<float> reference_power;  // mean square, by block, ring
  std::vector<float> heard;            // the microphone's samples, by block, ring
  std::vector<Spectrum> foreground;    // by partition
  std::vector<Spectrum> background;
  Spectrum microphone_spectrum;
  Spectrum echo_foreground;
  Spectrum echo_background;
  Spectrum error;
  Spectrum replay_echo;
  std::vector<float> normaliser;
  std::vector<float> replay_normaliser;
  std::vector<float> gain;  // by partition
  std::vector<float> window;
  std::vector<float> time;
  std::vector<float> previous_reference;
  std::vector<float> previous_microphone;
  std::vector<float> cleaned;
  std::vector<float> replay_error;

  std::size_t blocks = 0;
  std::size_t constrained = 0;  // partitions constrained so far, for the turn
  // The foreground as it was when its estimate stopped matching, and the
  // most it had lately removed, while that move is still to be measured.
  std::vector<Spectrum> before_move;
  bool move_pending = false;
  double best_before_move = 1.0;
  const std::size_t move_lags;
  const std::size_t move_heard;
  // What the filter as it was would have removed since the move, and what
  // the microphone heard.
  std::vector<float> move_estimate;
  std::vector<float> move_microphone;
  std::vector<float> response;  // a filter's impulse response, partition after partition
  // Blocks before `learnt_from` belong to an earlier echo path, which has
  // had `voiced_held` blocks of the far side's speech since. Replays are due
  // once the filter is placed on a path, and then run in `replays_left`
  // more blocks: only blocks in which they may run count, so that the user
  // talking over the far side does not use them up.
  std::size_t learnt_from = 0;
  std::size_t voiced_held = 0;
  bool replays_due = false;
  std::size_t replays_left = 0;
  const std::size_t replay_blocks;
  const std::size_t replay_after;
  std::uint32_t draw = 1;
  std::size_t offset = 0;  // blocks between the reference and the filter's start
  bool aligned = false;    // by the delay finder, once at least
  double error_foreground = 0.0;
  double error_background = 0.0;
  double microphone_power = 0.0;  // smoothed as the errors are
  // The most the foreground has lately removed (the microphone's power over
  // its error), falling kBestFallDbPerSecond.
  double best_removal = 1.0;
  const double best_fall;
  // The foreground's estimate against the microphone, and its power.
  double fit = 0.0;
  double fit_power = 0.0;
  double envelope = 0.0;  // of the aligned reference
  double envelope_fall;
  float regularisation;

  // Both sides' samples waiting for a whole block, and cleaned ones waiting
  // to be handed out.
  std::vector<std::int16_t> pending_reference;
  std::vector<std::int16_t> pending_microphone;
  std::vector<std::int16_t> ready;
};

EchoCanceller::Filter::Filter(unsigned rate)
    : block(block_for(rate)),
      size(2 * block),
      partitions(blocks_in(kTailSeconds, rate, block)),
      margin(blocks_in(kMarginSeconds, rate, block)),
      max_lag(blocks_in(kMaxDelaySeconds, rate, block)),
      fft(size),
      finder(rate, size, max_lag),
      reference(max_lag + blocks_in(kReplaySeconds, rate, block) + partitions + 1, Spectrum(block + 1)),
      reference_power(reference.size(), 0.0f),
      heard(reference.size() * block, 0.0f),
      foreground(partitions, Spectrum(block + 1)),
      background(partitions, Spectrum(block + 1)),
      microphone_spectrum(block + 1),
      echo_foreground(block + 1),
      echo_background(block + 1),
      error(block + 1),
      replay_echo(block + 1),
      normaliser(block + 1),
      replay_normaliser(block + 1),
      gain(partitions, 1.0f),
      window(size),
      time(size),
      previous_reference(block),
      previous_microphone(block),
      cleaned(block),
      replay_error(size),
      before_move(partitions, Spectrum(block + 1)),
      move_lags(static_cast<std::size_t>(kMoveSeconds * rate)),
      move_heard(blocks_in(kMoveHeardSeconds, rate, block)),
      move_estimate(move_heard * block),
      move_microphone(move_heard * block),
      response(partitions * block),
      replay_blocks(blocks_in(kReplayForSeconds, rate, block)),
      replay_after(blocks_in(kReplayAfterSeconds, rate, block)),
      best_fall(std::pow(10.0, -kBestFallDbPerSecond * static_cast<double>(block) / rate / 10.0)),
      envelope_fall(std::pow(10.0, -kEnvelopeFallDbPer10ms * static_cast<double>(block) * 100.0 / rate / 10.0)),
      regularisation(static_cast<float>(partitions * size) * kQuietAmplitude * kQuietAmplitude),
      ready(block, 0) {
  pending_reference.reserve(block);
  pending_microphone.reserve(block);
}

void EchoCanceller::Filter::constrain(Spectrum& partition) {
  // A partition's response must fit in one block; what the circular
  // convolution put in the other half is noise.
  fft.inverse(partition, time.data());
  std::fill(time.begin() + static_cast<std::ptrdiff_t>(block), time.end(), 0.0f);
  fft.forward(time.data(), partition);
}

void EchoCanceller::Filter::estimate(const std::vector<Spectrum>& filter, std::size_t at, Spectrum& echo,
                                     float* power) const {
  echo.clear();
  for (std::size_t p = 0; p < partitions && offset + p <= at; ++p) {
    const Spectrum& x = reference[(at - offset - p) % reference.size()];
    const Spectrum& w = filter[p];
    multiply_add_power(x.bins(), w.re.data(), w.im.data(), x.re.data(), x.im.data(), echo.re.data(), echo.im.data(),
                       gain[p], power);
  }
}

void EchoCanceller::Filter::estimate_both() {
  echo_foreground.clear();
  echo_background.clear();
  for (std::size_t p = 0; p < partitions && offset + p <= blocks; ++p) {
    const Spectrum& x = reference[(blocks - offset - p) % reference.size()];
    const Spectrum& v = foreground[p];
    const Spectrum& w = background[p];
    multiply_add_power(x.bins(), v.re.data(), v.im.data(), w.re.data(), w.im.data(), x.re.data(), x.im.data(),
                       echo_foreground.re.data(), echo_foreground.im.data(), echo_background.re.data(),
                       echo_background.im.data(), gain[p], normaliser.data());
  }
}

void EchoCanceller::Filter::learn(std::size_t at, const std::vector<float>& error_time,
                                  const std::vector<float>& power, std::size_t constrain_count) {
  fft.forward(error_time.data(), error);
  for (std::size_t k = 0; k < error.bins(); ++k) {
    float step = kStep / power[k];
    const float most = kMostErrorOverReference * power[k];
    const float squared = error.re[k] * error.re[k] + error.im[k] * error.im[k];
    if (squared > most) step *= std::sqrt(most / squared);
    error.re[k] *= step;
    error.im[k] *= step;
  }
  for (std::size_t p = 0; p < partitions && offset + p <= at; ++p) {
    conjugate_multiply_add(reference[(at - offset - p) % reference.size()], error, gain[p], background[p]);
  }
  // Constraining every partition at every step would cost two transforms
  // each; a few a step, in turn, keep them all clean enough.
  for (std::size_t c = 0; c < constrain_count; ++c) constrain(background[constrained++ % partitions]);
}

void EchoCanceller::Filter::replay() {
  const std::size_t ring = reference.size();
  // The blocks of the current path whose reference and microphone are
  // still held.
  std::size_t first = std::max(learnt_from, offset);
  if (blocks + offset + partitions >= ring) first = std::max(first, blocks + offset + partitions + 1 - ring);
  if (first > blocks) return;
  const std::size_t span = blocks - first + 1;
  for (std::size_t done = 0, tries = 0; done < kReplaysPerBlock && tries < 4 * kReplaysPerBlock; ++tries) {
    draw = draw * 1664525u + 1013904223u;  // a linear congruential draw
    const std::size_t at = first + (draw >> 8) % span;
    // A block whose echo comes from silence teaches nothing.
    float loudest = 0.0f;
    for (std::size_t p = 0; p < partitions && offset + p <= at; ++p) {
      loudest = std::max(loudest, reference_power[(at - offset - p) % ring]);
    }
    if (loudest < kQuietMeanSquare) continue;
    ++done;
    std::fill(replay_normaliser.begin(), replay_normaliser.end(), regularisation);
    estimate(background, at, replay_echo, replay_normaliser.data());
    fft.inverse(replay_echo, replay_error.data());
    const float* microphone = &heard[(at % ring) * block];
    for (std::size_t i = 0; i < block; ++i) {
      replay_error[i] = 0.0f;
      replay_error[block + i] = microphone[i] - replay_error[block + i];
    }
    learn(at, replay_error, replay_normaliser, done % 2);
  }
}

void EchoCanceller::Filter::follow_move() {
  const std::size_t ring = reference.size();
  // The last move_heard blocks, all since the move: its far-side speech,
  // counted from the move on, is that long at least.
  const std::size_t first = blocks + 1 - move_heard;
  move_pending = false;
  for (std::size_t i = 0; i < move_heard; ++i) {
    // (The power goes to the replays' scratch, which they fill afresh.)
    estimate(before_move, first + i, replay_echo, replay_normaliser.data());
    fft.inverse(replay_echo, time.data());
    const auto at = static_cast<std::ptrdiff_t>(i * block);
    std::copy_n(time.begin() + static_cast<std::ptrdiff_t>(block), block, move_estimate.begin() + at);
    std::copy_n(&heard[((first + i) % ring) * block], block, move_microphone.begin() + at);
  }
  // Over the samples that every lag sets against the estimate (0.3 s
  // holds many more than 2 * 12 ms).
  const auto lags = static_cast<std::ptrdiff_t>(move_lags);
  const auto n = static_cast<std::ptrdiff_t>(move_heard * block);
  const float* y = move_estimate.data();
  const float* d = move_microphone.data();
  double heard_power = 0.0;
  for (std::ptrdiff_t j = lags; j < n - lags; ++j) heard_power += static_cast<double>(d[j]) * d[j];
  double best = 0.0;
  std::ptrdiff_t best_lag = 0;
  for (std::ptrdiff_t lag = -lags; lag <= lags; ++lag) {
    float product = 0.0f, power = 0.0f;
    for (std::ptrdiff_t j = lags; j < n - lags; ++j) {
      product += d[j] * y[j - lag];
      power += y[j - lag] * y[j - lag];
    }
    const double match = product / std::sqrt(heard_power * power + 1.0);
    if (match > best) {
      best = match;
      best_lag = lag;
    }
  }
  if (best < kMoveMatch || best_lag == 0) return;
  // Moved, the filter is what it was: it removes as much, and needs no
  // learning anew (whose replays would draw on whatever the user said since).
  delay(before_move, best_lag);
  foreground = before_move;
  background = before_move;
  error_background = error_foreground;
  best_removal = best_before_move;
  replays_due = false;
  replays_left = 0;
  // Its estimate is taken to match again, as it did before the move: over
  // the last 0.4 s it did not, which would read as another move.
  fit = fit_power;
}

void EchoCanceller::Filter::delay(std::vector<Spectrum>& filter, long lag) {
  for (std::size_t p = 0; p < partitions; ++p) {
    fft.inverse(filter[p], time.data());
    std::copy_n(time.begin(), block, response.begin() + static_cast<std::ptrdiff_t>(p * block));
  }
  if (lag > 0) {
    std::copy_backward(response.begin(), response.end() - lag, response.end());
    std::fill(response.begin(), response.begin() + lag, 0.0f);
  } else {
    std::copy(response.begin() - lag, response.end(), response.begin());
    std::fill(response.end() + lag, response.end(), 0.0f);
  }
  std::fill(time.begin() + static_cast<std::ptrdiff_t>(block), time.end(), 0.0f);
  for (std::size_t p = 0; p < partitions; ++p) {
    std::copy_n(response.begin() + static_cast<std::ptrdiff_t>(p * block), block, time.begin());
    fft.forward(time.data(), filter[p]);
  }
}

void EchoCanceller::Filter::learn_anew() {
  learnt_from = blocks;
  voiced_held = 0;
  replays_due = true;
  replays_left = 0;
  best_removal = 1.0;  // what the old path allowed says nothing of the new one
}

void EchoCanceller::Filter::realign() {
  const auto lag = finder.lag();
  if (!lag) return;
  // Within the margin either way the filter covers the echo as it is.
  if (*lag >= offset + std::min<std::size_t>(offset, 1) && *lag <= offset + 2 * margin) {
    if (!aligned) replays_due = true;
    aligned = true;
    return;
  }
  // Once aligned, the lag moves only when the foreground's echo estimate no
  // longer matches the microphone, since the user's voice, which it does not
  // touch, may sway the finder; a new path's echo does not match the old.
  if (aligned && fit > kFitting * fit_power) return;
  const std::size_t wanted = *lag > margin ? *lag - margin : 0;
  const auto shift = static_cast<std::ptrdiff_t>(wanted) - static_cast<std::ptrdiff_t>(offset);
  const auto count = static_cast<std::ptrdiff_t>(partitions);
  offset = wanted;
  // The first alignment keeps what was learnt before it, moved to its
  // place; a jump once aligned is a new echo path, which the old
  // coefficients would only hinder.
  const bool new_path = aligned;
  aligned = true;
  move_pending = false;  // the filter as it was no longer lines up
  // Learning starts anew at the filter's new place; what was heard before
  // a new path is no use to it.
  if (new_path) {
    learn_anew();
  } else {
    replays_due = true;
  }
  for (auto* filter : {&foreground, &background}) {
    if (new_path || shift >= count || -shift >= count) {
      for (auto& partition : *filter) partition.clear();
    } else if (shift > 0) {
      std::rotate(filter->begin(), filter->begin() + shift, filter->end());
      for (auto it = filter->end() - shift; it != filter->end(); ++it) it->clear();
    } else {
      std::rotate(filter->begin(), filter->end() + shift, filter->end());
      for (auto it = filter->begin(); it != filter->begin() - shift; ++it) it->clear();
    }
  }
}

void EchoCanceller::Filter::run(const std::int16_t* reference_block, const std::int16_t* microphone_block,
                                std::int16_t* out) {
  const std::size_t ring = reference.size();
  const std::size_t slot = blocks % ring;

  for (std::size_t i = 0; i < block; ++i) {
    window[i] = previous_reference[i];
    window[block + i] = previous_reference[i] = reference_block[i];
  }
  fft.forward(window.data(), reference[slot]);
  const auto power = static_cast<double>(sum_of_squares(std::span(reference_block, block)));
  reference_power[slot] = static_cast<float>(power / static_cast<double>(block));
  if (reference_power[slot] >= kQuietMeanSquare) ++voiced_held;
  for (std::size_t i = 0; i < block; ++i) {
    window[i] = previous_microphone[i];
    window[block + i] = previous_microphone[i] = microphone_block[i];
  }
  fft.forward(window.data(), microphone_spectrum);
  std::copy_n(microphone_block, block, &heard[slot * block]);
  finder.add(reference[slot], microphone_spectrum);
  realign();

  // Each partition's share of the background's response, for its step,
  // renewed every few blocks: it changes slowly.
  if (blocks % kShareEvery == 0) {
    float total = 0.0f;
    for (std::size_t p = 0; p < partitions; ++p) {
      gain[p] = std::sqrt(power_of(background[p]));
      total += gain[p];
    }
    for (std::size_t p = 0; p < partitions; ++p) {
      const float share = total > 0.0f ? gain[p] * static_cast<float>(partitions) / total : 1.0f;
      gain[p] = kEven + (1.0f - kEven) * share;
    }
  }

  // Both filters' echo estimates, and the reference's power per bin over
  // the whole filter, which normalises the background's step.
  std::fill(normaliser.begin(), normaliser.end(), regularisation);
  estimate_both();

  double foreground_power = 0.0;
  double estimate_fit = 0.0;
  double estimate_power = 0.0;
  fft.inverse(echo_foreground, time.data());
  for (std::size_t i = 0; i < block; ++i) {
    const float estimate = time[block + i];
    cleaned[i] = static_cast<float>(microphone_block[i]) - estimate;
    foreground_power += static_cast<double>(cleaned[i]) * cleaned[i];
    estimate_fit += static_cast<double>(estimate) * microphone_block[i];
    estimate_power += static_cast<double>(estimate) * estimate;
  }
  fit = kFitSmoothing * fit + estimate_fit;
  fit_power = kFitSmoothing * fit_power + estimate_power;
  // The echo moved within the filter's reach (a side re-placed by a few
  // milliseconds, which the delay finder does not tell from the same
  // path): the estimate of a filter that had removed much no longer matches
  // what is heard. It is learnt again as a new path is, replays and all,
  // and the background may take over at once, until the move is measured
  // (see kMoveSeconds).
  if (aligned && best_removal > kMovedAfterRemoving && fit < kFitting * fit_power) {
    before_move = foreground;
    move_pending = true;
    best_before_move = best_removal;
    learn_anew();
  }
  double background_power = 0.0;
  double heard_power = 0.0;
  fft.inverse(echo_background, time.data());
  std::fill(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(block), 0.0f);
  for (std::size_t i = 0; i < block; ++i) {
    window[block + i] = static_cast<float>(microphone_block[i]) - time[block + i];
    background_power += static_cast<double>(window[block + i]) * window[block + i];
    heard_power += static_cast<double>(microphone_block[i]) * microphone_block[i];
  }

  error_foreground = kErrorSmoothing * error_foreground + (1.0 - kErrorSmoothing) * foreground_power;
  error_background = kErrorSmoothing * error_background + (1.0 - kErrorSmoothing) * background_power;
  microphone_power = kErrorSmoothing * microphone_power + (1.0 - kErrorSmoothing) * heard_power;
  const double removal = microphone_power / std::max(error_foreground, 1.0);
  best_removal = std::max(removal, best_removal * best_fall);
  const bool disturbed = removal < kDisturbedBelow * best_removal;
  if (error_background < (disturbed ? kTakeBelowDisturbed : kTakeBelow) * error_foreground) {
    foreground = background;
    error_foreground = error_background;
  } else if (!(error_background <= kDropAbove * error_foreground)) {  // or not a number
    background = foreground;
    error_background = error_foreground;
  }

  // The background learns from its own error, every block.
  learn(blocks, window, normaliser, kConstrainedPerBlock);
  if (replays_due && voiced_held >= replay_after) {
    replays_due = false;
    replays_left = replay_blocks;
  }
  // Replays only while the background removes something: with no echo to
  // learn (a headset, a delay found in error) or while the user talks they
  // would only cost.
  if (aligned && replays_left > 0 && error_background < kReplayWhileBelow * microphone_power) {
    replay();
    --replays_left;
  }
  if (move_pending && voiced_held >= move_heard) follow_move();

  for (std::size_t i = 0; i < block; ++i) out[i] = to_sample(cleaned[i]);
  // The reference where the echo now heard began, held over the room's tail.
  // Until the delay is found, any of the last half second's may be heard.
  double source = 0.0;
  if (const auto lag = finder.lag()) {
    if (*lag <= blocks) source = reference_power[(blocks - *lag) % ring];
  } else {
    for (std::size_t back = 0; back <= max_lag && back <= blocks; ++back) {
      source = std::max(source, static_cast<double>(reference_power[(blocks - back) % ring]));
    }
  }
  envelope = std::max(source, envelope * envelope_fall);
  ++blocks;
}

EchoCanceller::EchoCanceller(unsigned rate, bool enabled) : frame_length_(rate / 100) {
  if (rate < 8000 || rate > 48000) throw std::invalid_argument("echo canceller: rate out of 8000-48000 Hz");
  if (enabled) {
    filter_ = std::make_unique<Filter>(rate);
    // The latency's silence opens the output timeline.
    frame_filled_ = filter_->block % frame_length_;
  }
}

EchoCanceller::~EchoCanceller() = default;

std::size_t EchoCanceller::latency() const noexcept { return filter_ ? filter_->block : 0; }

std::optional<std::size_t> EchoCanceller::echo_delay() const noexcept {
  if (!filter_ || !filter_->finder.lag()) return std::nullopt;
  return *filter_->finder.lag() * filter_->block;
}

void EchoCanceller::process(std::span<const std::int16_t> reference, std::span<const std::int16_t> microphone,
                            std::span<std::int16_t> cleaned, std::vector<FrameActivity>& frames) {
  if (reference.size() != microphone.size() || cleaned.size() != microphone.size()) {
    throw std::invalid_argument("echo canceller: blocks of different lengths");
  }
  if (!filter_) {
    std::copy(microphone.begin(), microphone.end(), cleaned.begin());
    frame_samples(reference, microphone, 0.0, false, frames);
    return;
  }
  Filter& f = *filter_;
  std::size_t done = 0;
  while (done < microphone.size()) {
    const std::size_t take = std::min(f.block - f.pending_reference.size(), microphone.size() - done);
    f.pending_reference.insert(f.pending_reference.end(), reference.begin() + static_cast<std::ptrdiff_t>(done),
                               reference.begin() + static_cast<std::ptrdiff_t>(done + take));
    f.pending_microphone.insert(f.pending_microphone.end(), microphone.begin() + static_cast<std::ptrdiff_t>(done),
                                microphone.begin() + static_cast<std::ptrdiff_t>(done + take));
    done += take;
    if (f.pending_reference.size() < f.block) break;
    const std::size_t at = f.ready.size();
    f.ready.resize(at + f.block);
    f.run(f.pending_reference.data(), f.pending_microphone.data(), f.ready.data() + at);
    frame_samples(f.pending_reference, std::span(f.ready).subspan(at), f.envelope, f.finder.lag().has_value(), frames);
    f.pending_reference.clear();
    f.pending_microphone.clear();
  }
  std::copy_n(f.ready.begin(), cleaned.size(), cleaned.begin());
  f.ready.erase(f.ready.begin(), f.ready.begin() + static_cast<std::ptrdiff_t>(cleaned.size()));
}

void EchoCanceller::frame_samples(std::span<const std::int16_t> reference, std::span<const std::int16_t> cleaned,
                                  double echo_envelope, bool delay_known, std::vector<FrameActivity>& frames) {
  for (std::size_t at = 0; at < cleaned.size();) {
    const std::size_t take = std::min(frame_length_ - frame_filled_, cleaned.size() - at);
    frame_reference_ += static_cast<double>(sum_of_squares(reference.subspan(at, take)));
    frame_cleaned_ += static_cast<double>(sum_of_squares(cleaned.subspan(at, take)));
    at += take;
    frame_filled_ += take;
    if (frame_filled_ < frame_length_) break;
    const double length = static_cast<double>(frame_length_);
    const double reference_power = frame_reference_ / length;
    const double cleaned_power = frame_cleaned_ / length;
    const double envelope = std::max(frame_envelope_, echo_envelope);
    // Follow the echo left over while the far side's sound is fresh, not
    // while its tail dies away.
    if (delay_known && envelope > kQuietMeanSquare && echo_envelope >= envelope * 0.5) {
      const double ratio = cleaned_power / envelope;
      coupling_ = ratio < coupling_ ? std::max(ratio, coupling_ * kCouplingFall)
                                    : std::min(1.0, coupling_ * kCouplingRise);
    }
    frames.push_back({others_.frame(reference_power), self_.frame(cleaned_power, kSelfOverEcho * coupling_ * envelope)});
    frame_filled_ = 0;
    frame_reference_ = frame_cleaned_ = frame_envelope_ = 0.0;
  }
  frame_envelope_ = std::max(frame_envelope_, echo_envelope);
}

}  // namespace quorvel::dsp
