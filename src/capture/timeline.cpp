#include "capture/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace quorvel::capture {
namespace {

using Micros = Timeline::Micros;

// The line's slope (the device's real period) is fitted to the lower edge
// once its readings span this much: over shorter spans the edge's own
// unevenness (PipeWire delivers in a sawtooth of 30-80 ms) would read as a
// clock off by 1 %. Before that, the segment keeps the period it began with.
constexpr double kFitSpanSeconds = 15;
// No clock is this far off; a fit beyond it is read as noise.
constexpr double kMaxDrift = 0.02;
// The read position's loop: it closes a gap to its line in about kLoop
// seconds, never changing the pace by more than kMaxCorrection (1 % is a
// sixth of a semitone, and only while a gap closes).
constexpr double kLoopSeconds = 1;
constexpr double kMaxCorrection = 0.01;
// ... and changing it by at most this much per block, so that a step in the
// line (a fit moving by a few milliseconds) bends the pace, never kinks it.
constexpr double kMaxCorrectionChange = 0.0005;
// A gap the loop would take too long to close is jumped.
constexpr double kJumpSeconds = 0.1;
// Frames rendered between two corrections of the pace.
constexpr std::size_t kBlock = 256;
// Readings of one such span are kept as one.
constexpr Micros kBin = 100'000;
// Consumed samples are dropped in batches of at least this many.
constexpr std::uint64_t kDiscardBatch = 4096;

constexpr std::size_t index(Side side) noexcept { return static_cast<std::size_t>(side); }

std::int16_t to_sample(float value) {
  return static_cast<std::int16_t>(std::lrintf(std::clamp(value, -32768.0f, 32767.0f)));  // to nearest
}

}  // namespace

Timeline::Timeline(std::uint32_t sample_rate) : rate_(sample_rate), period_(1e6 / std::max<std::uint32_t>(sample_rate, 1)) {}

void Timeline::restart(Side side) { tracks_[index(side)].restart_pending = true; }

void Timeline::quiet(Side side) {
  Track& track = tracks_[index(side)];
  track.quiet_from = track.received;
}

void Timeline::deliver(Side side, Micros arrival, std::span<const std::int16_t> samples, Read read) {
  if (samples.empty()) return;
  Track& track = tracks_[index(side)];
  const std::uint64_t first = track.received;
  if (track.restart_pending || track.segments.empty()) {
    // Another device: its clock is unknown until measured.
    track.segments.push_back(Segment{first, 0, period_, false, arrival});
    track.readings.clear();
    track.off_since.reset();
    track.quiet_from.reset();
    track.restart_pending = false;
  }
  track.samples.insert(track.samples.end(), samples.begin(), samples.end());
  track.received += samples.size();
  if (track.segments.back().settled && read == Read::AsItCame) check_line(track, arrival, first);

  // One reading per kBin, its lowest: only the lower edge counts, and a
  // server that delivers a hundred times a second would otherwise make the
  // fit a hundred times dearer.
  const Reading reading{arrival, track.received};
  auto height = [&](const Reading& r) { return static_cast<double>(r.arrival) - static_cast<double>(r.received) * period_; };
  const bool starts_off = track.off_since && *track.off_since == arrival;
  bool lower = true;
  if (!track.readings.empty() && !starts_off && track.readings.back().arrival / kBin == arrival / kBin) {
    lower = height(reading) < height(track.readings.back());
    if (lower) track.readings.back() = reading;
  } else {
    track.readings.push_back(reading);
  }
  const Micros oldest = std::min(arrival - kWindow, track.off_since.value_or(arrival));
  const auto kept = std::find_if(track.readings.begin(), track.readings.end(),
                                 [&](const Reading& reading) { return reading.arrival >= oldest; });
  track.readings.erase(track.readings.begin(), kept);

  Segment& newest = track.segments.back();
  if (!newest.settled) {
    if (arrival - newest.began >= kSettle) settle(track, newest);
  } else if (!track.off_since && lower) {
    track.refit = true;  // once per produce(), not per delivery
  }
}

// The line under the readings. Arrivals are late by the device's latency
// and any delay on the way, never early, so the lowest readings tell when
// the samples were captured: the edge of their lower hull that spans the
// readings' middle is the line lying closest under all of them.
void Timeline::fit(Track& track, Segment& segment) const {
  const auto& readings = track.readings;
  if (readings.empty()) return;
  auto x = [&](const Reading& r) { return static_cast<double>(r.received); };
  auto y = [&](const Reading& r) { return static_cast<double>(r.arrival) - x(r) * period_; };

  double slope = segment.p - period_;
  const double span = x(readings.back()) - x(readings.front());
  if (readings.size() >= 3 && span >= kFitSpanSeconds * rate_) {
    // Monotone chain over points already ordered by x.
    std::vector<std::size_t>& hull = hull_;
    hull.clear();
    auto cross = [&](std::size_t o, std::size_t a, std::size_t b) {
      const double ax = x(readings[a]) - x(readings[o]), ay = y(readings[a]) - y(readings[o]);
      const double bx = x(readings[b]) - x(readings[o]), by = y(readings[b]) - y(readings[o]);
      return ax * by - ay * bx;
    };
    for (std::size_t i = 0; i < readings.size(); ++i) {
      while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), i) <= 0) hull.pop_back();
      hull.push_back(i);
    }
    double mean = 0;
    for (const Reading& r : readings) mean += x(r) - x(readings.front());
    mean = mean / static_cast<double>(readings.size()) + x(readings.front());
    std::size_t edge = 0;
    while (edge + 2 < hull.size() && x(readings[hull[edge + 1]]) < mean) ++edge;
    const Reading& a = readings[hull[edge]];
    const Reading& b = readings[hull[edge + 1]];
    if (x(b) > x(a)) slope = std::clamp((y(b) - y(a)) / (x(b) - x(a)), -kMaxDrift * period_, kMaxDrift * period_);
  }
  // The lowest reading under that slope fixes the line's height. (On
  // PipeWire the lowest arrivals of a stream wander by some 30 ms over
  // seconds: only the lowest of all is steady.)
  double low = std::numeric_limits<double>::infinity();
  for (const Reading& r : readings) low = std::min(low, y(r) - slope * x(r));
  segment.c = low;
  segment.p = period_ + slope;
}

void Timeline::settle(Track& track, Segment& segment) const {
  fit(track, segment);
  segment.settled = true;
}

// A delivery of the settled newest segment that arrived off its line: once
// that has lasted kConfirm, the audio from the first such delivery on is a
// new segment on the same clock (a stall, or a device that restarted).
void Timeline::check_line(Track& track, Micros arrival, std::uint64_t first) {
  const Segment& current = track.segments.back();
  const double off = static_cast<double>(arrival) - current.time_of(static_cast<double>(track.received));
  if (std::abs(off) <= static_cast<double>(kBreak)) {
    track.off_since.reset();
    track.quiet_from.reset();
    return;
  }
  const bool late = off > 0;
  if (!track.off_since || track.off_late != late) {
    track.off_since = arrival;
    track.off_first = track.quiet_from.value_or(first);
    track.off_late = late;
    return;
  }
  if (arrival - *track.off_since < kConfirm) return;
  split(track);
}

// A new segment, on the same clock, from the first delivery off the line,
// fitted to the readings since.
void Timeline::split(Track& track) const {
  Segment next{track.off_first, 0, track.segments.back().p, true, *track.off_since};
  track.off_since.reset();
  track.quiet_from.reset();
  std::erase_if(track.readings, [&](const Reading& reading) { return reading.arrival < next.began; });
  fit(track, next);
  track.segments.push_back(next);
}

// Up to when `track` is known: its newest segment up to the last sample it
// may read (none while arrivals are off the line), or, while that segment
// settles, the end of the one before. A side silent for kHold is known to
// be silent.
double Timeline::known_until(const Track& track, Micros now) const {
  double known = -std::numeric_limits<double>::infinity();
  if (!track.segments.empty()) {
    const Segment& newest = track.segments.back();
    if (newest.settled) {
      const std::uint64_t readable = track.off_since ? track.off_first : track.received;
      known = newest.time_of(static_cast<double>(std::max(readable, newest.first))) - 3 * newest.p;
    } else if (track.segments.size() >= 2) {
      known = track.segments[track.segments.size() - 2].time_of(static_cast<double>(newest.first));
    }
  }
  return std::max(known, static_cast<double>(now - kHold));
}

bool Timeline::settling() const noexcept {
  return std::any_of(tracks_.begin(), tracks_.end(), [](const Track& track) {
    return track.restart_pending || track.segments.empty() || !track.segments.back().settled;
  });
}

Timeline::Frames Timeline::produce(Micros now) {
  if (!start_) {
    const Track& others = tracks_[index(Side::Others)];
    const Track& self = tracks_[index(Side::Self)];
    auto settled = [](const Track& t) { return !t.segments.empty() && t.segments.front().settled; };
    auto begins = [](const Track& t) { return t.segments.front().time_of(static_cast<double>(t.segments.front().first)); };
    if (settled(others) && settled(self)) {
      start_ = static_cast<Micros>(std::floor(std::min(begins(others), begins(self))));
    } else if (settled(others) || settled(self)) {
      // The other side has nothing yet: it does not hold this one back for long.
      const Track& alone = settled(others) ? others : self;
      if (now - alone.segments.front().began >= kSettle + kHold) start_ = static_cast<Micros>(std::floor(begins(alone)));
    }
    if (!start_) return {};
  }
  for (Track& track : tracks_) {
    if (std::exchange(track.refit, false) && !track.off_since) fit(track, track.segments.back());
  }
  return emit(std::min(known_until(tracks_[0], now), known_until(tracks_[1], now)));
}

Timeline::Frames Timeline::finish() {
  double until = -std::numeric_limits<double>::infinity();
  for (Track& track : tracks_) {
    if (track.segments.empty()) continue;
    if (track.off_since) split(track);  // audio off the line at the end: placed where it arrived
    Segment& newest = track.segments.back();
    if (!newest.settled) settle(track, newest);
    until = std::max(until, newest.time_of(static_cast<double>(track.received)));
  }
  if (!start_) {
    double begin = std::numeric_limits<double>::infinity();
    for (const Track& track : tracks_) {
      if (!track.segments.empty()) {
        begin = std::min(begin, track.segments.front().time_of(static_cast<double>(track.segments.front().first)));
      }
    }
    if (std::isinf(begin)) return {};
    start_ = static_cast<Micros>(std::floor(begin));
  }
  return emit(until);
}

Timeline::Frames Timeline::emit(double until) {
  const double due = std::ceil((until - static_cast<double>(*start_)) / period_);
  const std::size_t frames =
      due > static_cast<double>(produced_) ? static_cast<std::size_t>(due - static_cast<double>(produced_)) : 0;
  for (Track& track : tracks_) render(track, frames);
  produced_ += frames;
  return Frames{tracks_[0].out, tracks_[1].out};
}

void Timeline::render(Track& track, std::size_t frames) {
  track.out.resize(frames);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t block = std::min(kBlock, frames - done);
    const double now = static_cast<double>(*start_) + static_cast<double>(produced_ + done) * period_;
    // Into the next segment once its time has come, or once this one's
    // audio is used up.
    while (track.segments.size() >= 2 && track.segments[1].settled) {
      const Segment& current = track.segments[0];
      const Segment& next = track.segments[1];
      const auto first = static_cast<double>(next.first);
      if (now < next.time_of(first) && current.index_at(now) < first) break;
      track.segments.erase(track.segments.begin());
      track.placed = false;
    }
    std::int16_t* out = track.out.data() + done;
    if (track.segments.empty() || !track.segments.front().settled) {
      std::fill(out, out + block, std::int16_t{0});
      done += block;
      continue;
    }
    const Segment& current = track.segments.front();
    const std::int64_t low = static_cast<std::int64_t>(std::max(current.first, track.base));
    std::uint64_t end = track.off_since && track.segments.size() == 1 ? track.off_first : track.received;
    if (track.segments.size() >= 2) end = std::min(end, track.segments[1].first);
    const auto high = static_cast<std::int64_t>(end);

    const double target = current.index_at(now);
    if (!track.placed || std::abs(target - track.pos) > kJumpSeconds * rate_) {
      track.pos = target;
      track.correction = 0;
      track.placed = true;
    }
    const double wanted = std::clamp((target - track.pos) / (kLoopSeconds * rate_), -kMaxCorrection, kMaxCorrection);
    track.correction += std::clamp(wanted - track.correction, -kMaxCorrectionChange, kMaxCorrectionChange);
    const double step = period_ / current.p + track.correction;
    const std::int16_t* samples = track.samples.data();
    const auto base = static_cast<std::int64_t>(track.base);
    double pos = track.pos;
    auto interpolate = [](float f, float xm, float x0, float x1, float x2) {
      // Catmull-Rom: smooth, and exact on the samples themselves. Single
      // precision is plenty for 16-bit samples and twice as fast.
      return to_sample(x0 + 0.5f * f * (x1 - xm + f * (2 * xm - 5 * x0 + 4 * x1 - x2 + f * (3 * (x0 - x1) + x2 - xm))));
    };
    const auto first_needed = static_cast<std::int64_t>(std::floor(pos)) - 1;
    const auto last_needed = static_cast<std::int64_t>(std::floor(pos + step * static_cast<double>(block))) + 2;
    if (first_needed >= low && last_needed < high) {
      // The whole block lies within the samples held: no checks per sample.
      const std::int16_t* at = samples - base;
      for (std::size_t i = 0; i < block; ++i, pos += step) {
        const auto n = static_cast<std::int64_t>(pos);  // pos > 0 here
        const auto f = static_cast<float>(pos - static_cast<double>(n));
        out[i] = interpolate(f, at[n - 1], at[n], at[n + 1], at[n + 2]);
      }
    } else {
      auto at = [&](std::int64_t i) -> float { return i >= low && i < high ? samples[i - base] : 0.0f; };
      for (std::size_t i = 0; i < block; ++i, pos += step) {
        const double floor = std::floor(pos);
        const auto n = static_cast<std::int64_t>(floor);
        out[i] = interpolate(static_cast<float>(pos - floor), at(n - 1), at(n), at(n + 1), at(n + 2));
      }
    }
    track.pos = pos;
    done += block;
  }

  // Samples behind the read position are done with, but never those of a
  // segment still to come or those off the line (they may yet start one).
  std::uint64_t done_with = track.received;
  if (!track.segments.empty()) {
    const Segment& current = track.segments.front();
    done_with = track.placed && track.pos > 2 ? static_cast<std::uint64_t>(track.pos) - 2 : current.first;
    done_with = std::max(done_with, std::min(current.first, track.received));
    if (track.segments.size() >= 2) done_with = std::min(done_with, track.segments[1].first);
    if (track.off_since) done_with = std::min(done_with, track.off_first);
  }
  done_with = std::min(done_with, track.received);
  if (done_with > track.base && (done_with - track.base >= kDiscardBatch || done_with == track.received)) {
    track.samples.erase(track.samples.begin(), track.samples.begin() + static_cast<std::ptrdiff_t>(done_with - track.base));
    track.base = done_with;
  }
}

void mix_saturating(std::span<const std::int16_t> a, std::span<const std::int16_t> b, std::span<std::int16_t> out) {
  constexpr int kLow = std::numeric_limits<std::int16_t>::min();
  constexpr int kHigh = std::numeric_limits<std::int16_t>::max();
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(std::clamp(int{a[i]} + int{b[i]}, kLow, kHigh));
  }
}

}  // namespace quorvel::capture
